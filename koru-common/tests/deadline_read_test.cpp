// Operations bounded by a deadline on the clock they are given: a wait that
// ends at its moment, and `within`, which hands over the operation's result
// or gives up at the deadline and cancels the operation.

#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "koru_common/deadline_read.hpp"
#include "koru_common/sync/wake.hpp"
#include "koru_common/time/clock.hpp"

using namespace koru_common;
using namespace std::chrono_literals;

namespace {

// Completes with 7 once `answer` is raised; `cancelled` tells whether it was
// cut short instead.
asio::awaitable<int> answer_when(sync::Notify& answer, bool& cancelled) {
  cancelled = !co_await answer.take();
  co_return 7;
}

}  // namespace

TEST(DeadlineWait, EndsAtItsMomentOnTheGivenClock) {
  asio::io_context io;
  time::ManualTimeSource clock;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wait_until(clock.now() + 100ms, clock);
        done = true;
      },
      asio::detached);
  io.poll();
  clock.advance(99ms);
  io.poll();
  EXPECT_FALSE(done) << "a tick short of its moment";
  clock.advance(1ms);
  io.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(DeadlineWithin, TheResultOrNoneAtTheDeadline) {
  struct Case {
    const char* what;
    bool answers;  // the operation ends a tick before the deadline
    std::optional<int> result;
    bool op_cancelled;
  } cases[] = {
      {"answers in time", true, 7, false},
      {"the deadline first", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    time::ManualTimeSource clock;
    sync::Notify answer;
    bool cancelled = false, done = false;
    std::optional<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          got = co_await within(answer_when(answer, cancelled), clock.now() + 100ms, clock);
          done = true;
        },
        asio::detached);
    io.poll();
    clock.advance(99ms);
    io.poll();
    EXPECT_FALSE(done) << "a tick short of the deadline";
    if (c.answers) answer.notify();
    io.poll();
    if (!c.answers) {
      clock.advance(1ms);
      io.poll();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(cancelled, c.op_cancelled);
    EXPECT_EQ(clock.waiting(), 0u) << "no wait left behind";
  }
}
