#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "koru_common/sync/lock.hpp"
#include "koru_test/settle.hpp"

using koru_common::sync::AsyncLock;
using koru_common::sync::AsyncLockGuard;
using koru_test::settle;

namespace {

// Takes the lock, notes its turn in `order` and keeps the lock until the
// test lets it go (`held` tells whether it was taken).
asio::awaitable<void> take(AsyncLock& lock, int id, std::vector<int>& order, std::optional<bool>& held) {
  held = co_await lock.lock();
  if (*held) order.push_back(id);
}

}  // namespace

TEST(AsyncLock, WaitersTakeTheLockInTurnAndTheGuardLetsItGo) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<int> order;
  std::optional<bool> held[3];
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, take(lock, i, order, held[i]), asio::detached);
  settle(io);
  // The first holds it; the others wait in the order they came.
  ASSERT_EQ(order, std::vector<int>{0});
  EXPECT_FALSE(held[1].has_value());
  EXPECT_FALSE(held[2].has_value());
  lock.unlock();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  { AsyncLockGuard guard(lock); }
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // The last one lets it go: the lock is free again and taken at once.
  lock.unlock();
  std::optional<bool> again;
  asio::co_spawn(io, take(lock, 3, order, again), asio::detached);
  settle(io);
  EXPECT_EQ(again, true);
}

TEST(AsyncLock, ACancelledWaiterLeavesWithoutTheLockAndTheNextOneTakesIt) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<int> order;
  std::optional<bool> first, cancelled, next;
  asio::co_spawn(io, take(lock, 0, order, first), asio::detached);
  asio::cancellation_signal cancel;
  asio::co_spawn(io, take(lock, 1, order, cancelled),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, take(lock, 2, order, next), asio::detached);
  settle(io);
  ASSERT_EQ(first, true);
  cancel.emit(asio::cancellation_type::all);
  settle(io);
  EXPECT_EQ(cancelled, false);
  EXPECT_FALSE(next.has_value());
  // The cancelled one is out of the queue: the lock goes to the next waiter.
  lock.unlock();
  settle(io);
  EXPECT_EQ(next, true);
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

TEST(AsyncLock, HandsTheLockToAWaiterOfAnotherContext) {
  asio::io_context one, two;
  AsyncLock lock;
  std::vector<int> order;
  std::optional<bool> here, there;
  asio::co_spawn(one, take(lock, 0, order, here), asio::detached);
  settle(one);
  asio::co_spawn(two, take(lock, 1, order, there), asio::detached);
  settle(two);
  EXPECT_FALSE(there.has_value());
  lock.unlock();
  settle(two);
  EXPECT_EQ(there, true);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(AsyncLock, AnUncancelledWaitGoesOnWaitingWhenCancelledAndTakesTheLockInTurn) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<int> order;
  std::optional<bool> first;
  asio::co_spawn(io, take(lock, 0, order, first), asio::detached);
  bool took = false;
  auto whole = [&]() -> asio::awaitable<void> {
    co_await lock.lock_uncancelled();
    took = true;
    order.push_back(1);
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, whole(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  cancel.emit(asio::cancellation_type::all);
  settle(io);
  // Still queued behind the holder: not woken by the cancellation.
  EXPECT_FALSE(took);
  lock.unlock();
  settle(io);
  EXPECT_TRUE(took);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  // It holds the lock now: a plain waiter waits for it.
  std::optional<bool> next;
  asio::co_spawn(io, take(lock, 2, order, next), asio::detached);
  settle(io);
  EXPECT_FALSE(next.has_value());
  lock.unlock();
  settle(io);
  EXPECT_EQ(next, true);
}
