// AnyTLS against plain TLS to the same test server, in the same run:
//   - one stream's bulk download and upload: an AnyTLS stream on a pooled
//     session against a plain TLS connection (the same TLS stack, test
//     certificates and server thread; the plain side relays a connection
//     whose first two bytes name the target port);
//   - the aggregate of 100 streams at once on one session against 100 plain
//     TLS connections at once;
//   - memory per idle stream: N streams opened and held against N plain TLS
//     connections held, by the allocator's count of bytes in use (mallinfo2)
//     and by the resident size;
//   - eight downloads at once as the core runs them: each connection's task
//     on one of the threads of a koru runtime, the AnyTLS streams sharing one
//     session (its receive and writer tasks on the thread of the first
//     stream), against eight connections of koru's Trojan outbound to v2ray
//     as a Trojan server; the figure is the whole client process's CPU per
//     GiB (v2ray and the test servers are other processes);
//   - stalled streams (run only when named): 85 downloads whose readers
//     never read, on one session, until what the client holds for them stops
//     growing; the heap and the resident size then, and after the streams
//     are dropped (what is not given back); plain TLS connections that stall
//     the same way beside it; then 85 opened at once on a fresh adapter,
//     each on a session of its own, stalled the same way.
// The servers and their loopback targets run in a child process, so the
// figures are the client's alone: its wall time and its CPU time (user and
// system, getrusage) per GiB, on one thread as an I/O thread of the core
// (four for the eight downloads).
// The two sides take turns in every round; each line gives the median and
// the spread of the rounds.
//
//   anytls_bench [MiB per transfer, default 256] [rounds, default 5] [idle streams, default 1000]
//                [only: down | up | many | idle | eight | stalled]
//
// The fourth argument runs one part alone (for a profile: perf record). The
// eight-stream part needs v2ray (scripts/setup installs it); without it the
// part is left out.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <koru_common/runtime.hpp>
#include <koru_common/tcp_dialer.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "anytls/adapter.hpp"
#include "bench_figures.hpp"
#include "support/anytls_server.hpp"
#include "support/peers.hpp"
#include "trojan/adapter.hpp"
#include "support/boring_server.hpp"
#include "support/tls_peer.hpp"
#include "tls/boring_stream.hpp"

namespace {

using bench::cpu_seconds;
using bench::heap_in_use;
using bench::now_seconds;
using bench::spread;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using koru_common::ProxyStreamPtr;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kBlock = 64 * 1024;
// The client writes as the relay does: its buffer's 32 KiB at a time.
constexpr std::size_t kWrite = 32 * 1024;

// ---- the child: both servers and the loopback targets ----

struct Ports {
  std::uint16_t anytls = 0, plain = 0, source = 0, sink = 0, holder = 0;
};

asio::awaitable<bool> read_exact(tcp::socket& s, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(out.data() + got, out.size() - got), kTuple);
    if (ec || n == 0) co_return false;
    got += n;
  }
  co_return true;
}

std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Waits for the peer's end.
asio::awaitable<void> drain(tcp::socket& s) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec || n == 0) co_return;
  }
}

// A source: eight bytes of count, then that many bytes back.
asio::awaitable<void> source(tcp::socket s) {
  std::array<std::uint8_t, 8> head{};
  if (!co_await read_exact(s, head)) co_return;
  Bytes block(kBlock, 0x5a);
  for (std::uint64_t left = be64(head.data()); left > 0;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block.data(), k), kTuple);
    if (ec) co_return;
    left -= k;
  }
  co_await drain(s);
}

// A sink: eight bytes of count, that many bytes swallowed, one byte back.
asio::awaitable<void> sink(tcp::socket s) {
  std::array<std::uint8_t, 8> head{};
  if (!co_await read_exact(s, head)) co_return;
  Bytes buf(kBlock);
  for (std::uint64_t left = be64(head.data()); left > 0;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(left, kBlock)), kTuple);
    if (ec || n == 0) co_return;
    left -= n;
  }
  const std::uint8_t done = 'k';
  (void)co_await asio::async_write(s, asio::buffer(&done, 1), kTuple);
  co_await drain(s);
}

