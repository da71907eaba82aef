#pragma once
// SOCKS5 UDP as a client outside a `koru-cli run` process speaks it, byte by
// byte: the association on the mixed port, the datagram header, and one
// datagram out and its answer back on a socket with a receive timeout.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace koru_cli_test {

// The SOCKS5 UDP header for 127.0.0.1:`port` in front of `payload`.
inline std::vector<std::uint8_t> socks_datagram(std::uint16_t port, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                              static_cast<std::uint8_t>(port)};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}
inline std::vector<std::uint8_t> socks_datagram(std::uint16_t port, std::string_view payload) {
  return socks_datagram(port, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// A UDP socket on 127.0.0.1 whose receives give up after 400 ms.
inline asio::ip::udp::socket timed_udp_socket(asio::io_context& io) {
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  timeval tv{0, 400000};
  ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return udp;
}

// One datagram out and its answer back (several tries, each waiting at most
// the socket's receive timeout); empty when no answer came.
inline std::vector<std::uint8_t> exchange(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& to,
                                          const std::vector<std::uint8_t>& d, int tries = 5) {
  for (int i = 0; i < tries; ++i) {
    asio::error_code ec;
    s.send_to(asio::buffer(d), to, 0, ec);
    std::vector<std::uint8_t> buf(65536);
    // recv itself: asio's own receive would wait on past the socket's timeout.
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) return std::vector<std::uint8_t>(buf.begin(), buf.begin() + n);
  }
  return {};
}

// The greeting without authentication and a UDP ASSOCIATE on `control`,
// connected to a SOCKS5 port: the relay's endpoint on 127.0.0.1, or none
// when the proxy refused either.
inline std::optional<asio::ip::udp::endpoint> udp_associate(asio::ip::tcp::socket& control) {
  using Bytes = std::vector<std::uint8_t>;
  asio::write(control, asio::buffer(Bytes{5, 1, 0}));
  Bytes hello(2);
  asio::read(control, asio::buffer(hello));
  if (hello != Bytes{5, 0}) return std::nullopt;
  asio::write(control, asio::buffer(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  Bytes reply(10);
  asio::read(control, asio::buffer(reply));
  if (reply[1] != 0) return std::nullopt;
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
}

}  // namespace koru_cli_test
