// The Hysteria2 client against a small quic-go client, both to the Go test
// server (tests/support/hysteria2_server) in the same run, both reaching
// the same loopback echo servers through it. The reference client
// (tests/support/hysteria2_client) runs the same workload in a process of
// its own and prints its figure; the two sides take turns in every round,
// each with a fresh connection whose set-up is not timed.
//   - TCP: S streams at once over one connection, each sending its bytes to
//     the echo and reading them back; the figure is the bytes sent per
//     second of wall time;
//   - UDP: one session, a window of datagrams in flight to the UDP echo, a
//     new one sent for each echo (a quiet 200 ms refills the window); the
//     figure is echoes per second;
//   - memory per idle connection: N connections, each with one stream that
//     has echoed one byte, held; ours by the allocator's count of bytes in
//     use (mallinfo2), the reference's by the Go heap and stacks in use.
// Our client runs on one thread; each line gives the median and the spread
// (lowest-highest) of the rounds. The TCP line gives the Go server's CPU
// seconds per GiB during our rounds too, and its share of the cores: the
// server bounds the rate when that share nears the cores it may use.
//
//   hysteria2_bench [MiB per stream, default 64] [rounds, default 5] [streams, default 1]
//                   [UDP echoes, default 50000] [idle connections, default 50]

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/fs.hpp>
#include <koru_common/stream.hpp>
#include <koru_proxy/hysteria2.hpp>

#include "bench_figures.hpp"
#include "hysteria2/adapter.hpp"

extern char** environ;

namespace {

using bench::cpu_seconds;
using bench::echo_bytes;
using bench::heap_in_use;
using bench::now_seconds;
using bench::spread;
using Bytes = std::vector<std::uint8_t>;
using koru_common::ProxyStreamPtr;
using koru_proxy::hysteria2::Hysteria2Adapter;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kPassword = "bench-password";
constexpr std::size_t kUdpWindow = 32;
constexpr std::size_t kUdpSize = 1000;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "{}\n", why);
  std::exit(1);
}

// Runs `argv`; its standard output goes to `out` (a file), its errors away.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The file's text, or nothing when it cannot be read.
std::string read_file(const std::filesystem::path& p) {
  auto text = koru_common::fs::read_file(p);
  return text ? std::move(*text) : std::string();
}

// A loopback echo, TCP and UDP, served by a child process, so that its
// buffers and threads count in neither client's figures.
struct Echo {
  int tcp = -1, udp = -1;
  std::uint16_t tcp_port = 0, udp_port = 0;
  pid_t child = -1;

  ~Echo() {
    if (child > 0) {
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
    }
  }

  static int bound(int type, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("echo: bind");
    port = ntohs(a.sin_port);
    return fd;
  }

  void start() {
    tcp = bound(SOCK_STREAM, tcp_port);
    udp = bound(SOCK_DGRAM, udp_port);
    if (::listen(tcp, 256) != 0) die("echo: listen");
    child = ::fork();
    if (child < 0) die("echo: fork");
    if (child > 0) {
      ::close(tcp);
      ::close(udp);
      return;
    }
    serve();
  }

  [[noreturn]] void serve() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the benchmark, however it ends
    std::thread([fd = tcp] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
              const ssize_t w = ::write(c, buf.data() + done, static_cast<std::size_t>(n - done));
              if (w <= 0) {
                ::close(c);
                return;
              }
              done += w;
            }
          }
          ::close(c);
        }).detach();
      }
    }).detach();
    std::thread([fd = udp] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        (void)::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }).detach();
    for (;;) ::pause();
  }
};

