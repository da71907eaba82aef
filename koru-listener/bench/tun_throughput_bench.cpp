// Bulk TCP throughput through the TUN inbound, against the kernel's own
// loopback TCP in the same run: a kernel client sends (or receives) N MiB to
// an address the device captures; the userspace stack hands the connection to
// the tunnel, whose outbound carries it to a server on loopback. The peer is
// the same client talking to the same server over loopback directly.
//
//   tun_throughput_bench [MiB per transfer, default 256] [rounds, default 5] [runtime threads, default 4]
//                        [parallel connections, default 64] [MTU, default 1500]
//                        [idle connections, default 1000]
//
// It needs root: it moves itself into a network namespace of its own first
// (nothing it does reaches the host's network) and says so when it cannot.
// Each line gives the median of the rounds, for one connection and for the
// same amount split over parallel connections, and the CPU time the core
// (the process less the client's and the server's threads) spent per GiB
// through the device; then the memory an idle connection through the device
// holds (the process's resident growth with all of them open).

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/tun.hpp"
#include "support/kernel_client.hpp"
#include "support/redirect_outbound.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace tun = koru_listener::tun;

double cpu_seconds(int who) {
  rusage r{};
  ::getrusage(who, &r);
  const auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(r.ru_utime) + sec(r.ru_stime);
}

// CPU time of the bench's own client and server threads, which the core's
// figure leaves out.
std::atomic<std::int64_t> outside_cpu_us{0};

void count_outside(double seconds) { outside_cpu_us.fetch_add(std::int64_t(seconds * 1e6)); }

bool lo_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool ok =
      ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  ::close(s);
  return ok;
}

// A loopback server on its own thread, a thread per connection: swallows
// what a client sends (sink), or reads the client's one-byte request, sends
// `bytes` and closes (source).
class Server {
 public:
  Server(bool source, std::size_t bytes) : source_(source), bytes_(bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 256);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      if (hold_) {
        held_.push_back(c);
        continue;
      }
      conns_.emplace_back([this, c] { serve_one(c); });
    }
    for (auto& t : conns_) t.join();
    for (const int c : held_) ::close(c);
  }

  void serve_one(int c) {
    const double cpu0 = cpu_seconds(RUSAGE_THREAD);
    std::vector<char> buf(256 * 1024, 'k');
    if (source_) {
      // The client speaks first, as an HTTP client does (a silent one would
      // make the TUN inbound wait for a first payload before it dials).
      if (::recv(c, buf.data(), 1, 0) != 1) {
        ::close(c);
        return;
      }
      std::size_t left = bytes_;
      while (left > 0) {
        const ssize_t n = ::send(c, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= std::size_t(n);
      }
    } else {
      while (::recv(c, buf.data(), buf.size(), 0) > 0) {
      }
    }
    ::close(c);
    count_outside(cpu_seconds(RUSAGE_THREAD) - cpu0);
  }

 public:
  // What each source connection sends.
  void set_bytes(std::size_t bytes) { bytes_ = bytes; }
  // From now on connections are accepted and kept open, never read.
  void hold() { hold_ = true; }

 private:
  bool source_;
  std::atomic<std::size_t> bytes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> conns_;
  std::atomic<bool> hold_{false};
  std::vector<int> held_;  // the accepting thread's own
  std::thread thread_;
};

