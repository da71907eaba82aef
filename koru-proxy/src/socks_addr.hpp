#pragma once
// The SOCKS address form that Shadowsocks and Trojan put in front of a
// destination: a type byte (1 IPv4, 3 domain name, 4 IPv6), the address (4
// bytes; a length byte and the name; 16 bytes) and the big-endian port.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>

namespace koru_proxy::socks_addr {

// A destination: a socket address or a domain name with a port.
struct Target {
  struct Domain {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const Domain&, const Domain&) = default;
  };
  std::variant<koru_common::SocketAddr, Domain> value;

  static Target socket(koru_common::SocketAddr a) { return Target{a}; }
  static Target domain(std::string host, std::uint16_t port) { return Target{Domain{std::move(host), port}}; }
  std::uint16_t port() const noexcept;
  // "1.2.3.4:80", "[::1]:53", "name:443".
  std::string to_string() const;
  friend bool operator==(const Target&, const Target&) = default;
};

// Bytes the encoding of `target` takes; a name over 255 bytes cannot be
// encoded (callers refuse it before).
std::size_t encoded_size(const Target& target) noexcept;
// Appends the encoding of `target` (a name is cut to 255 bytes).
void append(std::vector<std::uint8_t>& out, const Target& target);
// Appends the encoding of a socket address (an IPv4-mapped IPv6 address as
// IPv4).
void append(std::vector<std::uint8_t>& out, const koru_common::SocketAddr& address);

// Appends a port, big-endian, as every address encoding ends.
void append_port(std::vector<std::uint8_t>& out, std::uint16_t port);

// A decoded address and the bytes it took.
struct Parsed {
  Target target;
  std::size_t size = 0;
};
enum class ParseError : std::uint8_t { Truncated, UnknownType };
// Decodes an address at the start of `bytes`.
koru_common::Result<Parsed, ParseError> parse(std::span<const std::uint8_t> bytes);

}  // namespace koru_proxy::socks_addr
