// BoundedQueue's pop that tells its ends apart: an item, the end of a
// closed queue (after what was queued before the close), a cancelled wait;
// and a cancel that meets an arriving item takes nothing from the queue.
// Queues with counted senders: when the reader sees the end, what wakes it,
// how the receiver's going differs from a close, reservations, batches, and
// waits that a cancel ends with nothing taken.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// ---- queues with counted senders

namespace {

using koru_common::sync::BoundedQueue;
using koru_common::sync::CountedSender;
using koru_common::sync::kUnbounded;
using koru_common::sync::make_counted_queue;
using koru_common::sync::Notify;
using koru_common::sync::OwningReceiver;
using koru_common::sync::PopState;

// An item that counts how many of its kind are alive.
struct Counted {
  explicit Counted(int v, int& live) : value(v), alive(&live) { ++*alive; }
  Counted(Counted&& other) noexcept : value(other.value), alive(std::exchange(other.alive, nullptr)) {}
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (alive) --*alive;
  }
  int value;
  int* alive;
};

}  // namespace

// The reader of a queue with counted senders sees the end only while no
// sender is counted and nothing is queued; the count may rise again, and
// items are taken whatever the count while the receiver lives.
TEST(BoundedQueue, CountedSendersEndTheReaderOnlyWhenNoneIsLeftAndNothingIsQueued) {
  enum class Step { AddSender, DropSender, Push, Pop };
  struct Row {
    const char* what;
    Step step;
    std::optional<QueueOffer> offer;  // for a push
    std::optional<PopState> popped;   // for a pop
    bool ready;
    bool finished;
  };
  const Row rows[] = {
      {"no sender yet: the end", Step::Pop, std::nullopt, PopState::Closed, true, true},
      {"a sender comes", Step::AddSender, std::nullopt, std::nullopt, false, false},
      {"nothing queued yet", Step::Pop, std::nullopt, PopState::Empty, false, false},
      {"a second sender", Step::AddSender, std::nullopt, std::nullopt, false, false},
      {"an item", Step::Push, QueueOffer::Queued, std::nullopt, true, false},
      {"one sender goes", Step::DropSender, std::nullopt, std::nullopt, true, false},
      {"the last sender goes, the item is still there", Step::DropSender, std::nullopt, std::nullopt, true, false},
      {"a push without a sender still goes in", Step::Push, QueueOffer::Queued, std::nullopt, true, false},
      {"the first item", Step::Pop, std::nullopt, PopState::Item, true, false},
      {"the second item", Step::Pop, std::nullopt, PopState::Item, true, true},
      {"then the end", Step::Pop, std::nullopt, PopState::Closed, true, true},
      {"a sender again: no end", Step::AddSender, std::nullopt, std::nullopt, false, false},
      {"and nothing queued", Step::Pop, std::nullopt, PopState::Empty, false, false},
  };
  auto queue = make_counted_queue<int>(kUnbounded, std::make_shared<Notify>());
  int next = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    switch (r.step) {
      case Step::AddSender:
        queue->add_sender();
        break;
      case Step::DropSender:
        queue->drop_sender();
        break;
      case Step::Push:
        EXPECT_EQ(queue->try_push(++next), *r.offer);
        break;
      case Step::Pop: {
        std::optional<int> item;
        EXPECT_EQ(queue->try_pop(item), *r.popped);
        EXPECT_EQ(item.has_value(), r.popped == PopState::Item);
        break;
      }
    }
    EXPECT_EQ(queue->ready(), r.ready);
    EXPECT_EQ(queue->finished(), r.finished);
  }
}

