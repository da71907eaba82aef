// The readiness hand-over of the TUN listener and its task list.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/task.hpp>

#include "koru_listener/tun.hpp"
#include "tun/task_list.hpp"

namespace koru_listener::tun {
namespace {

using namespace std::chrono_literals;
using Value = ReadyReceiver::Value;

std::optional<Value> wait_for(koru_common::runtime::Runtime& rt, const std::shared_ptr<ReadyReceiver>& r,
                              std::chrono::milliseconds limit) {
  auto f = asio::co_spawn(rt.executor(), r->wait(limit), asio::use_future);
  if (f.wait_for(limit + 10s) != std::future_status::ready) return std::nullopt;
  return f.get();
}

TEST(ReadyNotifier, SendsExactlyOneValue) {
  koru_common::runtime::Runtime rt(2);
  koru_common::log::Capture log;
  {
    // Dropped while armed: the start never got that far.
    auto [notifier, ready] = ReadyNotifier::make(rt.executor());
    { ReadyNotifier gone = std::move(notifier); }
    auto v = wait_for(rt, ready, 5s);
    ASSERT_TRUE(v && v->index() == 1);
    EXPECT_EQ(std::get<1>(*v), "listener setup failed before reaching readiness");
  }
  {
    // A failure, then a late ready: the receiver keeps the failure and the
    // ready only warns.
    auto [notifier, ready] = ReadyNotifier::make(rt.executor());
    notifier.fail("boom");
    EXPECT_FALSE(notifier.armed());
    notifier.ready(TunReadyHandle{});
    auto v = wait_for(rt, ready, 5s);
    ASSERT_TRUE(v && v->index() == 1);
    EXPECT_EQ(std::get<1>(*v), "boom");
    EXPECT_TRUE(
        log.contains(koru_common::log::Level::Warn, "ReadyNotifier::ready called but tx was already taken"));
  }
  {
    // Ready, then dropped: nothing more is sent.
    auto [notifier, ready] = ReadyNotifier::make(rt.executor());
    auto flows = std::make_shared<std::atomic<std::uint64_t>>(3);
    notifier.ready(TunReadyHandle{{}, flows});
    { ReadyNotifier gone = std::move(notifier); }
    auto v = wait_for(rt, ready, 5s);
    ASSERT_TRUE(v && v->index() == 0);
    EXPECT_EQ(std::get<0>(*v).live_udp_flows->load(), 3u);
  }
  {
    // Nothing yet: the wait ends at its limit without a value.
    auto [notifier, ready] = ReadyNotifier::make(rt.executor());
    auto f = asio::co_spawn(rt.executor(), ready->wait(50ms), asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get().has_value());
  }
}

asio::awaitable<void> ends_now() { co_return; }
asio::awaitable<void> waits_long() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TunTaskList, ForgetsFinishedTasksAndAbortsTheRestWhenDropped) {
  koru_common::runtime::Runtime rt(2);
  std::vector<koru_common::task::TaskPtr> done;
  for (int i = 0; i < 3; ++i) done.push_back(koru_common::task::spawn(rt.executor(), ends_now()));
  for (auto& t : done) {
    auto f = asio::co_spawn(rt.executor(), t->join(), asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
  auto running = koru_common::task::spawn(rt.executor(), waits_long());
  {
    TunTaskList list;
    for (auto& t : done) list.track(t, TunTaskList::List::Awaited);
    list.track(running, TunTaskList::List::Awaited);
    EXPECT_EQ(list.size(TunTaskList::List::Awaited), 1u);  // only the running one is kept
  }
  auto f = asio::co_spawn(rt.executor(), running->join(), asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().outcome, koru_common::task::JoinResult::Outcome::Aborted);
  for (auto& t : done) EXPECT_EQ(t->result().outcome, koru_common::task::JoinResult::Outcome::Completed);
}

}  // namespace
}  // namespace koru_listener::tun
