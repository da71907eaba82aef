/*
 * Checks the pause taken after a failed operation: how the delay grows, which errors skip the
 * pause, and when the caller's delay is updated. The pauses run on a ManualTimeSource that the
 * tests advance themselves, so none of them lasts in real time. A test first polls the io_context
 * until the coroutine waits on the clock, and only then moves the clock; run_sleep() does this for
 * the single-pause tests.
 */
#include <cerrno>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "koru_common/backoff.hpp"
#include "koru_common/time/clock.hpp"

using namespace koru_common;
using namespace std::chrono_literals;
using backoff::Delay;

// The next delay is twice the current one, capped at one second: 499 ms gives 998 ms, 500 ms and
// 700 ms give 1 s. A delay already above the cap comes down to it, so 5 s gives 1 s.
TEST(Backoff, DelayDoublesUpToOneSecond) {
  struct Case {
    Delay before;
    Delay after;
  } cases[] = {
      {10ms, 20ms}, {20ms, 40ms}, {40ms, 80ms}, {80ms, 160ms},  {160ms, 320ms}, {320ms, 640ms}, {640ms, 1s},
      {1s, 1s},     {700ms, 1s},  {500ms, 1s},  {499ms, 998ms}, {1ns, 2ns},     {5s, 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff::next_delay(c.before), c.after) << c.before.count() << "ns";

  // Eight failures from the start wait 10, 20, ..., 640, 1000 ms and stay at 1 s.
  Delay d = backoff::kInitialDelay;
  std::vector<Delay> waits;
  // Nine rounds, so that the 1000 ms wait shows up twice and proves that the delay stays at the
  // cap.
  for (int i = 0; i < 9; ++i) {
    waits.push_back(d);
    d = backoff::next_delay(d);
  }
  EXPECT_EQ(waits, (std::vector<Delay>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}));
}

// Errors tied to one connection or peer are connection-level and need no pause. Resource shortage
// such as EMFILE or out of memory is not, since retrying at once would only fail again.
// Neighbouring numbers differ, 10052 yes and 10053 no, so the codes can't be treated as a range.
TEST(Backoff, ConnectionLevelErrors) {
  struct Case {
    IoError err;
    bool connection_level;
  } cases[] = {
      {IoError::from_kind(IoErrorKind::ConnectionRefused), true},
      {IoError::from_kind(IoErrorKind::ConnectionReset), true},
      {IoError::from_kind(IoErrorKind::HostUnreachable), true},
      {IoError::from_kind(IoErrorKind::NetworkUnreachable), true},
      {IoError::from_kind(IoErrorKind::ConnectionAborted), true},
      {IoError::from_kind(IoErrorKind::Interrupted), true},
      {IoError::from_os(ECONNRESET), true},
      {IoError::from_os(10040), true},  // the Windows codes, tested by number
      {IoError::from_os(10052), true},
      {IoError::from_os(10064), true},
      {IoError::from_os(EMSGSIZE), true},
      {IoError::from_os(ENETRESET), true},
      {IoError::from_os(EHOSTDOWN), true},
      {IoError::from_kind(IoErrorKind::WouldBlock), false},
      {IoError::from_kind(IoErrorKind::OutOfMemory), false},
      {IoError::from_os(EMFILE), false},
      {IoError::from_os(10053), false},
      {IoError(IoErrorKind::Other, "10052"), false},  // a message is no OS code
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff::is_connection_level(c.err), c.connection_level) << c.err.message();
}

namespace {

struct Outcome {
  bool done = false;
  bool done_early = false;  // ended before the clock reached the delay
  // What sleep_after_error returned: whether it waited at all.
  bool paused = false;
  std::chrono::steady_clock::duration took{};  // on the manual clock
};

// One pause on a manual clock, moved a tick short of the delay and then to
// it once the pause waits on it.
Outcome run_sleep(Delay& delay, const IoError& err) {
  asio::io_context io;
  time::ManualTimeSource clock;
  // Copied first, because sleep_after_error changes the caller's delay through the reference.
  const Delay wait = delay;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto start = clock.now();
        out.paused = co_await backoff::sleep_after_error(delay, err, clock);
        out.took = clock.now() - start;
        out.done = true;
      },
      asio::detached);
  // Runs the coroutine until it either ends or waits on the clock. Advancing before this would
  // move the start time as well.
  io.poll();
  // Nothing waits on the clock, so the call returned without a pause and there is no time to
  // advance.
  if (clock.waiting() == 0) {
    io.run_for(5s);
    return out;
  }
  clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait) - 1ns);
  io.poll();
  // Read one nanosecond short of the delay: with 30 ms the clock stands at 29.999999 ms and the
  // pause must still hold.
  out.done_early = out.done;
  clock.advance(1ns);
  io.run_for(5s);
  return out;
}

}  // namespace

TEST(Backoff, ConnectionLevelErrorReturnsAtOnceAndKeepsDelay) {
  for (const IoError& err : {IoError::from_kind(IoErrorKind::ConnectionReset), IoError::from_os(10052)}) {
    Delay delay = 3s;  // would be noticed if it were waited
    const Outcome out = run_sleep(delay, err);
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.paused);
    EXPECT_EQ(delay, 3s);
    // The manual clock is not advanced on this path, so a skipped pause takes no time on it.
    EXPECT_LT(out.took, 1s);
  }
}

TEST(Backoff, OtherErrorsWaitThenDouble) {
  for (const IoError& err :
       {IoError::from_kind(IoErrorKind::WouldBlock), IoError::from_kind(IoErrorKind::OutOfMemory)}) {
    Delay delay = 30ms;
    const Outcome out = run_sleep(delay, err);
    ASSERT_TRUE(out.done);
    EXPECT_FALSE(out.done_early);
    EXPECT_TRUE(out.paused);
    EXPECT_GE(out.took, 30ms);
    // The wait uses the old delay of 30 ms; the doubled 60 ms is for the next failure.
    EXPECT_EQ(delay, 60ms);
  }
}

TEST(Backoff, DroppedWaitLeavesDelay) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  time::ManualTimeSource clock;
  Delay delay = 10s;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const IoError err = IoError::from_kind(IoErrorKind::Other);
        // The || operator cancels the loser: the 20 ms sleep ends first and drops the 10 s pause
        // midway.
        co_await (backoff::sleep_after_error(delay, err, clock) || time::sleep_until(clock, clock.now() + 20ms));
        done = true;
      },
      asio::detached);
  io.poll();
  clock.advance(20ms);
  io.run_for(5s);
  ASSERT_TRUE(done);
  // The delay is updated only after a completed wait. An update on cancellation would show here as
  // 1 s, the capped successor of 10 s.
  EXPECT_EQ(delay, 10s);
}