template <class Serve>
std::uint16_t listen(asio::io_context& io, Serve serve) {
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor->listen(4096);
  asio::co_spawn(
      io,
      [acceptor, serve]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor->async_accept(kTuple);
          if (ec) co_return;
          asio::co_spawn(acceptor->get_executor(), serve(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

// The plain TLS server: the first two bytes name a loopback port; the rest
// is relayed both ways in 16 KiB reads, as the AnyTLS server relays a stream.
struct PlainServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  koru_transport::testing::BoringServer boring;
  std::thread thread;

  explicit PlainServer(const koru_transport::testing::TestPki& pki) : boring(pki) {
    acceptor.listen(4096);
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto conn = co_await boring.accept_tls(acceptor);
      if (!acceptor.is_open()) co_return;
      if (!conn) continue;
      asio::co_spawn(io, serve(std::make_shared<koru_transport::tls::BoringStream>(std::move(conn))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<koru_transport::tls::BoringStream> s) {
    Bytes buf(16384);
    Bytes in;
    while (in.size() < 2) {
      auto n = co_await s->read(buf);
      if (!n || *n == 0) co_return;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const auto port = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
    auto target = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await target->async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    if (cec) co_return;
    if (in.size() > 2) (void)co_await asio::async_write(*target, asio::buffer(in.data() + 2, in.size() - 2), kTuple);
    asio::co_spawn(io, down(s, target), asio::detached);
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n || *n == 0) break;
      auto [ec, w] = co_await asio::async_write(*target, asio::buffer(buf.data(), *n), kTuple);
      if (ec) break;
    }
    asio::error_code ec;
    target->shutdown(tcp::socket::shutdown_send, ec);
  }

  static asio::awaitable<void> down(std::shared_ptr<koru_transport::tls::BoringStream> s,
                                    std::shared_ptr<tcp::socket> target) {
    Bytes buf(16384);
    for (;;) {
      auto [ec, n] = co_await target->async_read_some(asio::buffer(buf), kTuple);
      if (ec || n == 0) break;
      if (!co_await koru_common::write_all(*s, std::span(buf.data(), n))) break;
    }
    (void)co_await s->shutdown();
  }
};

[[noreturn]] void run_servers(const koru_transport::testing::TestPki& pki, int report_fd, int hold_fd) {
  asio::io_context targets;
  Ports p;
  p.source = listen(targets, source);
  p.sink = listen(targets, sink);
  p.holder = listen(targets, [](tcp::socket s) -> asio::awaitable<void> { co_await drain(s); });
  anytls_test::AnyTlsServer anytls(pki, {});
  PlainServer plain(pki);
  p.anytls = anytls.port();
  p.plain = static_cast<std::uint16_t>(plain.acceptor.local_endpoint().port());
  std::thread t([&] { targets.run(); });
  if (::write(report_fd, &p, sizeof p) != sizeof p) _exit(1);
  char c;
  while (::read(hold_fd, &c, 1) > 0) {
  }
  _exit(0);  // the parent is gone: no orderly teardown needed
}

// ---- the client ----

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct Client {
  asio::io_context io;
  Ports ports;
  std::shared_ptr<koru_proxy::AnyTlsAdapter> adapter;
  std::shared_ptr<koru_transport::tls::TlsLayer> tls;

  template <class T>
  T run(asio::awaitable<T> work) {
    return bench::run_on(io, std::move(work));
  }

  asio::awaitable<ProxyStreamPtr> open_anytls(std::uint16_t port) {
    koru_common::Metadata m;
    m.host = std::string("127.0.0.1");
    m.destination_port = port;
    auto s = co_await adapter->dial_tcp(m);
    if (!s) {
      fmt::print(stderr, "anytls dial: {}\n", s.error().text());
      std::exit(1);
    }
    co_return std::move(*s);
  }

  asio::awaitable<ProxyStreamPtr> open_plain(std::uint16_t port) {
    auto tcp_stream = co_await koru_common::make_plain_tcp_dialer()->connect_host("127.0.0.1", ports.plain, false);
    if (!tcp_stream) {
      fmt::print(stderr, "plain connect failed\n");
      std::exit(1);
    }
    if (auto* sock = (*tcp_stream)->plain_socket()) {
      asio::error_code ec;
      sock->set_option(tcp::no_delay(true), ec);
    }
    auto t = co_await tls->connect(std::move(*tcp_stream));
    if (!t) {
      fmt::print(stderr, "plain TLS: {}\n", t.error().message());
      std::exit(1);
    }
    const std::array<std::uint8_t, 2> head{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    if (!co_await koru_common::write_all(**t, head)) std::exit(1);
    co_return std::move(*t);
  }

  asio::awaitable<ProxyStreamPtr> open(bool anytls, std::uint16_t port) {
    ProxyStreamPtr s;
    if (anytls)
      s = co_await open_anytls(port);
    else
      s = co_await open_plain(port);
    (void)co_await s->flush();
    co_return s;
  }

  static asio::awaitable<bool> send_count(koru_common::ProxyStream& s, std::uint64_t n) {
    std::array<std::uint8_t, 8> head{};
    for (int i = 0; i < 8; ++i) head[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    if (!co_await koru_common::write_all(s, head)) co_return false;
    co_return static_cast<bool>(co_await s.flush());
  }

  static asio::awaitable<bool> download(koru_common::ProxyStream* s, std::uint64_t n) {
    if (!co_await send_count(*s, n)) co_return false;
    Bytes buf(kBlock);
    for (std::uint64_t got = 0; got < n;) {
      auto r = co_await s->read(buf);
      if (!r || *r == 0) co_return false;
      got += *r;
    }
    co_return true;
  }

  static asio::awaitable<bool> upload(koru_common::ProxyStream* s, std::uint64_t n) {
    if (!co_await send_count(*s, n)) co_return false;
    const Bytes block(kWrite, 0xa5);
    for (std::uint64_t left = n; left > 0;) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWrite));
      if (!co_await koru_common::write_all(*s, std::span(block.data(), k))) co_return false;
      left -= k;
    }
    if (!co_await s->flush()) co_return false;
    std::array<std::uint8_t, 1> done{};
    auto r = co_await s->read(done);
    co_return r && *r == 1;
  }
};

struct Rate {
  double mb_per_s = 0;
  double cpu_per_gib = 0;
};

// `streams` transfers at once of `bytes` each, after opening them (not timed).
Rate transfer(Client& c, bool anytls, bool down, std::size_t streams, std::uint64_t bytes) {
  const std::uint16_t port = down ? c.ports.source : c.ports.sink;
  auto opened = c.run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    std::vector<ProxyStreamPtr> out;
    for (std::size_t i = 0; i < streams; ++i) out.push_back(co_await c.open(anytls, port));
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
            bool r = false;
            if (down)
              r = co_await Client::download(p, bytes);
            else
              r = co_await Client::upload(p, bytes);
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
    fmt::print(stderr, "a transfer failed\n");
    std::exit(1);
  }
  opened.clear();
  const double total = static_cast<double>(bytes) * static_cast<double>(streams);
  return {total / (t1 - t0) / 1e6, (cpu1 - cpu0) / (total / static_cast<double>(1ull << 30))};
}

// Lets the client's thread run for a while (closes, late frames).
void settle(Client& c, int ms) {
  c.run([&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    (void)co_await t.async_wait(kTuple);
    co_return true;
  }());
}

struct Idle {
  double heap_per = 0;
  double rss_per = 0;
};

Idle idle(Client& c, bool anytls, std::size_t n) {
  settle(c, 200);
  malloc_trim(0);
  const std::size_t heap0 = heap_in_use(), rss0 = resident_bytes();
  auto held = c.run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    std::vector<ProxyStreamPtr> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(co_await c.open(anytls, c.ports.holder));
    co_return out;
  }());
  settle(c, 300);
  const std::size_t heap1 = heap_in_use(), rss1 = resident_bytes();
  held.clear();
  settle(c, 300);
  const double k = 1024.0 * static_cast<double>(n);
  return {(static_cast<double>(heap1) - static_cast<double>(heap0)) / k,
          (static_cast<double>(rss1) - static_cast<double>(rss0)) / k};
}

