/*
 * Parses and checks the payload texts of single rule kinds: address prefixes, address suffixes, AS
 * numbers, geosite selectors, domain patterns and wildcards. The two address parsers share
 * split_prefix and try IPv4 before IPv6. Parsers that can fail return an error text, while the
 * pattern checks return a class or a flag. The functions keep no state between calls.
 */
#include "koru_rules/payload.hpp"

#include <charconv>

#include <fmt/format.h>

#include "koru_common/decimal.hpp"
#include "koru_common/unicode_text.hpp"
#include "koru_trie/text.hpp"
#include "unicode_case.hpp"

namespace koru_rules {

using koru_common::Result;

namespace {

constexpr std::string_view kBadAddress = "invalid IP address syntax";

// "addr/len" split; the prefix must be 1..max_digits decimal digits.
bool split_prefix(std::string_view text, std::size_t max_digits, std::string_view& addr, unsigned& prefix) {
  // addr may be set even when the result is false, so callers read it only after true. The digit
  // limit keeps the number small enough for the cast to unsigned.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  addr = text.substr(0, slash);
  const std::string_view digits = text.substr(slash + 1);
  if (digits.size() > max_digits || digits.starts_with('+')) return false;
  const auto v = koru_common::unicode_text::parse_ascii_decimal(digits);
  if (!v) return false;
  prefix = static_cast<unsigned>(*v);
  return true;
}

// asio reads the text up to a NUL byte only: such a text is no address.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The error_code overload reports bad text without throwing.
std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  if (has_nul(text)) return std::nullopt;
  asio::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
  if (has_nul(text)) return std::nullopt;
  asio::error_code ec;
  auto a = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Bytes come in network order, so the last address byte ends up in the lowest bits: "::1" becomes
// 1. The suffix masks depend on this.
unsigned __int128 to_u128(const asio::ip::address_v6& a) {
  unsigned __int128 v = 0;
  for (auto b : a.to_bytes()) v = (v << 8) | b;
  return v;
}

}  // namespace

Result<Cidr, std::string> parse_cidr(std::string_view text) {
  std::string_view addr;
  unsigned prefix = 0;
  if (split_prefix(text, 2, addr, prefix) && prefix <= 32) {
    if (auto a = parse_v4(addr)) return Cidr{asio::ip::address(*a), prefix};
  }
  if (split_prefix(text, 3, addr, prefix) && prefix <= 128) {
    if (auto a = parse_v6(addr)) return Cidr{asio::ip::address(*a), prefix};
  }
  return koru_common::fail(std::string(kBadAddress));
}

asio::ip::address unmap_v4(const asio::ip::address& ip) noexcept {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

Result<IpSuffix, std::string> parse_ip_suffix(std::string_view payload) {
  std::string_view addr;
  unsigned prefix = 0;
  IpSuffix s;
  if (split_prefix(payload, 2, addr, prefix) && prefix <= 32) {
    if (auto a = parse_v4(addr)) {
      s.v6 = false;
      // A full-width prefix needs its own case, because shifting a 32-bit value by 32 is
      // undefined. The same holds for 128 below.
      s.mask4 = prefix == 32 ? 0xFFFFFFFFu : prefix == 0 ? 0u : ((1u << prefix) - 1u);
      s.value4 = a->to_uint() & s.mask4;
      return s;
    }
  }
  if (split_prefix(payload, 3, addr, prefix) && prefix <= 128) {
    if (auto a = parse_v6(addr)) {
      s.v6 = true;
      if (prefix == 128)
        s.mask6 = ~static_cast<unsigned __int128>(0);
      else if (prefix == 0)
        s.mask6 = 0;
      else
        s.mask6 = (static_cast<unsigned __int128>(1) << prefix) - 1;
      s.value6 = to_u128(*a) & s.mask6;
      return s;
    }
  }
  return koru_common::fail(fmt::format(
      "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len \u2264 32 (IPv4) or 128 (IPv6): {} ({})",
      payload, kBadAddress));
}

// Splits at each '@': "cn@Ads@@x" gives code "cn" and attributes "ads" and "x". The code keeps its
// casing, attributes are lowercased and empty ones dropped. An empty code is not refused here.
GeositeSelector parse_geosite_selector(std::string_view payload) {
  GeositeSelector sel;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto at = payload.find('@', start);
    const std::string_view piece =
        payload.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const std::string_view t = koru_trie::text::trim(piece);
    if (first) {
      sel.code = std::string(t);
      first = false;
    } else if (!t.empty()) {
      sel.attributes.push_back(detail::ascii_lower(t));
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return sel;
}

// Drops one leading "+.", "*." or "." and all trailing dots, then looks for empty labels.
// "+.example.com." is Valid, "+." is Invalid and "a..b" is EmptyLabel. Which characters the labels
// hold is not checked.
DomainPatternClass classify_domain_pattern(std::string_view pattern) noexcept {
  std::string_view p = koru_trie::text::trim(pattern);
  if (p.size() >= 2 && (p.starts_with("+.") || p.starts_with("*.")))
    p.remove_prefix(2);
  else if (p.starts_with('.'))
    p.remove_prefix(1);
  while (!p.empty() && p.back() == '.') p.remove_suffix(1);
  if (p.empty()) return DomainPatternClass::Invalid;
  std::size_t start = 0;
  while (true) {
    const auto dot = p.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? p.size() : dot;
    if (end == start) return DomainPatternClass::EmptyLabel;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return DomainPatternClass::Valid;
}

// Returns a phrase meant to follow the pattern in a message; Valid gives an empty one.
std::string_view domain_pattern_reason(DomainPatternClass c) noexcept {
  switch (c) {
    case DomainPatternClass::Invalid:
      return "is not a valid domain pattern";
    case DomainPatternClass::EmptyLabel:
      return "contains an empty label";
    case DomainPatternClass::Valid:
      break;
  }
  return "";
}

// The cheap test avoids the case mapping for text it would leave alone; the caller gets its own
// string either way.
std::string lowercase_if_needed(std::string_view text) {
  if (!koru_trie::text::may_change_under_lowercase(text)) return std::string(text);
  return detail::simple_lower(text);
}

namespace parser {

// Surrounding white space is allowed, and the error quotes the trimmed text.
Result<std::uint32_t, std::string> parse_asn_number(std::string_view payload) {
  const std::string_view t = koru_trie::text::trim(payload);
  auto n = koru_common::decimal::parse_unsigned<std::uint32_t>(t);
  if (!n) {
    return koru_common::fail(
        fmt::format("invalid IP-ASN value '{}': {}", t, koru_common::decimal::to_string(n.error())));
  }
  return *n;
}

// Returns true when the pattern is rejected and false when it is acceptable. "*.example.com" gives
// false; an empty pattern, a lone "*.", "a..b" and any character outside the list give true.
bool validate_wildcard(std::string_view pattern) noexcept {
  std::string_view p = koru_trie::text::trim(pattern);
  if (p.empty()) return true;
  for (char c : p) {
    const bool ok = c == '*' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return true;
  }
  if (p.size() >= 2 && p.starts_with("*.")) {
    if (p.size() == 2) return true;
    p.remove_prefix(2);
  }
  std::size_t start = 0;
  while (true) {
    const auto dot = p.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? p.size() : dot;
    // Also catches a trailing dot, which classify_domain_pattern would strip: for "a.b." the last
    // start equals the size, so the label is empty.
    if (end == start) return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace parser
}  // namespace koru_rules
