#pragma once
// Small text and logging helpers of the DNS section build.

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/result.hpp>
#include <koru_common/unicode_text.hpp>
#include "document/blocks/dns_block.hpp"
#include "config_fail.hpp"

namespace koru_config::dns_parser::detail {

// Every warning of the DNS section build goes to this target.
inline constexpr std::string_view kTarget = "koru_config::dns_parser";
inline void warn(const std::string& message) { koru_common::log::warn(kTarget, message); }

// A failure of the resolver subsystem (koru_dns::DnsFactory), which reports
// plain text: the stand-in that answers until a subsystem is installed says
// "DNS resolver subsystem is not available in this build (...)", a part this
// build lacks; the rest are the document's.
inline ConfigError factory_error(std::string text) {
  constexpr std::string_view kNotBuilt = "DNS resolver subsystem is not available in this build";
  const ConfigErrorKind kind = std::string_view(text).starts_with(kNotBuilt) ? ConfigErrorKind::NotInThisBuild
                                                                              : ConfigErrorKind::InvalidDocument;
  return ConfigError{kind, std::move(text)};
}

// The nameserver texts of one policy value.
inline std::vector<std::string> value_texts(const RawNspValue& value) {
  if (value.is_one()) return {value.one()};
  return value.many();
}

// A complete dotted-decimal IPv4 address.
inline bool parse_v4(std::string_view s, asio::ip::address& out) {
  if (s.starts_with('[')) return false;
  const auto ip = koru_common::net::parse_ip_literal(s);
  if (!ip || !ip->is_v4()) return false;
  out = *ip;
  return true;
}

// A complete IPv6 address (no zone, no brackets).
inline bool parse_v6(std::string_view s, asio::ip::address& out) {
  if (s.starts_with('[')) return false;
  const auto ip = koru_common::net::parse_ip_literal(s);
  if (!ip || !ip->is_v6()) return false;
  out = *ip;
  return true;
}

using koru_common::unicode_text::ascii_lowercase;
using koru_common::unicode_text::iequals_ascii;
using koru_common::unicode_text::trim_ascii;

// True when a "name=value" piece of the "&"-separated section has the name
// (white space around it ignored, ASCII case-insensitive).
inline bool section_has_named_param(std::string_view section, std::string_view name) {
  std::size_t start = 0;
  while (start <= section.size()) {
    std::size_t end = section.find('&', start);
    if (end == std::string_view::npos) end = section.size();
    const std::string_view piece = section.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && iequals_ascii(trim_ascii(piece.substr(0, eq)), name)) return true;
    start = end + 1;
  }
  return false;
}

// "addr/prefix" as written (host bits kept); the whole text, no trimming.
inline koru_common::Result<koru_common::inbound_access::IpNet, std::string> parse_cidr(std::string_view text,
                                                                                       bool v6_only = false) {
  const std::string reason = "invalid IP address syntax";
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return koru_common::fail(reason);
  const std::string_view addr = text.substr(0, slash);
  const std::string_view prefix = text.substr(slash + 1);
  asio::ip::address ip;
  unsigned width = 0;
  if (!v6_only && parse_v4(addr, ip))
    width = 32;
  else if (parse_v6(addr, ip))
    width = 128;
  else
    return koru_common::fail(reason);
  // One to three digits, no sign.
  if (prefix.size() > 3 || prefix.starts_with('+')) return koru_common::fail(reason);
  const auto len = koru_common::unicode_text::parse_ascii_decimal(prefix, width);
  if (!len) return koru_common::fail(reason);
  return koru_common::inbound_access::IpNet{ip, static_cast<std::uint8_t>(*len)};
}

inline koru_common::Result<koru_common::inbound_access::IpNet, std::string> parse_v6_cidr(
    std::string_view text) {
  return parse_cidr(text, true);
}

}  // namespace koru_config::dns_parser::detail
