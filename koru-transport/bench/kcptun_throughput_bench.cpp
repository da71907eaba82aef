// Upload throughput through our kcptun dial against Debian's kcptun-client,
// both to the same kcptun-server in the same run (crypt aes, FEC 10/3, no
// compression, every other setting at both programs' defaults). The server
// forwards to an in-process sink that reads an 8-byte length, that many
// bytes, and answers with their SHA-256; each run checks the digest. With a
// loss setting both go through a UDP relay that drops every N-th datagram
// each way (without one, both talk to the server directly). Run by hand in a
// release build:
//
//   koru-transport/kcptun_throughput_bench [megabytes=50] [drop_every=0] [rounds=3] [window=128]
//
// `window` is both clients' send window and the server's windows, in
// segments (128 is the clients' default: it caps either at a few MB/s).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include "koru_transport/kcptun/conn.hpp"
#include "koru_transport/smux.hpp"
#include "support/hash_sink.hpp"
#include "support/lossy_relay.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_transport;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Digest = std::array<std::uint8_t, 32>;
using koru_transport::testing::hash_server;
using koru_transport::testing::length_head;

// Our dial: one smux stream of a fresh KCP session.
asio::awaitable<std::string> ours(asio::io_context& io, asio::ip::udp::endpoint to,
                                  const std::vector<std::uint8_t>& data, std::uint32_t window, Digest& got) {
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp.connect(to);
  kcptun::KcptunOptions o;
  o.key = "bench";
  o.nocomp = true;
  o.sndwnd = window;
  std::uint32_t conv = static_cast<std::uint32_t>(std::random_device{}());
  auto kcp = kcptun::dial(io.get_executor(),
                          std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)), conv, o);
  if (!kcp) co_return kcp.error().message();
  kcptun::KcpConn* raw = kcp->get();
  auto session = smux::Session::create(io.get_executor(), std::move(*kcp), {});
  auto opening = smux::Session::open_stream(session);
  auto stream = co_await std::move(opening);
  if (!stream) co_return stream.error().message();
  auto w = co_await koru_common::write_all(**stream, length_head(data.size()));
  if (w) w = co_await koru_common::write_all(**stream, data);
  if (!w) co_return "write: " + w.error().message();
  auto r = co_await koru_common::read_exact(**stream, got);
  const auto stats = raw->stats();
  std::printf("  koru datagrams sent %lu received %lu (%lu minimum with parity)\n",
              static_cast<unsigned long>(stats.datagrams_sent),
              static_cast<unsigned long>(stats.datagrams_received),
              static_cast<unsigned long>((data.size() + stats.mss - 1) / stats.mss * 13 / 10));
  session->close();
  co_return r ? "" : "read: " + r.error().message();
}

// A plain TCP upload into kcptun-client's listener.
asio::awaitable<std::string> via_client(asio::io_context& io, std::uint16_t port,
                                        const std::vector<std::uint8_t>& data, Digest& got) {
  asio::ip::tcp::socket s(io);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return "connect: " + ec.message();
  const auto head = length_head(data.size());
  auto [e1, n1] = co_await asio::async_write(s, asio::buffer(head), kTuple);
  auto [e2, n2] = co_await asio::async_write(s, asio::buffer(data), kTuple);
  if (e1 || e2) co_return "write failed";
  auto [e3, n3] = co_await asio::async_read(s, asio::buffer(got), kTuple);
  co_return e3 ? "read: " + e3.message() : "";
}

