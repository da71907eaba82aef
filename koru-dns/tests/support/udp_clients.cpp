/*
 * Runs load.clients threads against one port and adds up their results in two atomics, read after
 * every thread has joined. Each thread owns its socket; query and check are shared and get called
 * from several threads at once, so they must allow that.
 */
#include "support/udp_clients.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace dns_test {

LoadOutcome ask_in_windows(std::uint16_t port, const WindowedLoad& load,
                           const std::function<koru_dns::message::Bytes(std::uint16_t id)>& query,
                           const std::function<bool(std::uint16_t id, const koru_dns::message::Message&)>& check) {
  using Udp = asio::ip::udp;
  std::atomic<int> right{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < load.clients; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      const auto loopback = asio::ip::make_address("127.0.0.1");
      Udp::socket udp(io, Udp::endpoint(loopback, 0));
      timeval limit{3, 0};
      ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const Udp::endpoint to(loopback, port);
      koru_dns::message::Bytes buf(4096);
      for (int w = 0; w < load.windows; ++w) {
        std::set<std::uint16_t> asked;
        for (int i = 0; i < load.window; ++i) {
          // IDs run on across windows: with window 16, w = 2 and i = 3 give 35. Past 65535 they
          // wrap.
          const auto id = static_cast<std::uint16_t>(w * load.window + i);
          udp.send_to(asio::buffer(query(id)), to);
          asked.insert(id);
        }
        while (!asked.empty()) {
          // The system's call: the receive limit holds for it alone.
          const ssize_t n = ::recv(udp.native_handle(), buf.data(), buf.size(), 0);
          if (n < 0) break;
          auto reply = koru_dns::message::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
          // Skips a reply that does not decode and one whose ID is not outstanding, such as a
          // duplicate.
          if (!reply || asked.erase(reply->header.id) == 0) continue;
          if (check(reply->header.id, *reply)) right.fetch_add(1);
        }
        // Only a failed or timed-out recv leaves IDs here: 14 answers out of 16 add 2 and end this
        // client.
        if (!asked.empty()) {
          unanswered.fetch_add(static_cast<int>(asked.size()));
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  return LoadOutcome{right.load(), unanswered.load()};
}

}  // namespace dns_test
