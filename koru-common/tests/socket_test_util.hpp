#pragma once
// Helpers of the socket-layer tests: loopback peers that refuse, hang or
// accept, a descriptor count, a bounded coroutine runner and throw-away
// network namespaces.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_common/metadata.hpp"
#include "koru_common/time/clock.hpp"

namespace socket_test {

using namespace std::chrono_literals;

// Open descriptors of this process.
inline int count_open_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// Starts `op` on `io`, its result into `out` once it ends.
template <class T>
void start_into(asio::io_context& io, asio::awaitable<T>& op, std::optional<T>& out) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        T r = co_await std::move(op);
        out.emplace(std::move(r));
      },
      asio::detached);
  io.restart();
}

// Runs one coroutine on `io` to completion, at most `limit`.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds limit = 20s) {
  std::optional<T> out;
  start_into(io, op, out);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
  return out;
}

// The same on a manual clock, moved 10 ms on whenever the tasks are idle
// with a wait on it.
template <class T>
std::optional<T> run_on_clock(asio::io_context& io, koru_common::time::ManualTimeSource& clock,
                              asio::awaitable<T> op, std::chrono::milliseconds limit = 20s) {
  std::optional<T> out;
  start_into(io, op, out);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < until) {
    if (io.poll() > 0) continue;
    if (clock.waiting() > 0)
      clock.advance(10ms);
    else
      io.run_one_for(10ms);
  }
  return out;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

inline asio::ip::address loopback(bool v6) {
  return v6 ? asio::ip::address(asio::ip::address_v6::loopback())
            : asio::ip::address(asio::ip::address_v4::loopback());
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

inline koru_common::SocketAddr local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  return koru_common::SocketAddr{ep.address(), ep.port()};
}

inline Fd bound_socket(bool v6) {
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  asio::ip::tcp::endpoint ep(loopback(v6), 0);
  EXPECT_EQ(::bind(fd.get(), ep.data(), ep.size()), 0) << std::strerror(errno);
  return fd;
}

// A loopback port that refuses: bound but not listening, so no other test
// can take it while this lives.
struct RefusingPeer {
  explicit RefusingPeer(bool v6 = false) : fd(bound_socket(v6)), addr(local_addr(fd.get())) {}
  Fd fd;
  koru_common::SocketAddr addr;
};

// A loopback listener whose accept queue is full, so further handshakes are
// never answered (their SYNs are dropped).
struct HangingPeer {
  explicit HangingPeer(bool v6 = false) : listener(bound_socket(v6)) {
    ::listen(listener.get(), 0);
    addr = local_addr(listener.get());
    asio::ip::tcp::endpoint ep(addr.ip, addr.port);
    for (int i = 0; i < 3; ++i) {
      Fd c(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(c.get(), ep.data(), ep.size());  // in progress: the handshake is never answered
      fillers.push_back(std::move(c));
    }
    std::this_thread::sleep_for(100ms);
  }
  Fd listener;
  koru_common::SocketAddr addr;
  std::vector<Fd> fillers;
};

// A loopback listener with room in its queue: connects complete in the kernel.
struct AcceptingPeer {
  explicit AcceptingPeer(bool v6 = false) : listener(bound_socket(v6)) {
    ::listen(listener.get(), 64);
    addr = local_addr(listener.get());
  }
  Fd listener;
  koru_common::SocketAddr addr;
};

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A network namespace of this test process, deleted on destruction.
class Netns {
 public:
  explicit Netns(const std::string& tag)
      : name_(fmt::format("koru-c-{}-{}-{}", tag, ::getpid(), counter()++)) {
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
  }
  ~Netns() { sh("ip netns del " + name_); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a command inside, prefixed with "ip -n <name> " when `ip` is true.
  int ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }
  int exec(const std::string& cmd) const { return sh("ip netns exec " + name_ + " " + cmd); }
  std::string capture(const std::string& cmd) const {
    std::string out;
    FILE* p = ::popen(("ip netns exec " + name_ + " " + cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  }

  // Runs `fn` on a thread that lives in this namespace; sockets it creates
  // belong to the namespace.
  bool run_inside(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      Fd ns(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
      if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  std::string name_;
  bool ok_ = false;
};

}  // namespace socket_test
