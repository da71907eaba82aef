#pragma once
// Helpers of the DNS client tests: a bounded coroutine runner, response
// builders, and small loopback nameservers over UDP and TCP whose replies a
// test scripts byte by byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "koru_dns/message.hpp"
#include "koru_test/peer_process.hpp"

namespace dns_test {

using namespace std::chrono_literals;
using koru_dns::message::Bytes;
using koru_dns::message::Message;

// Runs `op` on `io` until it finishes, at most `limit` (a guard against a
// hang, never a timing of the test); none when it did not finish.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds limit = 20s) {
  std::optional<T> out;
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [&out, done, op = std::move(op)]() mutable -> asio::awaitable<void> {
        out.emplace(co_await std::move(op));
        *done = true;
      },
      asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!*done && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
  return out;
}

koru_dns::message::Name name(std::string_view text);

// The decoded query in `bytes` (asserting it decodes).
Message decode_query(const Bytes& bytes);
// A response to `query`: same ID and question, QR and RA set, `rcode`,
// `answers` in the answer section.
Message reply_to(const Message& query, std::vector<koru_dns::message::Record> answers = {},
                 std::uint16_t rcode = 0);
Bytes encode(const Message& m);

// What a scripted server does with one query: the datagrams (or framed
// messages) to send back, in order; none means silence.
using Script = std::function<std::vector<Bytes>(const Bytes& query)>;

// A UDP nameserver on 127.0.0.1 (or `address`) with a random port, running
// on `io`.
class UdpServer {
 public:
  UdpServer(asio::io_context& io, Script script, std::uint16_t port = 0, const char* address = "127.0.0.1");
  ~UdpServer();
  std::uint16_t port() const { return port_; }
  std::size_t queries() const { return queries_->load(); }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::shared_ptr<std::atomic<std::size_t>> queries_;
  std::uint16_t port_;
};

// A TCP nameserver on 127.0.0.1: each framed query gets the script's framed
// replies; a reply that is empty closes the connection instead, and a raw
// reply (see Raw) is sent without framing.
class TcpServer {
 public:
  TcpServer(asio::io_context& io, Script script, std::uint16_t port = 0);
  ~TcpServer();
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return state_->connections.load(); }
  std::size_t queries() const { return state_->queries.load(); }
  // Closes every open connection from the server's side.
  void drop_connections();

  struct State {
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> queries{0};
    std::vector<std::weak_ptr<asio::ip::tcp::socket>> open;
    Script script;
  };

 private:
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

// A reply the TCP server writes as it stands, without a length prefix (a
// marker in front, which is not sent, tells it from a DNS message).
Bytes raw(Bytes bytes);

// A free port on 127.0.0.1 for both UDP and TCP (the DNS peers open both).
inline std::uint16_t free_port() { return koru_test::free_port(koru_test::PortUse::TcpAndUdp); }
using koru_test::start_on_free_port;

}  // namespace dns_test
