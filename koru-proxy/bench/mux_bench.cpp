// Multiplexed streams against plain TCP connections to the same server, in
// the same run. The server is the Go multiplexing test server
// (tests/support/mux_server) in a process of its own: its carriers serve
// smux, yamux and h2mux sessions, and its -plain address serves each bare
// TCP connection as one stream (the same request, status byte and echo), so
// both sides cost the server the same but for the multiplexing.
//   - aggregate: N streams at once over one carrier, each sending its bytes
//     to the echo and reading them back, against one plain connection
//     carrying all their bytes and against N plain connections; the figure
//     is the bytes sent per second of wall time;
//   - memory per idle stream: N streams opened, answered and held on one
//     session against N plain connections held, by the allocator's count of
//     bytes in use (mallinfo2).
// The client runs on one thread. The two sides take turns in every round;
// each line gives the median and the spread (lowest-highest) of the rounds.
//
//   mux_bench [MiB per stream, default 16] [rounds, default 5] [streams, default 64]
//             [idle streams, default 200] [only: smux | yamux | h2mux]

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/stream.hpp>

#include "bench_figures.hpp"
#include "mux/client.hpp"

extern char** environ;

namespace {

using bench::cpu_seconds;
using bench::heap_in_use;
using bench::now_seconds;
using bench::spread;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using koru_common::ProxyStreamPtr;
using koru_proxy::MuxProtocol;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The Go server, started on two free loopback ports.
struct Server {
  pid_t pid = -1;
  std::uint16_t mux = 0, plain = 0;

  static std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  bool start() {
    mux = free_port();
    do plain = free_port();
    while (plain == mux);
    const std::string listen = fmt::format("127.0.0.1:{}", mux), bare = fmt::format("127.0.0.1:{}", plain);
    const char* argv[] = {KORU_MUX_SERVER, "-listen", listen.c_str(), "-plain", bare.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid, KORU_MUX_SERVER, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    asio::io_context io;
    for (int i = 0; i < 400; ++i) {
      tcp::socket a(io), b(io);
      asio::error_code ea, eb;
      a.connect({asio::ip::make_address("127.0.0.1"), mux}, ea);
      b.connect({asio::ip::make_address("127.0.0.1"), plain}, eb);
      if (!ea && !eb) return true;
      usleep(25000);
    }
    return false;
  }

  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
};

struct Client {
  asio::io_context io;
  Server* server = nullptr;
  std::shared_ptr<koru_proxy::mux::MuxClient> mux;

  template <class T>
  T run(asio::awaitable<T> work) {
    return bench::run_on(io, std::move(work));
  }

  static asio::awaitable<ProxyStreamPtr> connect(std::uint16_t port) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (ec) {
      fmt::print(stderr, "connect: {}\n", ec.message());
      std::exit(1);
    }
    s.set_option(tcp::no_delay(true));
    co_return std::make_unique<koru_common::TcpProxyStream>(std::move(s));
  }

  // One session of `protocol` holding every stream.
  void use(MuxProtocol protocol) {
    koru_proxy::MuxOptions o;
    o.protocol = protocol;
    o.max_connections = 1;
    const std::uint16_t port = server->mux;
    mux = koru_proxy::mux::MuxClient::create(o, [port]() -> asio::awaitable<koru_proxy::mux::ProxyResult> {
      co_return co_await connect(port);
    });
  }

  // An echo stream: multiplexed, or a plain connection with the same request.
  asio::awaitable<ProxyStreamPtr> open(bool muxed) {
    koru_common::Metadata m;
    m.host = std::string("echo");
    m.destination_port = 7;
    if (muxed) {
      auto s = co_await mux->dial_tcp(m, "bench");
      if (!s) {
        fmt::print(stderr, "mux stream: {}\n", s.error().text());
        std::exit(1);
      }
      co_return std::move(*s);
    }
    auto s = co_await connect(server->plain);
    auto request = koru_proxy::mux::encode_stream_request("echo", 7, false);
    if (!co_await koru_common::write_all(*s, *request)) std::exit(1);
    co_return std::make_unique<koru_proxy::mux::MuxStream>(std::move(s), nullptr, true);
  }

};

struct Rate {
  double mb_per_s = 0;
  double cpu_per_gib = 0;  // the client's CPU seconds per GiB sent
};

// `streams` echoes at once of `bytes` each, after opening them (not timed).
Rate aggregate(Client& c, bool muxed, std::size_t streams, std::uint64_t bytes) {
  auto opened = c.run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    std::vector<ProxyStreamPtr> out;
    for (std::size_t i = 0; i < streams; ++i) out.push_back(co_await c.open(muxed));
    co_return out;
  }());
  const double t0 = now_seconds(), cpu0 = cpu_seconds();
  const bool ok = c.run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::size_t done = 0, good = 0;
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    for (auto& s : opened) {
      asio::co_spawn(
          ex,
          [&, p = s.get()]() -> asio::awaitable<void> {
            const bool r = co_await bench::echo_bytes(p, bytes);
            good += r ? 1 : 0;
            if (++done == opened.size()) wake.cancel();
          },
          asio::detached);
    }
    while (done < opened.size()) (void)co_await wake.async_wait(kTuple);
    co_return good == opened.size();
  }());
  const double t1 = now_seconds(), cpu1 = cpu_seconds();
  if (!ok) {
    fmt::print(stderr, "an echo failed\n");
    std::exit(1);
  }
  opened.clear();
  const double total = static_cast<double>(bytes) * static_cast<double>(streams);
  return {total / (t1 - t0) / 1e6, (cpu1 - cpu0) / (total / static_cast<double>(1ull << 30))};
}

