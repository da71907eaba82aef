#pragma once
// Small readers and checks of single rule payloads, shared by the rule-line
// parser, the rule kinds and the configuration's DNS and rule checks.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/result.hpp"

namespace koru_rules {

// IP-SUFFIX state: the mask selects the LAST prefix_len bits of the address.
struct IpSuffix {
  bool v6 = false;
  std::uint32_t mask4 = 0, value4 = 0;
  unsigned __int128 mask6 = 0, value6 = 0;
};

// "addr/prefix_len" with prefix_len <= 32 (IPv4) or <= 128 (IPv6).
koru_common::Result<IpSuffix, std::string> parse_ip_suffix(std::string_view payload);

struct GeositeSelector {
  std::string code;                     // trimmed, as written
  std::vector<std::string> attributes;  // trimmed, lower-cased, no empty ones
};
GeositeSelector parse_geosite_selector(std::string_view payload);

enum class DomainPatternClass : std::uint8_t { Valid, Invalid, EmptyLabel };
DomainPatternClass classify_domain_pattern(std::string_view pattern) noexcept;
// "is not a valid domain pattern" / "contains an empty label" ("" for Valid).
std::string_view domain_pattern_reason(DomainPatternClass c) noexcept;

// The text, or a copy lower-cased by the Unicode simple mapping when that
// changes anything.
std::string lowercase_if_needed(std::string_view text);

namespace parser {
// An AS number (trimmed; optional '+'; 32 bits).
koru_common::Result<std::uint32_t, std::string> parse_asn_number(std::string_view payload);
// True when the DOMAIN-WILDCARD pattern is NOT usable.
bool validate_wildcard(std::string_view pattern) noexcept;
}  // namespace parser

}  // namespace koru_rules

#include <asio/ip/address.hpp>

namespace koru_rules {

// An IP network in CIDR text form: address, '/', prefix (required). Host bits
// may be set. The error text is "invalid IP address syntax".
struct Cidr {
  asio::ip::address address;
  unsigned prefix = 0;
};
koru_common::Result<Cidr, std::string> parse_cidr(std::string_view text);

// The IPv4 address inside an IPv4-mapped IPv6 address, or the address itself.
asio::ip::address unmap_v4(const asio::ip::address& ip) noexcept;

}  // namespace koru_rules
