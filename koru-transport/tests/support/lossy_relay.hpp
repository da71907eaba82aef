#pragma once
// A UDP relay between a client and a server on loopback that drops a fixed
// share of the datagrams, for the tests and benchmarks of transports over UDP;
// it may also show each datagram it carries to the test.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace koru_transport::testing {

// Relays datagrams arriving on `sock` between the client that wrote last and
// `server`, dropping every `every`-th datagram in each direction (0: none)
// and counting the dropped ones in `dropped` (when given); `seen` (when
// given) is shown every datagram that arrives, and whether the server sent
// it; while `mute` (when given) is set, every datagram is dropped (a path
// that went dark). Ends once the socket fails.
inline asio::awaitable<void> lossy_relay(
    asio::ip::udp::socket& sock, asio::ip::udp::endpoint server, int every, std::atomic<int>* dropped,
    std::function<void(std::span<const std::uint8_t>, bool from_server)> seen = {},
    const std::atomic<bool>* mute = nullptr) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 2048> buf{};
  std::optional<asio::ip::udp::endpoint> client;
  long up = 0, down = 0;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec) co_return;
    const bool from_server = from == server;
    if (!from_server) client = from;
    if (seen) seen(std::span<const std::uint8_t>(buf.data(), n), from_server);
    if (mute && mute->load()) continue;
    long& count = from_server ? down : up;
    if (every > 0 && ++count % every == 0) {
      if (dropped) ++*dropped;
      continue;
    }
    if (from_server && !client) continue;
    auto [ec2, m] =
        co_await sock.async_send_to(asio::buffer(buf.data(), n), from_server ? *client : server, kTuple);
    (void)ec2;
    (void)m;
  }
}

}  // namespace koru_transport::testing