// AnyTLS's rates beside its peer's (`peer`, "plain TLS" unless named), round by round.
void report_rates(const std::string& what, const std::vector<Rate>& any, const std::vector<Rate>& plain,
                  const std::string& peer = "plain TLS") {
  std::vector<double> am, pm, ac, pc, ratio, cpu_ratio;
  for (std::size_t i = 0; i < any.size(); ++i) {
    am.push_back(any[i].mb_per_s);
    pm.push_back(plain[i].mb_per_s);
    ac.push_back(any[i].cpu_per_gib);
    pc.push_back(plain[i].cpu_per_gib);
    ratio.push_back(any[i].mb_per_s / plain[i].mb_per_s);
    cpu_ratio.push_back(any[i].cpu_per_gib / plain[i].cpu_per_gib);
  }
  fmt::print("{}: anytls {} MB/s, {} CPU s/GiB; {} {} MB/s, {} CPU s/GiB; ratio {}, CPU ratio {}\n", what,
             spread(am), spread(ac), peer, spread(pm), spread(pc), spread(ratio), spread(cpu_ratio));
  std::fflush(stdout);
}

// ---- stalled readers ----

struct Stalled {
  double heap_mib = 0, rss_mib = 0, rss_after_mib = 0;
};

// Once the heap stops growing (the session's bounds, or the servers' socket
// buffers, hold the rest back): the heap and resident growth since `heap0`
// and `rss0` at that peak, then, after `drop` lets go of what is held, the
// resident growth left.
template <class Drop>
Stalled held_growth(Client& c, std::size_t heap0, std::size_t rss0, Drop drop) {
  std::size_t last = 0;
  for (int i = 0; i < 100; ++i) {
    settle(c, 200);
    const std::size_t now = heap_in_use();
    if (i > 5 && now <= last + (256u << 10)) break;
    last = now;
  }
  const std::size_t heap1 = heap_in_use(), rss1 = resident_bytes();
  drop();
  settle(c, 1000);
  const std::size_t rss2 = resident_bytes();
  const double mib = 1024.0 * 1024.0;
  return {(static_cast<double>(heap1) - static_cast<double>(heap0)) / mib,
          (static_cast<double>(rss1) - static_cast<double>(rss0)) / mib,
          (static_cast<double>(rss2) - static_cast<double>(rss0)) / mib};
}

