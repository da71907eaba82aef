#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "koru_common/runtime.hpp"
#include "koru_common/task.hpp"

using namespace koru_common;
using namespace std::chrono_literals;

namespace {

// Runs `op` on a runtime of four threads and waits at most 10 s for it.
template <class T>
std::optional<T> run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  asio::co_spawn(
      rt.executor(),
      [op = std::move(op), done]() mutable -> asio::awaitable<void> {
        done->set_value(co_await std::move(op));
      },
      asio::detached);
  if (fut.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> throws_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<void> ends_at_once() { co_return; }

}  // namespace

TEST(Task, JoinReportsHowTheTaskEnded) {
  runtime::Runtime rt(4);
  struct Case {
    const char* name;
    asio::awaitable<void> (*body)();
    bool abort;
    task::JoinResult::Outcome want;
  } cases[] = {
      {"ends on its own", ends_at_once, false, task::JoinResult::Outcome::Completed},
      {"throws", throws_now, false, task::JoinResult::Outcome::Failed},
      {"aborted while waiting", wait_forever, true, task::JoinResult::Outcome::Aborted},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = task::spawn(rt.executor(), c.body());
    if (c.abort) t->abort();
    auto end = run(rt, t->join());
    ASSERT_TRUE(end) << "join did not return";
    EXPECT_EQ(end->outcome, c.want);
    EXPECT_TRUE(t->finished());
    if (c.want == task::JoinResult::Outcome::Failed) {
      EXPECT_EQ(end->error, "boom");
    }
  }
}

TEST(Task, ManyJoinersAndAbortAfterTheEnd) {
  runtime::Runtime rt(4);
  auto t = task::spawn(rt.executor(), wait_forever());
  auto join_twice = [t]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (t->join() && t->join());
    co_return (a.outcome == task::JoinResult::Outcome::Aborted) +
        (b.outcome == task::JoinResult::Outcome::Aborted);
  };
  auto both = std::async(std::launch::async, [&] { return run(rt, join_twice()); });
  t->abort();
  auto n = both.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  t->abort();  // a second abort of an ended task changes nothing
  EXPECT_EQ(t->result().outcome, task::JoinResult::Outcome::Aborted);
}

TEST(Task, EndCallbacksRunOnceAtTheEndOrAtOnceAfterIt) {
  runtime::Runtime rt(4);
  auto t = task::spawn(rt.executor(), wait_forever());
  std::promise<task::JoinResult::Outcome> seen;
  auto got = seen.get_future();
  std::atomic<int> calls{0};
  t->on_end([&, t] {
    ++calls;
    seen.set_value(t->result().outcome);
  });
  EXPECT_EQ(calls.load(), 0) << "a running task's callback waits for its end";
  t->abort();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), task::JoinResult::Outcome::Aborted) << "the result is set before the callback runs";
  bool late = false;
  t->on_end([&] { late = true; });
  EXPECT_TRUE(late) << "a callback given after the end runs at once";
  EXPECT_EQ(calls.load(), 1);
}
