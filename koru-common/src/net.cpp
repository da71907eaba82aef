#include "koru_common/net.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "koru_common/unicode_text.hpp"

namespace koru_common::net {

namespace {

// inet_pton needs a terminated text; no address text is longer than this.
constexpr std::size_t kMaxAddressText = 64;

bool copy_terminated(std::string_view text, std::array<char, kMaxAddressText>& buf) noexcept {
  if (text.empty() || text.size() >= buf.size() || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf.data(), text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

// The whole text as an address of one family (inet_pton's forms).
template <class Address, int kFamily>
std::optional<IpAddr> parse_family(std::string_view text) noexcept {
  std::array<char, kMaxAddressText> buf;
  if (!copy_terminated(text, buf)) return std::nullopt;
  typename Address::bytes_type bytes;
  if (::inet_pton(kFamily, buf.data(), bytes.data()) != 1) return std::nullopt;
  return IpAddr(Address(bytes));
}

std::optional<IpAddr> parse_v4(std::string_view text) noexcept {
  return parse_family<asio::ip::address_v4, AF_INET>(text);
}

// The standard IPv6 text forms, IPv4-mapped and embedded-IPv4 tails included;
// a zone suffix ("%eth0") is refused.
std::optional<IpAddr> parse_v6(std::string_view text) noexcept {
  return parse_family<asio::ip::address_v6, AF_INET6>(text);
}

std::optional<IpAddr> parse_bare(std::string_view text) noexcept {
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

bool is_bracketed(std::string_view text) noexcept {
  return text.size() > 1 && text.front() == '[' && text.back() == ']';
}

bool is_label_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<IpAddr> parse_ip_literal(std::string_view text) noexcept {
  if (auto ip = parse_bare(text)) return ip;
  if (is_bracketed(text)) return parse_bare(text.substr(1, text.size() - 2));
  return std::nullopt;
}

bool is_valid_host(std::string_view text) noexcept {
  if (parse_bare(text)) return true;
  if (text.empty()) return false;
  if (is_bracketed(text) && parse_bare(text.substr(1, text.size() - 2))) return true;

  std::string_view name = text;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;

  bool has_non_digit = false;
  std::size_t label_len = 0;
  for (char c : name) {
    if (c == '.') {
      if (label_len == 0) return false;
      label_len = 0;
      continue;
    }
    if (!is_label_byte(c)) return false;
    if (++label_len > 63) return false;
    if (c < '0' || c > '9') has_non_digit = true;
  }
  return label_len != 0 && has_non_digit;
}

std::optional<SocketAddr> parse_socket_addr_text(std::string_view text) noexcept {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);

  const auto port = unicode_text::parse_ascii_decimal(port_text, 65535);
  if (!port) return std::nullopt;

  std::optional<IpAddr> ip;
  if (is_bracketed(host)) {
    ip = parse_v6(host.substr(1, host.size() - 2));
  } else {
    ip = parse_bare(host);
  }
  if (!ip) return std::nullopt;
  return SocketAddr{*ip, static_cast<std::uint16_t>(*port)};
}

}  // namespace koru_common::net