// What ends a waiting reader of a queue with counted senders, and what does
// not: a quiet push leaves it asleep until its wake-up is raised (once for a
// burst), a sender that is not the last leaves it waiting.
TEST(BoundedQueue, CountedQueueWakesItsReaderForAnItemOrTheLastSenderOnly) {
  enum class Event { Push, QuietPush, QuietPushThenRaise, DropOneOfTwo, DropTheLast };
  struct Case {
    const char* what;
    Event event;
    bool woken;
    std::optional<int> item;
  };
  const Case cases[] = {
      {"a push", Event::Push, true, 7},
      {"a quiet push", Event::QuietPush, false, std::nullopt},
      {"a quiet push, then the wake-up", Event::QuietPushThenRaise, true, 7},
      {"one of two senders goes", Event::DropOneOfTwo, false, std::nullopt},
      {"the last sender goes", Event::DropTheLast, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto queue = make_counted_queue<int>(kUnbounded, std::make_shared<Notify>());
    std::optional<CountedSender<int>> first(std::in_place, queue);
    std::optional<CountedSender<int>> second;
    if (c.event == Event::DropOneOfTwo) second.emplace(*first);
    std::optional<Popped<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await queue->pop_or_cancel(); }, asio::detached);
    settle(io);
    ASSERT_FALSE(got.has_value());
    switch (c.event) {
      case Event::Push:
        EXPECT_EQ((*first).try_push(7), QueueOffer::Queued);
        break;
      case Event::QuietPush:
        EXPECT_EQ((*first).try_push_quiet(7), QueueOffer::Queued);
        break;
      case Event::QuietPushThenRaise:
        EXPECT_EQ((*first).try_push_quiet(7), QueueOffer::Queued);
        queue->readable()->notify();
        break;
      case Event::DropOneOfTwo:
      case Event::DropTheLast:
        first.reset();
        break;
    }
    settle(io);
    EXPECT_EQ(got.has_value(), c.woken);
    if (got) {
      EXPECT_EQ(got->item, c.item);
    }
    // With every sender gone the wait still in progress ends too.
    first.reset();
    second.reset();
    settle(io);
    EXPECT_TRUE(got.has_value());
  }
}

