// Notify: a raise is kept for the next wait and raising twice wakes once;
// take() tells a taken raise from a cancel or a close; a raise from another
// thread ends a wait in progress; a wait until a moment past ends at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "koru_common/sync/wake.hpp"
#include "koru_test/settle.hpp"

using koru_common::sync::Notify;
using koru_test::settle;

namespace {

asio::awaitable<void> take_into(Notify& n, std::optional<bool>& out) { out = co_await n.take(); }

}  // namespace

TEST(Notify, TakeTellsARaiseFromACancelAndAClose) {
  enum class End { RaisedBefore, RaisedWhileWaiting, Cancelled, Closed };
  struct Case {
    const char* what;
    End end;
    bool took;
  };
  const Case cases[] = {
      {"raised before the wait: kept", End::RaisedBefore, true},
      {"raised while waiting", End::RaisedWhileWaiting, true},
      {"cancelled", End::Cancelled, false},
      {"closed", End::Closed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Notify n;
    if (c.end == End::RaisedBefore) {
      EXPECT_TRUE(n.notify());
      EXPECT_TRUE(n.notify());  // twice wakes once
    }
    std::optional<bool> took;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, take_into(n, took), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    // A kept raise ends the wait as it starts; any other waits on.
    EXPECT_EQ(n.has_waiter(), c.end != End::RaisedBefore);
    if (c.end == End::RaisedWhileWaiting) {
      EXPECT_TRUE(n.notify());
    } else if (c.end == End::Cancelled) {
      cancel.emit(asio::cancellation_type::all);
    } else if (c.end == End::Closed) {
      n.close();
    }
    // Ended at once, though its waiter resumes only once the context runs.
    EXPECT_FALSE(n.has_waiter());
    settle(io);
    EXPECT_EQ(took, c.took);
    // The raise was taken: the next wait waits again (a closed one never does).
    std::optional<bool> again;
    asio::co_spawn(io, take_into(n, again), asio::detached);
    settle(io);
    if (c.end == End::Closed) {
      EXPECT_EQ(again, false);
    } else {
      EXPECT_FALSE(again.has_value());
      n.notify();
      settle(io);
      EXPECT_EQ(again, true);
    }
  }
}

// wait() and wait_until() take the raise that ends them, whether it was
// kept from before or came while they waited, and a raise that comes after
// the wait ended but before its waiter resumed too (the waiter looks at what
// it waits for as it resumes): the next wait waits.
TEST(Notify, AWaitTakesTheRaiseThatEndsItAndOnesBeforeItsWaiterResumes) {
  enum class End { RaisedBefore, RaisedWhileWaiting, RaisedAgainBeforeResuming };
  struct Case {
    const char* what;
    End end;
    bool timed;
  };
  const Case cases[] = {
      {"wait, raised before: kept", End::RaisedBefore, false},
      {"wait, raised while waiting", End::RaisedWhileWaiting, false},
      {"wait, raised again before it resumed", End::RaisedAgainBeforeResuming, false},
      {"wait_until, raised before: kept", End::RaisedBefore, true},
      {"wait_until, raised while waiting", End::RaisedWhileWaiting, true},
      {"wait_until, raised again before it resumed", End::RaisedAgainBeforeResuming, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Notify n;
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        if (c.timed) {
          co_await n.wait_until(far);
        } else {
          co_await n.wait();
        }
        ++woken;
      }
    };
    if (c.end == End::RaisedBefore) {
      EXPECT_TRUE(n.notify());
    }
    asio::co_spawn(io, waiter(), asio::detached);
    settle(io);
    if (c.end != End::RaisedBefore) {
      EXPECT_EQ(woken, 0);
      EXPECT_TRUE(n.has_waiter());
      EXPECT_TRUE(n.notify());
      EXPECT_FALSE(n.has_waiter());  // ended at once, its waiter not resumed yet
      if (c.end == End::RaisedAgainBeforeResuming) {
        EXPECT_TRUE(n.notify());
      }
    }
    settle(io);
    // The first wait ended and took every raise so far: the second waits.
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(n.has_waiter());
    EXPECT_TRUE(n.notify());
    settle(io);
    EXPECT_EQ(woken, 2);
  }
}