// Runs `op` on `io` until it finishes or 300 s pass; seconds taken, or < 0.
double timed(asio::io_context& io, asio::awaitable<std::string> op, std::string& failure) {
  bool done = false;
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr, std::string r) {
    failure = std::move(r);
    done = true;
  });
  io.restart();
  while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(300))
    io.run_one_for(std::chrono::milliseconds(100));
  if (!done) failure = "timed out";
  return done ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  const int drop_every = argc > 2 ? std::stoi(argv[2]) : 0;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::uint32_t window = argc > 4 ? static_cast<std::uint32_t>(std::stoul(argv[4])) : 128;
  std::vector<std::uint8_t> data(megabytes << 20);
  std::mt19937_64 rng(99);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  Digest want{};
  SHA256(data.data(), data.size(), want.data());

  // The sink and the relays run on a thread of their own.
  asio::io_context side;
  asio::ip::tcp::acceptor sink(side, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(side, hash_server(sink), asio::detached);
  const std::uint16_t server_port = testing::free_port(testing::PortUse::Udp);
  const asio::ip::udp::endpoint server_ep(asio::ip::make_address("127.0.0.1"), server_port);
  asio::ip::udp::socket relay_ours(side, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket relay_theirs(side, {asio::ip::make_address("127.0.0.1"), 0});
  // The relays' buffers as large as the server's (its default sockbuf), so
  // that only the chosen datagrams are lost.
  for (auto* r : {&relay_ours, &relay_theirs}) {
    r->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    r->set_option(asio::socket_base::send_buffer_size(4 << 20));
  }
  asio::co_spawn(side, koru_transport::testing::lossy_relay(relay_ours, server_ep, drop_every, nullptr),
                 asio::detached);
  asio::co_spawn(side, koru_transport::testing::lossy_relay(relay_theirs, server_ep, drop_every, nullptr),
                 asio::detached);
  auto guard = asio::make_work_guard(side);
  std::thread side_thread([&] { side.run(); });

  const std::vector<std::string> common = {"--key",    "bench",   "--crypt",  "aes",
                                           "--ds",     "10",      "--ps",     "3",
                                           "--nocomp", "--quiet", "--sndwnd", std::to_string(window)};
  std::vector<std::string> server_argv = {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", server_port),
                                          "-t", fmt::format("127.0.0.1:{}", sink.local_endpoint().port())};
  server_argv.insert(server_argv.end(), common.begin(), common.end());
  server_argv.insert(server_argv.end(), {"--rcvwnd", std::to_string(std::max<std::uint32_t>(window, 1024))});
  testing::ServerProcess server(server_argv, "key derivation done");
  const std::uint16_t client_port = testing::free_port();
  std::vector<std::string> client_argv = {
      "kcptun-client", "-l", fmt::format("127.0.0.1:{}", client_port), "-r",
      fmt::format("127.0.0.1:{}", drop_every > 0 ? relay_theirs.local_endpoint().port() : server_port)};
  client_argv.insert(client_argv.end(), common.begin(), common.end());
  testing::ServerProcess client(client_argv, "listening on");
  if (!server.ready() || !koru_test::holds_udp_port(server.pid(), server_port) || !client.ready()) {
    std::fprintf(stderr, "kcptun-server or kcptun-client did not start\n%s\n%s\n", server.output().c_str(),
                 client.output().c_str());
    return 1;
  }

  std::printf("%zu MiB upload, crypt aes, FEC 10/3, send window %u, drop every %d-th datagram each way\n",
              megabytes, window, drop_every);
  asio::io_context io;
  double best_ours = 0, best_theirs = 0;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      const bool mine = (which + round) % 2 == 0;
      Digest got{};
      std::string failure;
      const double s =
          mine ? timed(io,
                       ours(io, drop_every > 0 ? relay_ours.local_endpoint() : server_ep, data, window, got),
                       failure)
               : timed(io, via_client(io, client_port, data, got), failure);
      const bool same = failure.empty() && got == want;
      ok = ok && same;
      const double mbs = s > 0 ? static_cast<double>(data.size()) / s / 1e6 : 0;
      std::printf("round %d %-13s %7.2f s %8.1f MB/s sha256 %s%s\n", round, mine ? "koru" : "kcptun-client",
                  s, mbs, same ? "equal" : "DIFFERS", failure.empty() ? "" : (" (" + failure + ")").c_str());
      std::fflush(stdout);
      if (same) (mine ? best_ours : best_theirs) = std::max(mine ? best_ours : best_theirs, mbs);
    }
  }
  std::printf("best: koru %.1f MB/s, kcptun-client %.1f MB/s, ratio %.2f\n", best_ours, best_theirs,
              best_theirs > 0 ? best_ours / best_theirs : 0.0);
  guard.reset();
  side.stop();
  side_thread.join();
  return ok ? 0 : 2;
}