// How each end treats what is queued: closing keeps it for the reader; the
// receiver's going destroys it at once and refuses every later push, a
// reserved slot's fill included; the last counted sender's going keeps it.
TEST(BoundedQueue, TheReceiverGoingDropsWhatIsQueuedWhereTheOtherEndsKeepIt) {
  enum class End { Close, ReceiverGone, LastSenderGone };
  struct Case {
    const char* what;
    End end;
    int alive_after;    // queued items still alive
    QueueOffer push;    // a later push
    bool fill_reserved; // a later fill of a slot reserved before
    int taken;          // items the reader still takes
  };
  const Case cases[] = {
      {"closed", End::Close, 2, QueueOffer::Closed, false, 2},
      {"the receiver goes", End::ReceiverGone, 0, QueueOffer::Closed, false, 0},
      {"the last sender goes", End::LastSenderGone, 2, QueueOffer::Queued, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int live = 0;
    auto queue = make_counted_queue<Counted>(4, std::make_shared<Notify>(), std::make_shared<Notify>());
    OwningReceiver<Counted> rx(queue);
    std::optional<CountedSender<Counted>> tx(std::in_place, queue);
    ASSERT_EQ(tx->try_push(Counted(1, live)), QueueOffer::Queued);
    ASSERT_EQ(tx->try_push(Counted(2, live)), QueueOffer::Queued);
    ASSERT_EQ(queue->try_reserve(), QueueOffer::Queued);
    switch (c.end) {
      case End::Close:
        queue->close();
        break;
      case End::ReceiverGone:
        rx.reset();
        break;
      case End::LastSenderGone:
        tx.reset();
        break;
    }
    EXPECT_EQ(live, c.alive_after);
    EXPECT_EQ(queue->try_push(Counted(3, live)), c.push);
    EXPECT_EQ(queue->push_reserved(Counted(4, live)), c.fill_reserved);
    int taken = 0;
    std::optional<Counted> item;
    while (queue->try_pop(item) == PopState::Item) {
      ++taken;
      item.reset();
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_TRUE(queue->finished());
  }
}

// Reserved slots count against the capacity until they are filled; a
// reserve that waits for room gets a slot when one frees up, the queue's
// close when the receiver goes, and nothing when it is cancelled.
TEST(BoundedQueue, ReserveWaitsForRoomAndReservedSlotsCountAgainstTheCapacity) {
  auto queue = make_counted_queue<int>(2, std::make_shared<Notify>(), std::make_shared<Notify>());
  EXPECT_EQ(queue->try_reserve(), QueueOffer::Queued);
  EXPECT_EQ(queue->try_push(1), QueueOffer::Queued);
  EXPECT_EQ(queue->try_push(2), QueueOffer::Full);
  EXPECT_EQ(queue->try_reserve(), QueueOffer::Full);
  EXPECT_TRUE(queue->push_reserved(3));
  EXPECT_EQ(queue->size(), 2u);
  EXPECT_EQ(queue->try_pop(), 1);
  EXPECT_EQ(queue->try_pop(), 3);

  enum class Then { Pop, ReceiverGone, Cancel };
  struct Case {
    const char* what;
    Then then;
    QueueOffer got;
    bool slot_left;  // try_reserve afterwards finds room
  };
  const Case cases[] = {
      {"a pop frees a slot", Then::Pop, QueueOffer::Queued, false},
      {"the receiver goes", Then::ReceiverGone, QueueOffer::Closed, false},
      {"the wait is cancelled as a pop frees a slot", Then::Cancel, QueueOffer::Full, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto q = make_counted_queue<int>(1, nullptr, std::make_shared<Notify>());
    OwningReceiver<int> rx(q);
    ASSERT_EQ(q->try_push(1), QueueOffer::Queued);
    std::optional<QueueOffer> got;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await q->reserve(); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    ASSERT_FALSE(got.has_value());
    if (c.then == Then::ReceiverGone) {
      rx.reset();
    } else {
      EXPECT_EQ(q->try_pop(), 1);
      if (c.then == Then::Cancel) cancel.emit(asio::cancellation_type::all);
    }
    settle(io);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(q->try_reserve() == QueueOffer::Queued, c.slot_left);
  }
}

// Several tasks may wait for room at once (a connection's streams sending to
// its driver): they sleep until room comes, rather than waking each other in
// turn, and each slot that frees up goes to one of them.
TEST(BoundedQueue, SeveralWaitersForRoomSleepUntilASlotFreesUpForEach) {
  asio::io_context io;
  auto q = make_counted_queue<int>(1, nullptr, std::make_shared<Notify>());
  OwningReceiver<int> rx(q);
  ASSERT_EQ(q->try_push(1), QueueOffer::Queued);
  std::vector<QueueOffer> got;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got.push_back(co_await q->reserve()); }, asio::detached);
  // Waiters that woke one another would keep the context busy for good.
  std::size_t ran = 0;
  while (ran < 1000 && io.poll_one() > 0) ++ran;
  EXPECT_LT(ran, 1000u);
  EXPECT_TRUE(got.empty());

  EXPECT_EQ(q->try_pop(), 1);
  settle(io);
  EXPECT_EQ(got, std::vector<QueueOffer>{QueueOffer::Queued});
  EXPECT_TRUE(q->push_reserved(2));
  EXPECT_EQ(q->try_pop(), 2);
  settle(io);
  EXPECT_EQ(got, (std::vector<QueueOffer>{QueueOffer::Queued, QueueOffer::Queued}));
  rx.reset();
  settle(io);
  EXPECT_EQ(got, (std::vector<QueueOffer>{QueueOffer::Queued, QueueOffer::Queued, QueueOffer::Closed}));
}

// Batches go under one lock, in order, as many as there is room for: the
// rest stay with the caller (try_push_some) or are dropped (try_push_many);
// pops take up to their limit.
TEST(BoundedQueue, BatchesMoveWhatFitsInOrder) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::size_t queued_before;
    std::size_t pop_max;
    std::size_t some;  // of five, by try_push_some
    std::size_t many;  // of two more, by try_push_many
    std::vector<std::string> popped;
  };
  const Case cases[] = {
      {"all fit", 8, 0, 8, 5, 2, {"a", "b", "c", "d", "e", "f", "g"}},
      {"room for three", 3, 0, 8, 3, 0, {"a", "b", "c"}},
      {"room for one after two queued", 3, 2, 8, 1, 0, {"-", "-", "a"}},
      {"full", 2, 2, 8, 0, 0, {"-", "-"}},
      {"unbounded, popped two at a time", kUnbounded, 0, 2, 5, 2, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto queue = make_counted_queue<std::string>(c.capacity, std::make_shared<Notify>());
    CountedSender<std::string> tx(queue);
    for (std::size_t i = 0; i < c.queued_before; ++i) ASSERT_EQ(queue->try_push(std::string("-")), QueueOffer::Queued);
    std::vector<std::string> five = {"a", "b", "c", "d", "e"};
    EXPECT_EQ(queue->try_push_some(five), c.some);
    const std::vector<std::string> rest(five.begin() + static_cast<std::ptrdiff_t>(c.some), five.end());
    const std::vector<std::string> all = {"a", "b", "c", "d", "e"};
    EXPECT_EQ(rest, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(c.some), all.end()));
    std::vector<std::string> two = {"f", "g"};
    EXPECT_EQ(queue->try_push_many(two), c.many);
    EXPECT_TRUE(two.empty());
    std::vector<std::string> out = {"before"};
    EXPECT_EQ(queue->try_pop_many(out, c.pop_max), PopState::Item);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), "before");
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.popped);
  }
}

