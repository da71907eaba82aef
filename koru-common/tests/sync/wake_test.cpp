// Notify: a raise is kept for the next wait and raising twice wakes once;
// take() tells a taken raise from a cancel or a close; a raise from another
// thread ends a wait in progress; a wait until a moment past ends at once.

#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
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
    if (c.end == End::RaisedWhileWaiting) {
      EXPECT_TRUE(n.notify());
    } else if (c.end == End::Cancelled) {
      cancel.emit(asio::cancellation_type::all);
    } else if (c.end == End::Closed) {
      n.close();
    }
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
