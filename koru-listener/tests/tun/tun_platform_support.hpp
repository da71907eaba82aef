#pragma once
// What the TUN platform tests share: a private network namespace that the
// test creates (koru_test::NetNamespace), and bounded waits for coroutines on
// a runtime.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <koru_common/runtime.hpp>

#include "koru_test/netns.hpp"

namespace tun_test {

using PrivateNetns = koru_test::NetNamespace;

// Runs `fn` inside the namespace when it goes out of scope, also on an early
// return: what a test made there (routes, devices) must be released there,
// never on a thread of the host's namespace.
template <class F>
class ReleaseInNetns {
 public:
  ReleaseInNetns(PrivateNetns& ns, F fn) : ns_(ns), fn_(std::move(fn)) {}
  ~ReleaseInNetns() { ns_.run(fn_); }
  ReleaseInNetns(const ReleaseInNetns&) = delete;
  ReleaseInNetns& operator=(const ReleaseInNetns&) = delete;

 private:
  PrivateNetns& ns_;
  F fn_;
};

#define TUN_TEST_NETNS(var)                                \
  std::string var##_why;                                   \
  auto var = ::tun_test::PrivateNetns::create(&var##_why); \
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
