#pragma once
// The nameserver text of the configuration ("1.1.1.1", "tls://dns.example#sni",
// "https://dns.example/dns-query?proxy=node&h3=prefer", "rcode://refused"),
// parsed into the record from which the DNS client is made, and the text form
// in which a parsed nameserver is written back into messages. Pure: no name
// resolution, no connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/ip/address.hpp>

#include <koru_common/result.hpp>

namespace koru_dns::upstream {

using koru_common::Result;

// An IP address, or a domain name kept exactly as written.
struct UpstreamHost {
  std::variant<asio::ip::address, std::string> value;

  bool is_ip() const noexcept { return value.index() == 0; }
  const asio::ip::address& ip() const { return std::get<0>(value); }
  const std::string& name() const { return std::get<1>(value); }
  // The name, or the address in its usual text form (IPv6 without brackets).
  std::string text() const;
  friend bool operator==(const UpstreamHost&, const UpstreamHost&) = default;
};

enum class H3Mode : std::uint8_t { Off, Prefer, On };
enum class UpstreamKind : std::uint8_t { Udp, Tcp, Tls, Https, Rcode };

struct UpstreamSpec {
  UpstreamKind kind = UpstreamKind::Udp;
  UpstreamHost host;        // not for Rcode
  std::uint16_t port = 0;   // not for Rcode
  std::string server_name;  // Tls, Https
  std::string path;         // Https
  H3Mode h3 = H3Mode::Off;  // Https
  std::string rcode_name;   // Rcode, as written (trimmed)
  std::uint8_t rcode = 0;   // Rcode

  bool is_static() const noexcept { return kind == UpstreamKind::Rcode; }
  // "udp://1.1.1.1:53", "tls://dns.example:853#dns.example",
  // "https://dns.example:443/dns-query?h3=true#dns.example", "rcode://refused".
  // An IPv6 host is written in brackets ("udp://[2001:db8::1]:53"), so that
  // the text parses back to the same record.
  std::string to_string() const;
  friend bool operator==(const UpstreamSpec&, const UpstreamSpec&) = default;
};

struct ParsedNameserver {
  UpstreamSpec spec;
  std::optional<std::string> proxy;  // the outbound the queries go through

  // The upstream's text form (the proxy is not part of it).
  std::string to_string() const { return spec.to_string(); }
  friend bool operator==(const ParsedNameserver&, const ParsedNameserver&) = default;
};

enum class NameserverParseErrorKind : std::uint8_t {
  Empty,
  QuicNotBuilt,
  UnsupportedScheme,
  InvalidHost,
  InvalidPort,
  EncryptedNotBuilt,  // for a build without the TLS front; this one has it
  UnsupportedRcode,
  InvalidParameters,
};

struct NameserverParseError {
  NameserverParseErrorKind kind = NameserverParseErrorKind::Empty;
  std::string detail;  // the scheme, host, port, rcode name or parameter message

  std::string message() const;
  std::string to_string() const { return message(); }
  friend bool operator==(const NameserverParseError&, const NameserverParseError&) = default;
};

Result<ParsedNameserver, NameserverParseError> parse_nameserver(std::string_view text);

// True when the parameter has an "=" and the key before the first "=",
// trimmed of white space, is "h3" or "proxy" (ASCII case-insensitive).
bool is_h3_or_proxy_param(std::string_view param) noexcept;

}  // namespace koru_dns::upstream