// `n` downloads of `bytes` each whose readers never read: the growth of the
// heap and of the resident size once it settles, and the resident growth
// left after they are dropped.
Stalled stalled(Client& c, bool anytls, std::size_t n, std::uint64_t bytes) {
  settle(c, 200);
  malloc_trim(0);
  const std::size_t heap0 = heap_in_use(), rss0 = resident_bytes();
  auto held = c.run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    std::vector<ProxyStreamPtr> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(co_await c.open(anytls, c.ports.source));
      if (!co_await Client::send_count(*out.back(), bytes)) std::exit(1);
    }
    co_return out;
  }());
  return held_growth(c, heap0, rss0, [&] { held.clear(); });
}

// The same from a cold start: `n` downloads opened at once on a fresh
// adapter, so that each finds no session to share and opens its own (as a
// web page's requests do), then stalled; the heap and resident growth at
// the peak, and what is left after they are dropped.
Stalled stalled_cold(Client& c, const koru_proxy::AnyTlsOptions& o, const std::vector<std::uint8_t>& root,
                     std::size_t n, std::uint64_t bytes, std::size_t& sessions) {
  settle(c, 200);
  malloc_trim(0);
  const std::size_t heap0 = heap_in_use(), rss0 = resident_bytes();
  auto fresh = koru_proxy::AnyTlsAdapter::create("cold", o, nullptr, {}, {root});
  if (!fresh) std::exit(1);
  auto adapter = *fresh;
  auto held = c.run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<ProxyStreamPtr> out(n);
    std::size_t done = 0;
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            koru_common::Metadata m;
            m.host = std::string("127.0.0.1");
            m.destination_port = c.ports.source;
            auto s = co_await adapter->dial_tcp(m);
            if (!s) {
              fmt::print(stderr, "anytls dial: {}\n", s.error().text());
              std::exit(1);
            }
            out[i] = std::move(*s);
            if (!co_await Client::send_count(*out[i], bytes)) std::exit(1);
            if (++done == n) wake.cancel();
          },
          asio::detached);
    }
    while (done < n) (void)co_await wake.async_wait(kTuple);
    co_return out;
  }());
  sessions = adapter->client().pooled();
  return held_growth(c, heap0, rss0, [&] {
    held.clear();
    adapter->reset();
    adapter.reset();
  });
}