// One transfer from a kernel client: seconds, or a negative number on failure.
double transfer(const char* ip, std::uint16_t port, bool upload, std::size_t bytes) {
  const double cpu0 = cpu_seconds(RUSAGE_THREAD);
  const auto start = Clock::now();
  const int fd = listener_test::connect_kernel_tcp(ip, port, 30);
  if (fd < 0) return -1;
  std::vector<char> buf(256 * 1024, 'u');
  std::size_t moved = 0;
  if (upload) {
    while (moved < bytes) {
      const ssize_t n = ::send(fd, buf.data(), std::min(bytes - moved, buf.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      moved += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    if (::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      ::close(fd);
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      moved += std::size_t(n);
    }
  }
  ::close(fd);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  count_outside(cpu_seconds(RUSAGE_THREAD) - cpu0);
  if (moved != bytes) return -1;
  return took;
}

// `connections` transfers of bytes / connections each at once: the seconds
// until the last ended, negative when one failed.
double parallel_transfer(const char* ip, std::uint16_t port, bool upload, std::size_t bytes, int connections) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&] {
      if (transfer(ip, port, upload, bytes / std::size_t(connections)) < 0) failed = true;
    });
  for (auto& t : threads) t.join();
  if (failed) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The core's CPU seconds over `run`: the process's less the bench's own
// threads'.
template <class F>
double core_cpu(F&& run) {
  const std::int64_t outside0 = outside_cpu_us.load();
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  run();
  // The server thread adds its share once it has closed the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return cpu_seconds(RUSAGE_SELF) - cpu0 - double(outside_cpu_us.load() - outside0) / 1e6;
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

// The process's growth per connection while `count` connections to ip:port
// that have each sent one byte stay open and idle.
double idle_bytes_per_connection(const char* ip, std::uint16_t port, int count) {
  const std::size_t before = resident_bytes();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = listener_test::connect_kernel_tcp(ip, port, 30);
    if (fd < 0 || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every connection dialled and idle
  const std::size_t after = resident_bytes();
  for (const int fd : fds) ::close(fd);
  if (int(fds.size()) != count) return -1;
  return (double(after) - double(before)) / count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int parallel = argc > 4 ? std::atoi(argv[4]) : 64;
  const auto mtu = static_cast<std::uint16_t>(argc > 5 ? std::atoi(argv[5]) : 1500);
  const int idle = argc > 6 ? std::atoi(argv[6]) : 1000;
  const std::size_t bytes = mib << 20;
  if (::unshare(CLONE_NEWNET) != 0 || !lo_up()) {
    std::printf("tun_throughput_bench needs its own network namespace (root): %s\n", std::strerror(errno));
    return 0;
  }
  koru_common::log::set_level(koru_common::log::Level::Warn);
  // Three descriptors for each idle connection: the client's, the server's and the core's.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  koru_common::runtime::Runtime rt(argc > 3 ? std::atoi(argv[3]) : 4);

  for (const bool upload : {true, false}) {
    Server server(!upload, bytes);
    auto seen = std::make_shared<listener_test::Seen>();
    auto out = listener_test::make_redirect_outbound(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port()), asio::ip::udp::endpoint(),
        seen);
    koru_tunnel::tunnel::TunnelSettings settings;
    settings.find_process_mode = koru_common::FindProcessMode::Off;
    auto tunnel = std::make_shared<koru_tunnel::tunnel::Tunnel>(out, out, settings);
    tunnel->set_mode(koru_common::TunnelMode::Direct);
    tun::TunListenerConfig config;
    config.name = "koru-tun";
    config.tunnel = tunnel;
    config.options.inet4 = {asio::ip::make_address("198.18.0.1"), 30};
    config.options.auto_route = true;
    config.options.mtu = mtu;
    config.fake_ip =
        tun::FakeIpSettings{std::nullopt, tun::IpNet{asio::ip::make_address("10.77.0.0"), 16}, std::nullopt};

    auto [notifier, ready] = tun::ReadyNotifier::make(rt.executor());
    auto body = [](const tun::TunListenerConfig* c, tun::ReadyNotifier n) -> asio::awaitable<void> {
      auto e = co_await tun::start(*c, n, std::nullopt);
      if (n.armed()) n.fail(e.message());
    };
    auto task = koru_common::task::spawn(rt.executor(), body(&config, std::move(notifier)));
    auto value = asio::co_spawn(rt.executor(), ready->wait(std::chrono::seconds(20)), asio::use_future).get();
    if (!value || value->index() != 0) {
      std::printf("the TUN listener did not start: %s\n",
                  value ? std::get<std::string>(*value).c_str() : "no readiness within 20 s");
      return 1;
    }
    std::vector<double> through_tun, loopback, parallel_tun, parallel_lo;
    double cpu = 0;
    for (int i = 0; i < rounds; ++i) {
      server.set_bytes(bytes);
      loopback.push_back(transfer("127.0.0.1", server.port(), upload, bytes));
      cpu += core_cpu([&] { through_tun.push_back(transfer("10.77.0.1", 80, upload, bytes)); });
    }
    for (int i = 0; i < rounds && parallel > 0; ++i) {
      server.set_bytes(bytes / std::size_t(parallel));
      parallel_lo.push_back(parallel_transfer("127.0.0.1", server.port(), upload, bytes, parallel));
      parallel_tun.push_back(parallel_transfer("10.77.0.1", 80, upload, bytes, parallel));
    }
    const auto any_failed = [](const std::vector<double>& v) {
      return std::count_if(v.begin(), v.end(), [](double s) { return s < 0; }) > 0;
    };
    if (any_failed(through_tun) || any_failed(loopback) || any_failed(parallel_tun) || any_failed(parallel_lo)) {
      std::printf("a transfer failed\n");
      return 1;
    }
    const double mb = double(bytes) / 1e6;
    const double tun_rate = mb / median(through_tun);
    const double lo_rate = mb / median(loopback);
    const double gib = double(bytes) * rounds / double(1 << 30);
    std::printf(
        "%-8s through TUN %8.1f MB/s   kernel loopback %8.1f MB/s   ratio %.2f   core %.2f CPU s/GiB   (%zu MiB, "
        "median of %d)\n",
        upload ? "upload" : "download", tun_rate, lo_rate, tun_rate / lo_rate, cpu / gib, mib, rounds);
    if (parallel > 0) {
      const double ptun = mb / median(parallel_tun);
      const double plo = mb / median(parallel_lo);
      std::printf("%-8s %d connections: through TUN %8.1f MB/s   kernel loopback %8.1f MB/s   ratio %.2f\n",
                  upload ? "upload" : "download", parallel, ptun, plo, ptun / plo);
    }
    if (upload && idle > 0) {
      server.hold();
      const double direct = idle_bytes_per_connection("127.0.0.1", server.port(), idle);
      const double through = idle_bytes_per_connection("10.77.0.1", 80, idle);
      if (direct < 0 || through < 0) {
        std::printf("the idle connections could not all be opened (three descriptors each)\n");
        return 1;
      }
      std::printf("idle     %d connections held open: through TUN %.1f KiB each (the bench's own share, measured "
                  "on direct loopback connections: %.1f KiB)\n",
                  idle, through / 1024, direct / 1024);
    }
    std::fflush(stdout);
    task->abort();
    (void)asio::co_spawn(rt.executor(), task->join(), asio::use_future).get();
    (void)asio::co_spawn(rt.executor(), std::get<0>(*value).stack_teardown.wait(std::chrono::seconds(10)),
                         asio::use_future)
        .get();
  }
  return 0;
}
