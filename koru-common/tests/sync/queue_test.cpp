// BoundedQueue's pop that tells its ends apart: an item, the end of a
// closed queue (after what was queued before the close), a cancelled wait;
// and a cancel that meets an arriving item takes nothing from the queue.

#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "koru_common/sync/queue.hpp"
#include "koru_test/settle.hpp"

using koru_common::sync::make_queue;
using koru_common::sync::Popped;
using koru_common::sync::QueueOffer;
using koru_common::sync::QueueReceiver;
using koru_test::settle;

namespace {

asio::awaitable<void> pop_into(QueueReceiver<int>& rx, std::optional<Popped<int>>& out) {
  out = co_await rx.pop_or_cancel();
}

}  // namespace

TEST(BoundedQueue, PopOrCancelTellsAnItemTheEndAndACancelApart) {
  enum class End { Pushed, SenderGone, Cancelled };
  struct Case {
    const char* what;
    End end;
    std::optional<int> item;
    bool cancelled;
  };
  const Case cases[] = {
      {"an item arrives", End::Pushed, 7, false},
      {"the last sender goes", End::SenderGone, std::nullopt, false},
      {"the wait is cancelled", End::Cancelled, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(4);
    std::optional<Popped<int>> got;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, pop_into(rx, got), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    ASSERT_FALSE(got.has_value());
    if (c.end == End::Pushed) {
      EXPECT_EQ(tx.try_push(7), QueueOffer::Queued);
    } else if (c.end == End::SenderGone) {
      auto gone = std::move(tx);
    } else {
      cancel.emit(asio::cancellation_type::all);
    }
    settle(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->item, c.item);
    EXPECT_EQ(got->cancelled, c.cancelled);
  }
}

TEST(BoundedQueue, ItemsQueuedBeforeTheCloseComeBeforeTheEnd) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  EXPECT_EQ(tx.try_push(1), QueueOffer::Queued);
  EXPECT_EQ(tx.try_push(2), QueueOffer::Queued);
  { auto gone = std::move(tx); }
  for (std::optional<int> want : {std::optional<int>(1), std::optional<int>(2), std::optional<int>()}) {
    std::optional<Popped<int>> got;
    asio::co_spawn(io, pop_into(rx, got), asio::detached);
    settle(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->item, want);
    EXPECT_FALSE(got->cancelled);
  }
}

TEST(BoundedQueue, ACancelMeetingAnArrivingItemLeavesItForTheNextPop) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>(4);
  std::optional<Popped<int>> got;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, pop_into(rx, got), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(io);
  // Both before the waiter runs again: the caller gave up, so the item must
  // not go to a pop whose result nobody reads.
  EXPECT_EQ(tx.try_push(5), QueueOffer::Queued);
  cancel.emit(asio::cancellation_type::all);
  settle(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->cancelled);
  EXPECT_FALSE(got->item.has_value());
  EXPECT_EQ(rx.try_pop(), 5);
}