// A process's CPU seconds so far, from /proc (0 when it cannot be read).
double process_cpu_seconds(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The Go test server with a self-signed certificate for "hysteria".
struct Server {
  std::filesystem::path dir;
  pid_t pid = -1;
  std::uint16_t port = 0;

  bool start() {
    char tmpl[] = "/tmp/hysteria2-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string gen = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '{}' -out '{}' -days 2 "
        "-subj /CN=hysteria -addext subjectAltName=DNS:hysteria >/dev/null 2>&1",
        key, cert);
    if (std::system(gen.c_str()) != 0) return false;
    pid = spawn({KORU_HYSTERIA2_TEST_SERVER, "-listen", "127.0.0.1:0", "-cert", cert, "-key", key, "-password",
                 kPassword},
                dir / "server.out");
    if (pid < 0) return false;
    for (int i = 0; i < 400; ++i) {
      const std::string out = read_file(dir / "server.out");
      if (const auto at = out.find("listening "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 10)));
        return true;
      }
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
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// One run of the reference client; its output line's numbers.
std::vector<double> reference(const Server& server, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{KORU_HYSTERIA2_CLIENT, "-server", fmt::format("127.0.0.1:{}", server.port),
                                "-password", kPassword};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto out = server.dir / "client.out";
  const pid_t pid = spawn(argv, out);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the reference client failed");
  std::istringstream line(read_file(out));
  std::string mode;
  line >> mode;
  std::vector<double> v;
  for (double x; line >> x;) v.push_back(x);
  return v;
}

struct Client {
  asio::io_context io;
  const Server* server = nullptr;
  const Echo* echo = nullptr;

  template <class T>
  T run(asio::awaitable<T> work) {
    return bench::run_on(io, std::move(work));
  }

  std::shared_ptr<Hysteria2Adapter> adapter() const {
    koru_proxy::Hysteria2Options o;
    o.server = "127.0.0.1";
    o.port = server->port;
    o.password = kPassword;
    o.sni = "hysteria";
    o.skip_cert_verify = true;
    o.quic_connections = 1;
    auto a = Hysteria2Adapter::create("bench", o, nullptr);
    if (!a) die("adapter: " + a.error());
    return *a;
  }

  koru_common::Metadata to_echo(bool udp) const {
    koru_common::Metadata m;
    m.network = udp ? koru_common::NetworkType::Udp : koru_common::NetworkType::Tcp;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = udp ? echo->udp_port : echo->tcp_port;
    return m;
  }

  asio::awaitable<ProxyStreamPtr> open(Hysteria2Adapter& a) {
    auto s = co_await a.dial_tcp(to_echo(false));
    if (!s) die("stream: " + s.error().message());
    co_return std::move(*s);
  }

  struct Rate {
    double per_s = 0;
    double cpu = 0;  // our CPU seconds per GiB sent, or microseconds per echo
    double server_cpu = 0;  // the server's CPU seconds per GiB sent
    double server_cores = 0;  // the server's CPU seconds per second
  };

  // MB/s sent: `streams` echoes at once of `bytes` each on a fresh connection.
  Rate tcp(std::size_t streams, std::uint64_t bytes) {
    auto a = adapter();
    auto opened = run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
      std::vector<ProxyStreamPtr> out;
      for (std::size_t i = 0; i < streams; ++i) out.push_back(co_await open(*a));
      co_return out;
    }());
    const double t0 = now_seconds(), cpu0 = cpu_seconds(), server0 = process_cpu_seconds(server->pid);
    const bool ok = run([&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      std::size_t done = 0, good = 0;
      asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
      for (auto& s : opened) {
        asio::co_spawn(
            ex,
            [&, p = s.get()]() -> asio::awaitable<void> {
              good += co_await echo_bytes(p, bytes) ? 1 : 0;
              if (++done == opened.size()) wake.cancel();
            },
            asio::detached);
      }
      while (done < opened.size()) (void)co_await wake.async_wait(kTuple);
      co_return good == opened.size();
    }());
    const double t1 = now_seconds(), cpu1 = cpu_seconds(), server1 = process_cpu_seconds(server->pid);
    if (!ok) die("an echo failed");
    opened.clear();
    settle(50);
    const double total = static_cast<double>(bytes) * static_cast<double>(streams);
    const double gib = total / static_cast<double>(1ull << 30);
    return {total / (t1 - t0) / 1e6, (cpu1 - cpu0) / gib, (server1 - server0) / gib, (server1 - server0) / (t1 - t0)};
  }

  // Echoes per second through one UDP session on a fresh connection.
  Rate udp(std::size_t count) {
    auto a = adapter();
    return run([&]() -> asio::awaitable<Rate> {
      using namespace asio::experimental::awaitable_operators;
      auto conn = co_await a->dial_udp(to_echo(true));
      if (!conn) die("udp: " + conn.error().message());
      const koru_common::SocketAddr to{asio::ip::make_address("127.0.0.1"), echo->udp_port};
      const Bytes payload(kUdpSize, 0x5a);
      auto send_window = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kUdpWindow; ++i) {
          auto sent = co_await (*conn)->send_to(payload, to);
          if (!sent) die("udp send: " + sent.error().message());
        }
      };
      co_await send_window();
      const double t0 = now_seconds(), cpu0 = cpu_seconds();
      std::size_t got = 0;
      Bytes buf(65536);
      asio::steady_timer quiet(co_await asio::this_coro::executor);
      while (got < count) {
        quiet.expires_after(std::chrono::milliseconds(200));
        auto r = co_await ((*conn)->recv_from(buf) || quiet.async_wait(kTuple));
        if (r.index() == 1) {
          co_await send_window();  // lost on the way: the window is filled again
          continue;
        }
        auto& received = std::get<0>(r);
        if (!received) die("udp recv: " + received.error().message());
        ++got;
        auto sent = co_await (*conn)->send_to(payload, to);
        if (!sent) die("udp send: " + sent.error().message());
      }
      const double t1 = now_seconds(), cpu1 = cpu_seconds();
      (void)(*conn)->close();
      const double n = static_cast<double>(got);
      co_return Rate{n / (t1 - t0), (cpu1 - cpu0) / n * 1e6};
    }());
  }

  void settle(int ms) {
    run([&]() -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(ms));
      (void)co_await t.async_wait(kTuple);
      co_return true;
    }());
  }

  // KiB of heap per held connection.
  double idle(std::size_t n) {
    settle(200);
    malloc_trim(0);
    const std::size_t heap0 = heap_in_use();
    std::vector<std::shared_ptr<Hysteria2Adapter>> adapters;
    auto held = run([&]() -> asio::awaitable<std::vector<ProxyStreamPtr>> {
      std::vector<ProxyStreamPtr> out;
      for (std::size_t i = 0; i < n; ++i) {
        adapters.push_back(adapter());
        out.push_back(co_await open(*adapters.back()));
        if (!co_await echo_bytes(out.back().get(), 1)) die("idle echo failed");
      }
      co_return out;
    }());
    settle(300);
    const std::size_t heap1 = heap_in_use();
    held.clear();
    adapters.clear();
    settle(300);
    return (static_cast<double>(heap1) - static_cast<double>(heap0)) / (1024.0 * static_cast<double>(n));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t streams = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const std::size_t udp_count = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 50000;
  const std::size_t idle_n = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 50;
  if (std::string_view(KORU_HYSTERIA2_TEST_SERVER).empty() || std::string_view(KORU_HYSTERIA2_CLIENT).empty())
    die("the Go test server and client are not built (no Go compiler)");
  ::signal(SIGPIPE, SIG_IGN);
  Echo echo;
  echo.start();
  Server server;
  if (!server.start()) die("the Hysteria2 test server did not start");
  Client c;
  c.server = &server;
  c.echo = &echo;
  const std::uint64_t bytes = mib << 20;
  const std::string target_tcp = fmt::format("127.0.0.1:{}", echo.tcp_port);
  const std::string target_udp = fmt::format("127.0.0.1:{}", echo.udp_port);
  fmt::print("{} streams of {} MiB each way, {} rounds, {} UDP echoes of {} bytes ({} in flight), {} idle "
             "connections; our client on one thread\n",
             streams, mib, rounds, udp_count, kUdpSize, kUdpWindow, idle_n);
  // Warm-up: the allocator, the server's first connections.
  (void)c.tcp(1, 4 << 20);
  (void)reference(server, {"-target", target_tcp, "-bytes", std::to_string(4 << 20)});

  std::vector<double> ours, theirs, ratio, cpu, server_cpu, server_cores;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, t = 0;
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        const auto rate = c.tcp(streams, bytes);
        o = rate.per_s;
        cpu.push_back(rate.cpu);
        server_cpu.push_back(rate.server_cpu);
        server_cores.push_back(rate.server_cores);
      } else {
        const auto v = reference(server, {"-target", target_tcp, "-bytes", std::to_string(bytes), "-streams",
                                          std::to_string(streams)});
        if (v.size() != 2) die("the reference client's TCP line");
        t = v[1] / v[0] / 1e6;
      }
    }
    ours.push_back(o);
    theirs.push_back(t);
    ratio.push_back(o / t);
  }
  fmt::print("tcp: ours {} MB/s at {} CPU s/GiB; quic-go client {} MB/s; ratio {}\n", spread(ours), spread(cpu),
             spread(theirs), spread(ratio));
  fmt::print("tcp: the Go server during ours {} CPU s/GiB, {} cores busy of {}\n", spread(server_cpu),
             spread(server_cores), std::thread::hardware_concurrency());
  std::fflush(stdout);

  std::vector<double> uo, ut, ur, ucpu;
  for (int r = 0; r < rounds; ++r) {
    double o = 0, t = 0;
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        const auto rate = c.udp(udp_count);
        o = rate.per_s;
        ucpu.push_back(rate.cpu);
      } else {
        const auto v = reference(server, {"-mode", "udp", "-target", target_udp, "-count",
                                          std::to_string(udp_count), "-window", std::to_string(kUdpWindow),
                                          "-size", std::to_string(kUdpSize)});
        if (v.size() != 2) die("the reference client's UDP line");
        t = v[1] / v[0];
      }
    }
    uo.push_back(o);
    ut.push_back(t);
    ur.push_back(o / t);
  }
  fmt::print("udp: ours {} echoes/s at {} CPU µs each; quic-go client {} echoes/s; ratio {}\n", spread(uo),
             spread(ucpu), spread(ut), spread(ur));
  std::fflush(stdout);

  std::vector<double> mo, mt;
  for (int r = 0; r < std::min(rounds, 3); ++r) {
    mo.push_back(c.idle(idle_n));
    const auto v = reference(server, {"-mode", "idle", "-target", target_tcp, "-conns", std::to_string(idle_n)});
    if (v.size() != 1) die("the reference client's idle line");
    mt.push_back(v[0] / 1024.0);
  }
  fmt::print("memory per idle connection ({}): ours {} KiB heap; quic-go client {} KiB Go heap and stacks\n", idle_n,
             spread(mo), spread(mt));
  return 0;
}
