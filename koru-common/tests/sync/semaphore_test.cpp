// Semaphore: how one acquire ends (permits free, handed over by a release,
// the semaphore closed, the wait cancelled, and what close does to a waiter
// already handed its permits), waiters served in the order they came and
// several at once, a waiter that leaves (cancelled, or its task dropped)
// taking nothing with it, waiting for every permit to come back, and a
// release from another thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "koru_common/sync/semaphore.hpp"
#include "koru_test/settle.hpp"

using koru_common::sync::Semaphore;
using koru_common::sync::SemaphoreHold;
using koru_test::settle;

namespace {

asio::awaitable<void> take(Semaphore& s, std::size_t n, int id, std::vector<int>& order, std::optional<bool>& got) {
  got = co_await s.acquire(n);
  if (*got) order.push_back(id);
}

}  // namespace

TEST(Semaphore, AnAcquireEndsAsTheFreePermitsAReleaseACloseOrACancelDecide) {
  enum class Op { Acquire, Release, Close, Cancel, Settle };
  struct Step {
    Op op;
    std::size_t n = 0;
  };
  struct Case {
    const char* what;
    Semaphore::OnClose on_close;
    std::size_t permits;
    std::vector<Step> steps;
    std::optional<bool> got;  // none: still waiting
    std::size_t available;
  };
  using enum Op;
  constexpr auto keep = Semaphore::OnClose::KeepGranted;
  constexpr auto refuse = Semaphore::OnClose::RefuseGranted;
  const Case cases[] = {
      {"enough free: taken at once", keep, 4, {{Acquire, 3}}, true, 1},
      {"closed before: refused though free", keep, 4, {{Close}, {Acquire, 1}}, false, 4},
      {"a release hands them over", keep, 1, {{Acquire, 2}, {Settle}, {Release, 1}}, true, 0},
      {"no part is handed over", keep, 0, {{Acquire, 3}, {Settle}, {Release, 2}}, std::nullopt, 2},
      {"closed while waiting", keep, 0, {{Acquire, 1}, {Settle}, {Close}}, false, 0},
      {"cancelled while waiting holds nothing", keep, 0,
       {{Acquire, 2}, {Settle}, {Cancel}, {Settle}, {Release, 2}}, false, 2},
      {"handed over, then cancelled: kept", keep, 0, {{Acquire, 1}, {Settle}, {Release, 1}, {Cancel}}, true, 0},
      {"handed over, then closed: kept", keep, 0, {{Acquire, 1}, {Settle}, {Release, 1}, {Close}}, true, 0},
      {"handed over, then closed: refused and given back", refuse, 0,
       {{Acquire, 1}, {Settle}, {Release, 1}, {Close}}, false, 1},
      {"refused close leaves a free acquire refused too", refuse, 2, {{Close}, {Acquire, 1}}, false, 2},
      {"released after the close: counted, handed to nobody", keep, 0,
       {{Acquire, 1}, {Settle}, {Close}, {Release, 1}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Semaphore s(c.permits, c.on_close);  // outlives the waits the context drops
    asio::io_context io;
    std::vector<int> order;
    std::optional<bool> got;
    asio::cancellation_signal cancel;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Acquire:
          asio::co_spawn(io, take(s, step.n, 0, order, got), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
          break;
        case Release:
          s.release(step.n);
          break;
        case Close:
          s.close();
          break;
        case Cancel:
          cancel.emit(asio::cancellation_type::all);
          break;
        case Settle:
          settle(io);
          break;
      }
    }
    settle(io);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(s.available(), c.available);
    // Nothing that ended still waits, so the context runs dry.
    if (c.got) {
      io.restart();
      io.run();
    }
  }
}

TEST(Semaphore, WaitersAreServedInTheOrderTheyCameAndOneReleaseMayServeSeveral) {
  Semaphore s(0);
  asio::io_context io;
  std::vector<int> order;
  std::optional<bool> got[3];
  const std::size_t asks[3] = {2, 1, 1};
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, take(s, asks[i], i, order, got[i]), asio::detached);
  settle(io);
  // One free permit would do for the second, or for a newcomer, but the
  // first came before them.
  s.release(1);
  std::optional<bool> newcomer;
  asio::co_spawn(io, take(s, 1, 3, order, newcomer), asio::detached);
  settle(io);
  EXPECT_TRUE(order.empty());
  s.release(1);
  settle(io);
  EXPECT_EQ(order, std::vector<int>{0});
  s.release(2);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(newcomer.has_value());
  s.release(1);
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(s.available(), 0u);
  // A newcomer waits behind nobody once the queue is empty.
  s.release(1);
  std::optional<bool> late;
  asio::co_spawn(io, take(s, 1, 4, order, late), asio::detached);
  settle(io);
  EXPECT_EQ(late, true);
}