TEST(Notify, ARaiseFromAnotherThreadEndsAWaitInProgress) {
  asio::io_context io;
  Notify n;
  bool woken = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.wait();
    woken = true;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  settle(io);
  ASSERT_FALSE(woken);
  std::thread raiser([&] { n.notify(); });
  raiser.join();
  io.restart();
  io.run();
  EXPECT_TRUE(woken);
}

TEST(Notify, AWaitUntilAMomentPastEndsAtOnceWithoutARaise) {
  asio::io_context io;
  Notify n;
  bool ended = false;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.wait_until(std::chrono::steady_clock::time_point{});
    ended = true;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  // Nothing was raised: a later raise is kept for the next wait.
  EXPECT_TRUE(n.notify());
}

namespace {

// Set when the coroutine frame holding it goes, resumed or not.
struct FrameGone {
  bool& gone;
  ~FrameGone() { gone = true; }
};

}  // namespace

TEST(Notify, AWaitPendingWhenItsContextGoesIsDestroyedUnrun) {
  enum class Kind { Wait, Take, WaitUntil };
  struct Case {
    const char* what;
    Kind kind;
    bool notify_first;  // the wake-up outlives the context, or goes before it
    bool raised;        // raised just before the context goes, which never runs the wait again
  };
  const Case cases[] = {
      {"wait, context goes first", Kind::Wait, true, false},
      {"take, context goes first", Kind::Take, true, false},
      {"wait until a far moment, context goes first", Kind::WaitUntil, true, false},
      {"wait, raised, context goes first", Kind::Wait, true, true},
      {"wait until a far moment, raised, context goes first", Kind::WaitUntil, true, true},
      {"wait, wake-up goes first", Kind::Wait, false, false},
      {"wait until a far moment, wake-up goes first", Kind::WaitUntil, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool resumed = false;
    bool gone = false;
    auto wait = [&c](Notify& n) -> asio::awaitable<void> {
      if (c.kind == Kind::Wait) co_await n.wait();
      if (c.kind == Kind::Take) (void)co_await n.take();
      if (c.kind == Kind::WaitUntil) co_await n.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    };
    auto waiter = [&wait, &resumed, &gone](Notify& n) -> asio::awaitable<void> {
      const FrameGone guard{gone};
      // The cancellation signal lives in the frame that the wait holds, as
      // in an awaitable operator: its handler holds the wait in turn.
      asio::cancellation_signal cancel;
      co_await asio::co_spawn(co_await asio::this_coro::executor, wait(n),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
      resumed = true;
    };
    std::optional<Notify> early;
    if (c.notify_first) early.emplace();
    {
      asio::io_context io;
      std::optional<Notify> late;
      Notify& n = c.notify_first ? *early : late.emplace();
      asio::co_spawn(io, waiter(n), asio::detached);
      settle(io);
      ASSERT_FALSE(gone);
      if (c.raised) {
        EXPECT_TRUE(n.notify());
      }
      if (!c.notify_first) {
        // Destroying the wake-up ends the wait, which the context runs no more.
        late.reset();
        EXPECT_FALSE(resumed);
      }
    }
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(gone);
    // Nothing waits on a live context any more: a raise reports it and
    // touches nothing.
    if (early) {
      EXPECT_FALSE(early->notify());
    }
  }
}

TEST(Notify, DestroyingItWithAWaitPendingEndsTheWait) {
  asio::io_context io;
  auto n = std::make_unique<Notify>();
  std::optional<bool> took;
  asio::co_spawn(io, take_into(*n, took), asio::detached);
  settle(io);
  ASSERT_FALSE(took.has_value());
  n.reset();
  settle(io);
  EXPECT_EQ(took, false);
}

TEST(Notify, ACancelFromAnotherThreadEndsTheWaitUnraised) {
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "wait until a far moment" : "take");
    asio::io_context io;
    Notify n;
    std::optional<bool> took;
    asio::cancellation_signal cancel;
    auto waiter = [&]() -> asio::awaitable<void> {
      if (timed) {
        co_await n.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        took = false;
      } else {
        took = co_await n.take();
      }
    };
    asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    ASSERT_FALSE(took.has_value());
    // run() returns once the wait ended: until then the wait keeps it going.
    std::thread runner([&] {
      io.restart();
      io.run();
    });
    std::thread canceller([&] { cancel.emit(asio::cancellation_type::terminal); });
    canceller.join();
    runner.join();
    EXPECT_EQ(took, false);
    // Nothing was raised: the next wait waits.
    std::optional<bool> again;
    asio::co_spawn(io, take_into(n, again), asio::detached);
    settle(io);
    EXPECT_FALSE(again.has_value());
    n.notify();
    settle(io);
    EXPECT_EQ(again, true);
  }
}