void settle(Client& c, int ms) {
  c.run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    (void)co_await t.async_wait(kTuple);
    co_return true;
  }());
}

// KiB of heap per held stream; each is answered (one byte echoed) first.
double idle(Client& c, bool muxed, std::size_t n) {
  settle(c, 200);
  malloc_trim(0);
  const std::size_t heap0 = heap_in_use();
  auto held = c.run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    std::vector<ProxyStreamPtr> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(co_await c.open(muxed));
      if (!co_await bench::echo_bytes(out.back().get(), 1)) std::exit(1);
    }
    co_return out;
  }());
  settle(c, 300);
  const std::size_t heap1 = heap_in_use();
  held.clear();
  settle(c, 300);
  return (static_cast<double>(heap1) - static_cast<double>(heap0)) / (1024.0 * static_cast<double>(n));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t streams = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64;
  const std::size_t idle_n = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 200;
  const std::string only = argc > 5 ? argv[5] : "";
  if (std::string_view(KORU_MUX_SERVER).empty()) {
    fmt::print(stderr, "the Go multiplexing server is not built (no Go compiler)\n");
    return 1;
  }
  Server server;
  if (!server.start()) {
    fmt::print(stderr, "the multiplexing server did not start\n");
    return 1;
  }
  Client c;
  c.server = &server;
  const std::uint64_t bytes = mib << 20;
  fmt::print("{} streams of {} MiB each way, {} rounds, {} idle streams; the client on one thread\n", streams, mib,
             rounds, idle_n);
  for (MuxProtocol protocol : {MuxProtocol::Smux, MuxProtocol::Yamux, MuxProtocol::H2mux}) {
    const std::string name(koru_proxy::to_string(protocol));
    if (!only.empty() && only != name) continue;
    c.use(protocol);
    (void)aggregate(c, true, 4, 4 << 20);  // warm-up: the session, the allocator
    (void)aggregate(c, false, 4, 4 << 20);
    std::vector<double> muxed, one, many, ratio_one, ratio_many, cpu_m, cpu_o, cpu_ratio;
    for (int r = 0; r < rounds; ++r) {
      // Rotate which side goes first, so a drift of the machine's load
      // falls on all three.
      Rate m, o, p;
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0: m = aggregate(c, true, streams, bytes); break;
          case 1: o = aggregate(c, false, 1, bytes * streams); break;
          default: p = aggregate(c, false, streams, bytes); break;
        }
      }
      muxed.push_back(m.mb_per_s);
      one.push_back(o.mb_per_s);
      many.push_back(p.mb_per_s);
      ratio_one.push_back(m.mb_per_s / o.mb_per_s);
      ratio_many.push_back(m.mb_per_s / p.mb_per_s);
      cpu_m.push_back(m.cpu_per_gib);
      cpu_o.push_back(o.cpu_per_gib);
      cpu_ratio.push_back(m.cpu_per_gib / o.cpu_per_gib);
    }
    fmt::print("{}: {} streams over one carrier {} MB/s; one plain TCP connection {} MB/s, ratio {}; {} plain TCP "
               "connections {} MB/s, ratio {}\n",
               name, streams, spread(muxed), spread(one), spread(ratio_one), streams, spread(many),
               spread(ratio_many));
    fmt::print("{}: client CPU per GiB sent: multiplexed {} s, one plain connection {} s, ratio {}\n", name,
               spread(cpu_m), spread(cpu_o), spread(cpu_ratio));
    std::vector<double> mh, ph;
    for (int r = 0; r < std::min(rounds, 3); ++r) {
      mh.push_back(idle(c, true, idle_n));
      ph.push_back(idle(c, false, idle_n));
    }
    fmt::print("{}: memory per idle stream ({}): {} KiB heap; plain TCP connection {} KiB heap\n", name, idle_n,
               spread(mh), spread(ph));
    std::fflush(stdout);
    c.mux.reset();
    settle(c, 200);
  }
  return 0;
}
