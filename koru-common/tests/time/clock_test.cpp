#include <chrono>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "koru_common/sync/wake.hpp"
#include "koru_common/time/clock.hpp"

using koru_common::sync::Notify;
using koru_common::time::Clock;
using koru_common::time::deadline_after;
using koru_common::time::kFarAhead;
using koru_common::time::ManualTimeSource;
using namespace std::chrono_literals;

namespace {

void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) io.restart();
}

}  // namespace

TEST(DeadlineAfter, AddsWhatFitsAndPutsTheRestFarAhead) {
  const Clock::time_point now = Clock::time_point{} + 1h;
  const Clock::duration room = Clock::time_point::max() - now;
  EXPECT_EQ(deadline_after(now, 5s), now + 5s);
  EXPECT_EQ(deadline_after(now, -5s), now - 5s);
  EXPECT_EQ(deadline_after(now, Clock::duration::zero()), now);
  // Up to the clock's last moment the sum stands; one tick more does not fit.
  EXPECT_EQ(deadline_after(now, room), Clock::time_point::max());
  EXPECT_EQ(deadline_after(now, room + 1ns), now + kFarAhead);
  // Coarse durations too large for nanoseconds neither overflow nor wrap.
  EXPECT_EQ(deadline_after(now, std::chrono::milliseconds::max()), now + kFarAhead);
  EXPECT_EQ(deadline_after(now, std::chrono::hours::max()), now + kFarAhead);
  EXPECT_EQ(deadline_after(now, std::chrono::nanoseconds::max()), now + kFarAhead);
}

TEST(ManualTimeSource, AdvanceWakesTheWaitsWhoseMomentCame) {
  asio::io_context io;
  ManualTimeSource clock;
  const Clock::time_point start = clock.now();
  Notify soon_wake, late_wake;
  std::optional<Clock::time_point> soon, late;
  auto wait = [&](Clock::time_point at, Notify& wake, std::optional<Clock::time_point>& ended) {
    asio::co_spawn(
        io,
        [&, at]() -> asio::awaitable<void> {
          co_await clock.wait_until(at, wake);
          ended = clock.now();
        },
        asio::detached);
  };
  wait(start + 10s, soon_wake, soon);
  wait(start + 30s, late_wake, late);
  settle(io);
  EXPECT_EQ(clock.waiting(), 2u);
  // Counted by their moments: the soon one alone up to 30 s.
  EXPECT_EQ(clock.waiting(start + 10s), 1u);
  EXPECT_EQ(clock.waiting(start + 29s), 1u);
  EXPECT_EQ(clock.waiting(start + 30s), 2u);
  clock.advance(9s);
  settle(io);
  EXPECT_FALSE(soon.has_value());
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(soon, start + 10s);
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(clock.waiting(), 1u);
  // A moment already past ends the wait at once, with nothing registered.
  std::optional<Clock::time_point> past;
  Notify past_wake;
  wait(start, past_wake, past);
  settle(io);
  EXPECT_EQ(past, start + 10s);
  EXPECT_EQ(clock.waiting(), 1u);
  // Raising the wake-up ends the wait before its moment.
  late_wake.notify();
  settle(io);
  EXPECT_EQ(late, start + 10s);
  EXPECT_EQ(clock.waiting(), 0u);
}

// A pause ends when the source reaches its moment and not before, or at once
// when its waiter is cancelled, leaving no wait behind.
TEST(SleepUntil, EndsAtItsMomentOrWhenCancelled) {
  asio::io_context io;
  ManualTimeSource clock;
  const Clock::time_point start = clock.now();
  std::optional<Clock::time_point> paused, cancelled;
  asio::cancellation_signal cancel;
  auto pause = [&](Clock::time_point at, std::optional<Clock::time_point>& ended) -> asio::awaitable<void> {
    co_await koru_common::time::sleep_until(clock, at);
    ended = clock.now();
  };
  asio::co_spawn(io, pause(start + 10s, paused), asio::detached);
  asio::co_spawn(io, pause(start + 1h, cancelled), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  EXPECT_EQ(clock.waiting(), 2u);
  clock.advance(9s);
  settle(io);
  EXPECT_FALSE(paused.has_value());
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(paused, start + 10s);
  cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_EQ(cancelled, start + 10s);
  EXPECT_EQ(clock.waiting(), 0u);
}

// A wait that a cancel, a raise or its moment ended leaves the count at
// once, before its task resumes: whoever waits for the next wait to be
// counted and then moves the clock never moves it under one still ending,
// ahead of the next wait's start.
TEST(ManualTimeSource, AWaitLeavesTheCountAsItEndsBeforeItsTaskResumes) {
  enum class End { Cancelled, Raised, MomentCame };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"cancelled", End::Cancelled},
      {"its wake-up raised", End::Raised},
      {"its moment came", End::MomentCame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    ManualTimeSource clock;
    const Clock::time_point start = clock.now();
    Notify wake, next_wake;
    asio::cancellation_signal cancel;
    std::optional<Clock::time_point> first_ended, next_ended;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The first wait runs as a task of its own, so that a cancel ends
          // it alone; the next one's moment is taken once it ended.
          co_await asio::co_spawn(io, clock.wait_until(start + 1h, wake),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
          first_ended = clock.now();
          co_await clock.wait_until(clock.now() + 100ms, next_wake);
          next_ended = clock.now();
        },
        asio::detached);
    settle(io);
    ASSERT_EQ(clock.waiting(), 1u);
    if (c.end == End::Cancelled) {
      cancel.emit(asio::cancellation_type::terminal);
    } else if (c.end == End::Raised) {
      wake.notify();
    } else {
      clock.advance(1h);
    }
    EXPECT_EQ(clock.waiting(), 0u) << "counted while it ends";
    EXPECT_FALSE(first_ended.has_value());
    settle(io);
    ASSERT_TRUE(first_ended.has_value());
    EXPECT_EQ(clock.waiting(), 1u) << "the next wait";
    clock.advance(100ms);
    settle(io);
    EXPECT_EQ(next_ended, *first_ended + 100ms);
    EXPECT_EQ(clock.waiting(), 0u);
  }
}

// The date and time start where the test puts them and move with the clock;
// the system's source reads the system clock.
TEST(ManualTimeSource, WallTimeMovesWithTheClock) {
  const auto start = std::chrono::sys_days{std::chrono::year{2027} / 1 / 1} + 90min;
  ManualTimeSource clock(start);
  EXPECT_EQ(clock.wall_now(), start);
  clock.advance(36h + 250ms);
  EXPECT_EQ(clock.wall_now(), start + 36h + 250ms);
  EXPECT_EQ(ManualTimeSource{}.wall_now().time_since_epoch().count(), 0);

  const auto before = std::chrono::system_clock::now();
  const auto read = koru_common::time::steady_time_source()->wall_now();
  EXPECT_LE(before, read);
  EXPECT_LE(read, std::chrono::system_clock::now());
}
