#pragma once
// What the TUN platform tests share: a private network namespace that the
// test creates (kept by an fd, entered by a thread of its own), and bounded
// waits for coroutines on a runtime.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <koru_common/runtime.hpp>

#include "tun/linux_netlink.hpp"

namespace tun_test {

class PrivateNetns {
 public:
  // A new namespace with its loopback up; nullptr (and `why`) when this
  // process may not create one.
  static std::unique_ptr<PrivateNetns> create(std::string& why) {
    int fd = -1;
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
      }
      fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        why = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
        return;
      }
      if (auto r = koru_listener::tun::netlink::set_link_up(::if_nametoindex("lo"), true); !r) {
        why = "loopback up: " + r.error().message();
        ::close(fd);
        fd = -1;
      }
    });
    t.join();
    if (fd < 0) return nullptr;
    return std::unique_ptr<PrivateNetns>(new PrivateNetns(fd));
  }

  ~PrivateNetns() { ::close(fd_); }
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;

  // Runs `fn` on a thread inside the namespace and returns its result.
  template <class F>
  std::invoke_result_t<F&> run_in(F fn) {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task([&]() -> R {
      if (::setns(fd_, CLONE_NEWNET) != 0) std::abort();  // the fd is a namespace we made
      return fn();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
  }

 private:
  explicit PrivateNetns(int fd) : fd_(fd) {}
  int fd_;
};

// Runs `fn` inside the namespace when it goes out of scope, also on an early
// return: what a test made there (routes, devices) must be released there,
// never on a thread of the host's namespace.
template <class F>
class ReleaseInNetns {
 public:
  ReleaseInNetns(PrivateNetns& ns, F fn) : ns_(ns), fn_(std::move(fn)) {}
  ~ReleaseInNetns() { ns_.run_in(fn_); }
  ReleaseInNetns(const ReleaseInNetns&) = delete;
  ReleaseInNetns& operator=(const ReleaseInNetns&) = delete;

 private:
  PrivateNetns& ns_;
  F fn_;
};

#define TUN_TEST_NETNS(var)                               \
  std::string var##_why;                                  \
  auto var = ::tun_test::PrivateNetns::create(var##_why); \
  if (!var) GTEST_SKIP() << "no private network namespace: " << var##_why

// Runs `op` on the runtime; none when it did not end within `limit` (the
// operation is cancelled then).
template <class T>
std::optional<T> run_bounded(koru_common::runtime::Runtime& rt, asio::awaitable<T> op,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using namespace asio::experimental::awaitable_operators;
  auto body = [](asio::awaitable<T> o, std::chrono::milliseconds l) -> asio::awaitable<std::optional<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, l);
    auto r = co_await (std::move(o) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
  };
  auto f = asio::co_spawn(rt.executor(), body(std::move(op), limit), asio::use_future);
  if (f.wait_for(limit + std::chrono::seconds(5)) != std::future_status::ready) std::abort();
  return f.get();
}

}  // namespace tun_test