TEST(Notify, ARaiseRacingACancelEndsTheWaitOnceAndIsNeitherLostNorDoubled) {
  // The raise comes from another thread, the cancel on the waiter's (a
  // cancellation signal is emitted where its waiter runs).
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "wait until a far moment" : "take");
    for (int round = 0; round < 300; ++round) {
      asio::io_context io;
      Notify n;
      int resumed = 0;
      std::optional<bool> took;
      asio::cancellation_signal cancel;
      auto waiter = [&]() -> asio::awaitable<void> {
        if (timed) {
          co_await n.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
        } else {
          took = co_await n.take();
        }
        ++resumed;
      };
      asio::co_spawn(io, waiter(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      settle(io);
      std::atomic<bool> go{false};
      asio::post(io, [&] {
        go.store(true);
        cancel.emit(asio::cancellation_type::terminal);
      });
      std::thread raiser([&] {
        while (!go.load()) {
        }
        EXPECT_TRUE(n.notify());
      });
      io.restart();
      io.run();
      raiser.join();
      settle(io);
      ASSERT_EQ(resumed, 1);
      if (!timed) {
        // The raise is taken by the wait or kept for the next one.
        std::optional<bool> again;
        asio::co_spawn(io, take_into(n, again), asio::detached);
        settle(io);
        ASSERT_EQ(again.has_value(), !*took);
        n.close();
        settle(io);
      }
    }
  }
}

TEST(Notify, WaitsUntilMomentsEndEachAtItsOwnOnTheSteadyClock) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  Notify n;
  const Clock::time_point start = Clock::now();
  const Clock::time_point first = start + std::chrono::milliseconds(30);
  const Clock::time_point second = start + std::chrono::milliseconds(60);
  std::optional<Clock::time_point> first_ended;
  std::optional<Clock::time_point> second_ended;
  auto waiter = [&n](Clock::time_point at, std::optional<Clock::time_point>& ended) -> asio::awaitable<void> {
    co_await n.wait_until(at);
    ended = Clock::now();
  };
  // The later moment waits first: the earlier one must not move it.
  asio::co_spawn(io, waiter(second, second_ended), asio::detached);
  asio::co_spawn(io, waiter(first, first_ended), asio::detached);
  io.run();
  ASSERT_TRUE(first_ended && second_ended);
  EXPECT_GE(*first_ended, first);
  EXPECT_GE(*second_ended, second);
  EXPECT_LT(*first_ended, *second_ended);
  // Neither was raised: a raise now is kept.
  EXPECT_TRUE(n.notify());
  // A raise ends a wait until a moment before it.
  std::optional<Clock::time_point> raised_ended;
  const Clock::time_point far = Clock::now() + std::chrono::hours(1);
  asio::co_spawn(io, waiter(far, raised_ended), asio::detached);
  io.restart();
  io.run();
  ASSERT_TRUE(raised_ended);
  EXPECT_LT(*raised_ended, far);
}
