#pragma once
// The SOCKS5 UDP datagram header (RFC 1928 section 7) in both directions:
// RSV (2), FRAG (1), ATYP (1), the address, the port, then the payload.
// Fragments are refused; replies always name an IP address.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <koru_common/compact_text.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/result.hpp>

namespace koru_listener::socks5_udp {

struct UdpRequest {
  // The destination as sent: an address, or the name (case kept).
  std::variant<koru_common::IpAddr, std::string> destination;
  std::uint16_t port = 0;
  std::size_t header_len = 0;  // the payload starts here
};

// The destination of a client datagram, or the reason it is refused
// ("short UDP request", "fragmented UDP datagram not supported", ...).
koru_common::Result<UdpRequest, std::string> parse_udp_request(std::span<const std::uint8_t> datagram);

// Appends the reply header naming `from` and the payload to `out`.
void encode_reply(koru_common::SocketAddr from, std::span<const std::uint8_t> payload,
                  std::vector<std::uint8_t>& out);

}  // namespace koru_listener::socks5_udp