// ---- eight downloads on the core's threads ----

// Opens `n` connections through `adapter`, each on the runtime's contexts in
// turn, then downloads `bytes` on each at once (timed): MB/s and the
// process's CPU per GiB; nothing when a connection failed.
std::optional<Rate> parallel_downloads(koru_common::runtime::Runtime& rt,
                                       koru_common::OutboundAdapter& adapter, std::uint16_t source,
                                       std::size_t n, std::uint64_t bytes) {
  std::vector<asio::io_context*> contexts;
  for (std::size_t i = 0; i < rt.threads(); ++i)
    contexts.push_back(koru_common::runtime::next_io_context(rt.executor()));
  std::mutex mu;
  std::condition_variable cv;
  std::size_t opened = 0, finished = 0, good = 0;
  bool go = false;
  const auto mark = [&](std::size_t& count, bool ok) {
    std::lock_guard lock(mu);
    ++count;
    good += ok ? 1 : 0;
    cv.notify_all();
  };
  double t0 = 0, cpu0 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(
        *contexts[i % contexts.size()],
        [&]() -> asio::awaitable<void> {
          koru_common::Metadata m;
          m.host = std::string("127.0.0.1");
          m.destination_port = source;
          auto s = co_await adapter.dial_tcp(m);
          if (!s) {
            fmt::print(stderr, "dial: {}\n", s.error().text());
            {
              std::lock_guard lock(mu);
              ++finished;
            }
            mark(opened, false);
            co_return;
          }
          mark(opened, true);
          // Until every connection is open: polled, so that no thread blocks.
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (;;) {
            {
              std::lock_guard lock(mu);
              if (go) break;
            }
            t.expires_after(std::chrono::milliseconds(1));
            (void)co_await t.async_wait(kTuple);
          }
          const bool ok = co_await Client::download(s->get(), bytes);
          mark(finished, ok);
        },
        asio::detached);
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return opened == n; });
    if (good != n) {
      go = true;
      cv.wait(lock, [&] { return finished == n; });
      return std::nullopt;
    }
    good = 0;
    t0 = now_seconds();
    cpu0 = cpu_seconds();
    go = true;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished == n; });
  const double t1 = now_seconds(), cpu1 = cpu_seconds();
  if (good != n) {
    fmt::print(stderr, "a download failed\n");
    return std::nullopt;
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(n);
  return Rate{total / (t1 - t0) / 1e6, (cpu1 - cpu0) / (total / static_cast<double>(1ull << 30))};
}