TEST(BoundedQueue, PushAllWaitsForRoomUntilEveryItemIsInOrTheEnd) {
  enum class Then { Drain, ReceiverGone };
  struct Case {
    const char* what;
    Then then;
    QueueOffer got;
    std::vector<int> taken;
  };
  const Case cases[] = {
      {"the reader drains", Then::Drain, QueueOffer::Queued, {1, 2, 3, 4, 5}},
      {"the receiver goes", Then::ReceiverGone, QueueOffer::Closed, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto queue = make_counted_queue<int>(2, std::make_shared<Notify>(), std::make_shared<Notify>());
    OwningReceiver<int> rx(queue);
    std::vector<int> items = {1, 2, 3, 4, 5};
    std::optional<QueueOffer> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await queue->push_all(items); }, asio::detached);
    settle(io);
    ASSERT_FALSE(got.has_value());
    std::vector<int> taken;
    if (c.then == Then::Drain) {
      for (int turn = 0; turn < 5 && !got; ++turn) {
        std::vector<int> out;
        (void)queue->try_pop_many(out, 8);
        taken.insert(taken.end(), out.begin(), out.end());
        settle(io);
      }
      std::vector<int> out;
      (void)queue->try_pop_many(out, 8);
      taken.insert(taken.end(), out.begin(), out.end());
    } else {
      (void)queue->try_pop_many(taken, 8);
      rx.reset();
      settle(io);
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(taken, c.taken);
  }
}

// Every wait takes nothing when it is cancelled, even as what it waited
// for arrives, and says so.
TEST(BoundedQueue, ACancelledWaitTakesNothingAndSaysSo) {
  enum class Wait { Reserve, PushAll, PopMany };
  struct Case {
    const char* what;
    Wait wait;
  };
  const Case cases[] = {{"reserve", Wait::Reserve}, {"push_all", Wait::PushAll}, {"pop_many", Wait::PopMany}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto queue = make_counted_queue<int>(1, std::make_shared<Notify>(), std::make_shared<Notify>());
    CountedSender<int> tx(queue);
    if (c.wait != Wait::PopMany) {
      ASSERT_EQ(queue->try_push(1), QueueOffer::Queued);
    }
    std::vector<int> items = {2};
    std::vector<int> out;
    bool ended = false;
    bool cancelled = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          switch (c.wait) {
            case Wait::Reserve:
              cancelled = co_await queue->reserve() == QueueOffer::Full;
              break;
            case Wait::PushAll:
              cancelled = co_await queue->push_all(items) == QueueOffer::Full;
              break;
            case Wait::PopMany:
              cancelled = co_await queue->pop_many(out, 4) == PopState::Empty;
              break;
          }
          ended = true;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    ASSERT_FALSE(ended);
    // What the wait waits for comes in the same turn as the cancel.
    if (c.wait == Wait::PopMany) {
      ASSERT_EQ(queue->try_push(3), QueueOffer::Queued);
    } else {
      ASSERT_EQ(queue->try_pop(), 1);
    }
    cancel.emit(asio::cancellation_type::all);
    settle(io);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(out.empty());
    if (c.wait == Wait::PopMany) {
      EXPECT_EQ(queue->try_pop(), 3);
    } else {
      EXPECT_EQ(queue->size(), 0u);
      EXPECT_EQ(queue->try_reserve(), QueueOffer::Queued);  // the freed slot is still free
    }
  }
}