TEST(Semaphore, AWaiterThatLeavesTakesNothingAndLetsThoseBehindIt) {
  {
    // Cancelled at the front: those behind it that fit are served at once.
    Semaphore s(0);
    asio::io_context io;
    std::vector<int> order;
    std::optional<bool> big, small;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, take(s, 3, 0, order, big), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(io, take(s, 1, 1, order, small), asio::detached);
    settle(io);
    s.release(1);
    settle(io);
    EXPECT_FALSE(small.has_value());
    cancel.emit(asio::cancellation_type::all);
    settle(io);
    EXPECT_EQ(big, false);
    EXPECT_EQ(small, true);
    EXPECT_EQ(s.available(), 0u);
  }
  {
    // Handed its permits but dropped with its task before it went on with
    // them, or dropped while queued: everything comes back.
    Semaphore s(0);
    std::vector<int> order;
    std::optional<bool> handed, queued;
    {
      asio::io_context io;
      asio::co_spawn(io, take(s, 2, 0, order, handed), asio::detached);
      asio::co_spawn(io, take(s, 5, 1, order, queued), asio::detached);
      settle(io);
      s.release(2);  // to the first, which never runs again
    }
    EXPECT_FALSE(handed.has_value());
    EXPECT_FALSE(queued.has_value());
    EXPECT_EQ(s.available(), 2u);
    asio::io_context io;
    std::optional<bool> next;
    asio::co_spawn(io, take(s, 2, 2, order, next), asio::detached);
    settle(io);
    EXPECT_EQ(next, true);  // nobody left in the queue ahead of it
  }
}

TEST(Semaphore, WaitAllEndsWhenEveryPermitIsBackOrAtTheClose) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closed" : "given back");
    auto s = std::make_shared<Semaphore>(4);
    asio::io_context io;
    std::vector<int> order;
    std::optional<bool> three;
    asio::co_spawn(io, take(*s, 3, 0, order, three), asio::detached);
    settle(io);
    ASSERT_EQ(three, true);
    SemaphoreHold hold(s, 3);
    std::optional<bool> all;
    auto drain = [&]() -> asio::awaitable<void> { all = co_await s->wait_all(); };
    asio::co_spawn(io, drain(), asio::detached);
    settle(io);
    EXPECT_FALSE(all.has_value());
    if (closing) {
      s->close();
    } else {
      SemaphoreHold moved = std::move(hold);  // a moved hold gives back once
      hold.reset();
      EXPECT_EQ(s->available(), 1u);
    }
    settle(io);
    EXPECT_EQ(all, !closing);
    hold.reset();
    EXPECT_EQ(s->available(), 4u);
  }
}

TEST(Semaphore, AReleaseFromAnotherThreadWakesTheWaiter) {
  Semaphore s(0);
  asio::io_context io;
  std::vector<int> order;
  std::optional<bool> got;
  asio::co_spawn(io, take(s, 3, 0, order, got), asio::detached);
  settle(io);
  std::thread releaser([&s] {
    for (int i = 0; i < 3; ++i) s.release(1);
  });
  io.restart();
  io.run();  // ends once the waiter has its permits
  releaser.join();
  EXPECT_EQ(got, true);
  EXPECT_EQ(s.available(), 0u);
}