// v2ray as a Trojan server on a free port, with the test PKI's leaf.
std::unique_ptr<koru_test::Peer> start_v2ray_trojan(const koru_transport::testing::TestPki& pki,
                                                    const koru_test::TempDir& dir, std::uint16_t& port) {
  const auto v2ray = proxy_test::find_program("v2ray");
  if (!v2ray) return nullptr;
  port = proxy_test::free_port();
  const auto conf = dir.write(
      "v2ray-trojan.json", fmt::format(R"({{"log": {{"loglevel": "none"}},
"inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "trojan",
  "settings": {{"clients": [{{"password": "bench-pass"}}]}},
  "streamSettings": {{"network": "tcp", "security": "tls",
    "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
"outbounds": [{{"protocol": "freedom"}}]}})",
                                       port, pki.path("leaf.pem").string(), pki.path("leaf.key").string()));
  auto peer = proxy_test::Peer::start({*v2ray, "-config", conf.string()}, dir.path() / "v2ray.log");
  if (!peer || !proxy_test::accepting(port)) return nullptr;
  return peer;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t idle_n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const std::string only = argc > 4 ? argv[4] : "";
  auto part = [&](std::string_view name) { return only.empty() || only == name; };
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  koru_transport::testing::TestPki pki;
  if (!pki.ok()) {
    fmt::print(stderr, "the test PKI needs the openssl tool\n");
    return 1;
  }
  int report[2], hold[2];
  // Not inherited by the peers the parent starts (v2ray): the child servers
  // end when the parent's end of `hold` closes.
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    close(hold[1]);
    run_servers(pki, report[1], hold[0]);
  }
  close(report[1]);
  close(hold[0]);
  Client c;
  if (::read(report[0], &c.ports, sizeof c.ports) != sizeof c.ports) return 1;

  koru_proxy::AnyTlsOptions o;
  o.server = "127.0.0.1";
  o.port = c.ports.anytls;
  o.password = "anytls-pass";
  o.sni = koru_transport::testing::kServerName;
  auto adapter = koru_proxy::AnyTlsAdapter::create("bench", o, nullptr, {}, {pki.der("root.pem")});
  if (!adapter) {
    fmt::print(stderr, "{}\n", adapter.error());
    return 1;
  }
  c.adapter = *adapter;
  koru_transport::tls::TlsOptions t;
  t.sni = koru_transport::testing::kServerName;
  t.additional_roots = {pki.der("root.pem")};
  auto layer = koru_transport::tls::TlsLayer::create(t);
  if (!layer) return 1;
  c.tls = *layer;

  const std::uint64_t bytes = mib << 20;
  fmt::print("{} MiB per transfer, {} rounds, {} idle streams; the client on one thread\n", mib, rounds, idle_n);
  // Warm-up: the pooled session, the allocator, the servers' first connections.
  (void)transfer(c, true, true, 1, 8 << 20);
  (void)transfer(c, false, true, 1, 8 << 20);

  for (const bool down : {true, false}) {
    if (!part(down ? "down" : "up")) continue;
    std::vector<Rate> any, plain;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which side goes first, so a drift of the machine's load
      // falls on both.
      if (r % 2 == 0) {
        any.push_back(transfer(c, true, down, 1, bytes));
        plain.push_back(transfer(c, false, down, 1, bytes));
      } else {
        plain.push_back(transfer(c, false, down, 1, bytes));
        any.push_back(transfer(c, true, down, 1, bytes));
      }
    }
    report_rates(down ? "one stream, download" : "one stream, upload", any, plain);
  }
  if (part("many")) {
    std::vector<Rate> any, plain;
    const std::uint64_t each = std::max<std::uint64_t>(bytes / 100, 1 << 20);
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        any.push_back(transfer(c, true, true, 100, each));
        plain.push_back(transfer(c, false, true, 100, each));
      } else {
        plain.push_back(transfer(c, false, true, 100, each));
        any.push_back(transfer(c, true, true, 100, each));
      }
    }
    report_rates(fmt::format("100 streams at once, download, {} MiB each", each >> 20), any, plain);
  }
  if (part("idle")) {
    std::vector<double> ah, ph, ar, pr;
    for (int r = 0; r < std::min(rounds, 3); ++r) {
      const Idle a = idle(c, true, idle_n);
      const Idle p = idle(c, false, idle_n);
      ah.push_back(a.heap_per);
      ar.push_back(a.rss_per);
      ph.push_back(p.heap_per);
      pr.push_back(p.rss_per);
    }
    std::vector<double> ratio;
    for (std::size_t i = 0; i < ah.size(); ++i) ratio.push_back(ah[i] / ph[i]);
    fmt::print("memory per idle stream ({}): anytls {} KiB heap, {} KiB resident; plain TLS connection {} KiB heap, "
               "{} KiB resident; heap ratio {}\n",
               idle_n, spread(ah), spread(ar), spread(ph), spread(pr), spread(ratio));
  }
  if (only == "stalled") {
    // Not in the default run: it retires streams and leaves the session's
    // pages to the allocator.
    constexpr std::size_t kStalled = 85;
    const Stalled a = stalled(c, true, kStalled, 64u << 20);
    const Stalled p = stalled(c, false, kStalled, 64u << 20);
    fmt::print(
        "{} stalled downloads: anytls heap {:.1f} MiB, resident {:.1f} MiB ({:.2f} MiB a stream), after they "
        "closed {:.1f} MiB; plain TLS heap {:.1f} MiB, resident {:.1f} MiB, after {:.1f} MiB\n",
        kStalled, a.heap_mib, a.rss_mib, a.rss_mib / static_cast<double>(kStalled), a.rss_after_mib,
        p.heap_mib, p.rss_mib, p.rss_after_mib);
    std::size_t sessions = 0;
    const Stalled cold = stalled_cold(c, o, pki.der("root.pem"), kStalled, 64u << 20, sessions);
    fmt::print(
        "{} stalled downloads opened at once from a cold start ({} sessions): anytls heap {:.1f} MiB, resident "
        "{:.1f} MiB, after they closed {:.1f} MiB\n",
        kStalled, sessions, cold.heap_mib, cold.rss_mib, cold.rss_after_mib);
    std::fflush(stdout);
  }
  if (part("eight")) {
    koru_test::TempDir dir;
    std::uint16_t trojan_port = 0;
    auto v2ray = start_v2ray_trojan(pki, dir, trojan_port);
    auto trojan = koru_proxy::TrojanAdapter::create("trojan", "127.0.0.1", trojan_port, "bench-pass",
                                                    std::string(koru_transport::testing::kServerName), true,
                                                    false, nullptr, {pki.der("root.pem")});
    if (!v2ray || !trojan) {
      fmt::print(stderr, "the eight-stream part needs v2ray as the Trojan peer; left out\n");
    } else {
      koru_common::runtime::Runtime rt(4);
      // A fresh adapter: its session is made on the runtime's threads.
      auto any = koru_proxy::AnyTlsAdapter::create("bench8", o, nullptr, {}, {pki.der("root.pem")});
      if (!any) return 1;
      const std::uint64_t each = std::max<std::uint64_t>(bytes / 8, 1 << 20);
      std::vector<Rate> a, tr;
      bool ok = parallel_downloads(rt, **any, c.ports.source, 8, 8 << 20) &&
                parallel_downloads(rt, **trojan, c.ports.source, 8, 8 << 20);
      for (int r = 0; ok && r < rounds; ++r) {
        const bool any_first = r % 2 == 0;
        for (int k = 0; ok && k < 2; ++k) {
          const bool is_any = (k == 0) == any_first;
          auto got =
              parallel_downloads(rt, is_any ? static_cast<koru_common::OutboundAdapter&>(**any) : **trojan,
                                 c.ports.source, 8, each);
          if (!got)
            ok = false;
          else
            (is_any ? a : tr).push_back(*got);
        }
      }
      if (!ok) fmt::print(stderr, "the eight-stream part failed\n");
      if (ok)
        report_rates(fmt::format("eight downloads at once on 4 threads, {} MiB each, anytls on one session", each >> 20),
                     a, tr, "trojan to v2ray");
      (*any)->reset();
    }
  }
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
