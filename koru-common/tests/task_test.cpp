#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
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

namespace {

// Takes turns with the other bodies on its strand `rounds` times: each turn
// marks itself inside, yields, and checks that nobody else came in.
asio::awaitable<void> take_turns(std::shared_ptr<std::atomic<int>> inside, std::shared_ptr<std::atomic<int>> overlaps,
                                 int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
    for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    if (inside->fetch_sub(1) != 1) overlaps->fetch_add(1);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace

// Tasks spawned on one strand take turns on it, even where its context runs
// on several threads; a strand over an io_context's own executor (what
// light_strand makes of that executor, of strands over it and of an erased
// strand over it) is taken as it is, and a plain executor gets a strand of
// that light form.
TEST(Task, TasksOnOneStrandTakeTurnsAndStrandsStayLight) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor erased = asio::make_strand(plain);
  const asio::any_io_executor nested = asio::make_strand(erased);
  for (const asio::any_io_executor& from : {plain, erased, nested}) {
    const asio::any_io_executor light = task::light_strand(from);
    EXPECT_EQ(light.target_type(), typeid(IoStrand));
    EXPECT_TRUE(light != from);  // a strand of its own
  }
  const asio::any_io_executor shared = task::light_strand(plain);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  std::vector<task::TaskPtr> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(task::spawn(shared, take_turns(inside, overlaps, 500)));
  // Each task spawned on the plain executor is on a light strand of its own.
  auto own = task::spawn(plain, ends_at_once());
  EXPECT_EQ(own->strand().target_type(), typeid(IoStrand));
  EXPECT_TRUE(tasks[0]->strand() == shared);
  EXPECT_TRUE(own->strand() != shared);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto all_done = [&] {
    for (const auto& t : tasks)
      if (!t->finished()) return false;
    return own->finished();
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all_done());
  for (const auto& t : tasks) EXPECT_TRUE(t->result().completed());
  EXPECT_EQ(overlaps->load(), 0);
}
