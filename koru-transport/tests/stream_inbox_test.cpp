// The per-stream receive side of the multiplexed sessions: what a stream
// holds, in arrival order, against its own bounds and the session's, given
// back as its reader consumes it and when the stream ends.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include <koru_common/time/clock.hpp>

#include "koru_transport/stream_inbox.hpp"
#include "support/tcp_stream.hpp"

namespace {

using koru_common::sync::PopState;
using koru_transport::InboxLimits;
using koru_transport::InboxOffer;
using koru_transport::InboxShare;
using koru_transport::StreamInbox;
using koru_transport::testing::run_bounded;
using Inbox = StreamInbox<std::string>;

std::string take(Inbox& in) {
  std::optional<std::string> got;
  EXPECT_EQ(in.take(got), PopState::Item);
  return got.value_or("");
}

// Each refusal leaves what was queued as it was and the item with the
// caller; the bound that refuses is the first one passed.
TEST(StreamInbox, OffersPastABoundAreRefused) {
  struct Case {
    const char* what;
    std::uint64_t session;
    InboxLimits limits;
    std::vector<std::size_t> sizes;  // offered in order; the last is refused
    InboxOffer refused;
  } cases[] = {
      {"stream bytes", 1000, {.bytes = 10, .items = 100}, {4, 6, 1}, InboxOffer::StreamFull},
      {"a large item behind another", 1000, {.bytes = 10, .items = 100}, {4, 11}, InboxOffer::StreamFull},
      {"an item behind one larger than the bound", 1000, {.bytes = 10, .items = 100}, {11, 1}, InboxOffer::StreamFull},
      {"session bytes", 8, {.bytes = 100, .items = 100}, {4, 4, 1}, InboxOffer::SessionFull},
      {"items", 1000, {.bytes = 100, .items = 3}, {1, 1, 1, 1}, InboxOffer::Flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto share = std::make_shared<InboxShare>(c.session);
    Inbox in(share, c.limits);
    std::uint64_t held = 0;
    for (std::size_t i = 0; i + 1 < c.sizes.size(); ++i) {
      EXPECT_EQ(in.offer(std::string(c.sizes[i], 'a'), c.sizes[i]), InboxOffer::Queued);
      held += c.sizes[i];
    }
    std::string last(c.sizes.back(), 'z');
    EXPECT_EQ(in.offer(last, last.size()), c.refused);
    EXPECT_EQ(last, std::string(c.sizes.back(), 'z'));
    EXPECT_EQ(in.held_bytes(), held);
    EXPECT_EQ(share->held(), held);
    EXPECT_EQ(in.queued_items(), c.sizes.size() - 1);
  }
  // An item larger than both bounds goes into an empty inbox of an empty
  // session alone (a frame is never refused for its size only).
  auto share = std::make_shared<InboxShare>(8);
  Inbox in(share, {.bytes = 8});
  EXPECT_EQ(in.offer(std::string(20, 'l'), 20), InboxOffer::Queued);
  EXPECT_EQ(in.offer(std::string(1, 's'), 1), InboxOffer::StreamFull);
}

// Items come out in arrival order; bytes stay held until consumed, a taken
// item read in parts too, and everything still held (queued or taken) goes
// back to the session when the reader goes. After that nothing is taken in.
TEST(StreamInbox, HeldBytesGoBackAsConsumedAndWhenTheStreamEnds) {
  auto share = std::make_shared<InboxShare>(100);
  {
    Inbox a(share, {.bytes = 50});
    Inbox b(share, {.bytes = 50});
    for (const char* t : {"one", "two", "three"}) EXPECT_EQ(a.offer(std::string(t), std::strlen(t)), InboxOffer::Queued);
    EXPECT_EQ(b.offer(std::string("other"), 5), InboxOffer::Queued);
    EXPECT_EQ(share->held(), 16u);
    EXPECT_EQ(take(a), "one");
    EXPECT_EQ(share->held(), 16u);  // taken, not yet read
    a.consumed(2);
    EXPECT_EQ(a.held_bytes(), 9u);
    a.consumed(1);
    EXPECT_EQ(take(a), "two");
    a.consumed(3);
    EXPECT_EQ(share->held(), 10u);
    EXPECT_EQ(take(a), "three");
    a.consumed(1);  // "hree" still held by the reader
    a.reader_gone();
    EXPECT_EQ(a.offer(std::string("late"), 4), InboxOffer::Closed);
    EXPECT_EQ(share->held(), 5u);
  }
  EXPECT_EQ(share->held(), 0u);  // b went with its item unread
}

// The end and the retirement come after what was queued; offers after them
// are refused as closed.
TEST(StreamInbox, EndAndRetirementComeAfterTheQueuedItems) {
  for (const bool retire : {false, true}) {
    SCOPED_TRACE(retire ? "retired" : "ended");
    auto share = std::make_shared<InboxShare>(100);
    Inbox in(share, {});
    EXPECT_EQ(in.offer(std::string("kept"), 4), InboxOffer::Queued);
    if (retire) {
      in.retire();
    } else {
      in.end();
    }
    EXPECT_EQ(in.offer(std::string("late"), 4), InboxOffer::Closed);
    EXPECT_EQ(take(in), "kept");
    std::optional<std::string> none;
    EXPECT_EQ(in.take(none), PopState::Closed);
    EXPECT_EQ(in.retired(), retire);
    in.consumed(4);
    EXPECT_EQ(share->held(), 0u);
  }
}

// A flood of one stream past its bound refuses that stream only: its
// sibling on the same session still takes items, up to what is left of the
// session's bound.
TEST(StreamInbox, FloodOfOneStreamLeavesItsSiblingRoom) {
  auto share = std::make_shared<InboxShare>(64);
  Inbox flooded(share, {.bytes = 32});
  Inbox sibling(share, {.bytes = 32});
  std::size_t queued = 0;
  for (int i = 0; i < 1000; ++i)
    if (flooded.offer(std::string(4, 'f'), 4) == InboxOffer::Queued) ++queued;
  EXPECT_EQ(queued, 8u);
  EXPECT_EQ(sibling.offer(std::string(32, 's'), 32), InboxOffer::Queued);
  EXPECT_EQ(share->held(), 64u);
  EXPECT_EQ(sibling.offer(std::string(1, 's'), 1), InboxOffer::StreamFull);
}

// A waiting reader is woken by an item and by the end, on its own executor.
TEST(StreamInbox, WaitingReaderIsWokenByAnItemAndByTheEnd) {
  ASSERT_TRUE(run_bounded([]() -> asio::awaitable<void> {
    auto share = std::make_shared<InboxShare>(100);
    Inbox in(share, {});
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> seen;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            std::optional<std::string> got;
            const PopState st = in.take(got);
            if (st == PopState::Closed) break;
            if (got) {
              seen.push_back(*got);
              in.consumed(got->size());
              continue;
            }
            co_await in.wait();
          }
          done = true;
        },
        asio::detached);
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(in.offer(std::string("a"), 1), InboxOffer::Queued);
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(seen, std::vector<std::string>{"a"});
    EXPECT_FALSE(done);
    in.end();
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(done);
    EXPECT_EQ(share->held(), 0u);
  }));
}

// Past a bound, deliver() waits as long as the reader (for the session's
// bound, any reader of the session) consumes, on the injected clock: a
// reader that reads before each stall time passes has every item go in; one
// that stops gets the refusal one stall time after its last read; the
// stream ending meanwhile ends the wait as Closed.
TEST(StreamInbox, DeliveryPastABoundWaitsOnlyWhileReadersConsume) {
  enum class Reader { KeepsReading, Stops, StreamEnds };
  struct Case {
    const char* what;
    bool session_wide;
    Reader reader;
    InboxOffer want;
  } cases[] = {
      {"stream bound, reader keeps reading", false, Reader::KeepsReading, InboxOffer::Queued},
      {"stream bound, reader stops", false, Reader::Stops, InboxOffer::StreamFull},
      {"stream bound, stream ends", false, Reader::StreamEnds, InboxOffer::Closed},
      {"session bound, sibling keeps reading", true, Reader::KeepsReading, InboxOffer::Queued},
      // The sibling holds the session's bound and its reader stalled: it is
      // evicted, and the item goes in.
      {"session bound, nobody reads", true, Reader::Stops, InboxOffer::Queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      koru_common::time::ManualTimeSource clock;
      auto share = std::make_shared<InboxShare>(c.session_wide ? 8 : 1000);
      Inbox in(share, {.bytes = c.session_wide ? 1000u : 8u});
      Inbox sibling(share, {});
      Inbox& held = c.session_wide ? sibling : in;  // whose reader makes room
      EXPECT_EQ(held.offer(std::string(8, 'h'), 8), InboxOffer::Queued);
      auto ex = co_await asio::this_coro::executor;
      std::optional<InboxOffer> got;
      std::string item(4, 'n');
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { got = co_await in.deliver(item, 4, clock); }, asio::detached);
      auto settle = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
      };
      co_await settle();
      EXPECT_FALSE(got);
      std::optional<std::string> taken;
      EXPECT_EQ(held.take(taken), PopState::Item);
      for (int step = 0; step < 3 && !got; ++step) {  // 400 ms a step, one byte read each
        clock.advance(std::chrono::milliseconds(400));
        if (c.reader == Reader::KeepsReading) held.consumed(1);
        if (c.reader == Reader::StreamEnds && step == 1) in.end();
        co_await settle();
      }
      if (c.reader == Reader::KeepsReading) {
        EXPECT_FALSE(got) << "three bytes read: no room yet for four";
        held.consumed(1);
        co_await settle();
      }
      EXPECT_TRUE(got);
      EXPECT_EQ(got.value_or(InboxOffer::Closed), c.want);
      EXPECT_EQ(item.empty(), c.want == InboxOffer::Queued);
      const bool evicted = c.session_wide && c.reader == Reader::Stops;
      EXPECT_EQ(sibling.retired(), evicted);
      EXPECT_EQ(sibling.take_eviction(), evicted);
      EXPECT_FALSE(in.retired());
    }));
  }
}

// Past the session's bound with no reader consuming, an item for a stream
// whose reader took all it was given makes the stream that holds the most
// go: that one is evicted (what it queued dropped and given back, its
// reader told of the retirement, its session told once). The stream at
// hand is refused when it holds the most itself, or has items of its own
// its reader did not take.
TEST(StreamInbox, AFullSessionEvictsTheStreamThatHoldsTheMost) {
  struct Case {
    const char* what;
    std::uint64_t in_holds;  // besides the siblings' 4 and 6
    bool in_took;            // its reader took what it holds
    InboxOffer want;
    int evicted;  // the sibling evicted: 0 none, 1 the one holding 4, 2 the one holding 6
  } cases[] = {
      {"a fresh stream's item", 0, false, InboxOffer::Queued, 2},
      {"a stream whose reader took less than a sibling holds", 5, true, InboxOffer::Queued, 2},
      {"a stream with items of its own not taken", 5, false, InboxOffer::SessionFull, 0},
      {"the stream holding the most", 7, true, InboxOffer::SessionFull, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      koru_common::time::ManualTimeSource clock;
      auto share = std::make_shared<InboxShare>(10 + c.in_holds);
      Inbox in(share, {});
      Inbox four(share, {});
      Inbox six(share, {});
      EXPECT_EQ(four.offer(std::string(4, 'f'), 4), InboxOffer::Queued);
      EXPECT_EQ(six.offer(std::string(2, 's'), 2), InboxOffer::Queued);
      EXPECT_EQ(six.offer(std::string(4, 's'), 4), InboxOffer::Queued);
      std::optional<std::string> taken;
      if (c.in_holds > 0) {
        EXPECT_EQ(in.offer(std::string(c.in_holds, 'i'), c.in_holds), InboxOffer::Queued);
        if (c.in_took) {
          EXPECT_EQ(in.take(taken), PopState::Item);
        }
      }
      EXPECT_EQ(six.take(taken), PopState::Item);  // its reader took one item and stalled
      auto ex = co_await asio::this_coro::executor;
      std::optional<InboxOffer> got;
      std::string item(3, 'n');
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { got = co_await in.deliver(item, 3, clock); }, asio::detached);
      auto settle = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
      };
      co_await settle();
      EXPECT_FALSE(got);
      clock.advance(std::chrono::milliseconds(600));
      co_await settle();
      EXPECT_EQ(got.value_or(InboxOffer::Closed), c.want);
      EXPECT_EQ(four.retired(), c.evicted == 1);
      EXPECT_EQ(six.retired(), c.evicted == 2);
      EXPECT_EQ(in.retired(), false);
      if (c.evicted == 2) {
        // What it queued went back; the item its reader took is still its
        // own, then the retirement.
        EXPECT_EQ(six.held_bytes(), 0u);
        EXPECT_EQ(six.take(taken), PopState::Closed);
        EXPECT_TRUE(six.take_eviction());
        EXPECT_FALSE(six.take_eviction()) << "the session is told once";
        six.consumed(2);
        EXPECT_EQ(share->held(), 4 + c.in_holds + 3);
      } else {
        EXPECT_EQ(share->held(), 10 + c.in_holds);
        EXPECT_FALSE(six.take_eviction());
      }
      EXPECT_FALSE(four.take_eviction());
    }));
  }
}

// The sessions of one pool share one bound, each session's receive task
// delivering on its own: room given back wakes every delivery waiting for
// it, whichever stream or session it is for, even after another waiting
// delivery has ended (its stream closed) and left the wait. The clock never
// moves, so only a wake-up ends the waits.
TEST(StreamInbox, RoomGivenBackWakesEveryWaitingDeliveryOfTheShare) {
  ASSERT_TRUE(run_bounded([]() -> asio::awaitable<void> {
    koru_common::time::ManualTimeSource clock;
    auto share = std::make_shared<InboxShare>(12);
    Inbox reading(share, {});  // a stream whose reader reads, on session A
    Inbox first(share, {});    // on session B, its stream closes while waiting
    Inbox second(share, {});   // on session C
    Inbox third(share, {});    // on session D
    EXPECT_EQ(reading.offer(std::string(12, 'r'), 12), InboxOffer::Queued);
    auto ex = co_await asio::this_coro::executor;
    std::optional<InboxOffer> got[3];
    std::string items[3] = {std::string(4, '1'), std::string(4, '2'), std::string(4, '3')};
    Inbox* to[3] = {&first, &second, &third};
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(
          ex, [&, i]() -> asio::awaitable<void> { got[i] = co_await to[i]->deliver(items[i], 4, clock); },
          asio::detached);
    auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    co_await settle();
    EXPECT_FALSE(got[0] || got[1] || got[2]);
    first.end();
    co_await settle();
    EXPECT_EQ(got[0].value_or(InboxOffer::Queued), InboxOffer::Closed);
    std::optional<std::string> taken;
    EXPECT_EQ(reading.take(taken), PopState::Item);
    reading.consumed(4);
    co_await settle();
    EXPECT_EQ(int(got[1].has_value()) + int(got[2].has_value()), 1) << "room for one of the two";
    reading.consumed(4);
    co_await settle();
    EXPECT_EQ(got[1].value_or(InboxOffer::Closed), InboxOffer::Queued);
    EXPECT_EQ(got[2].value_or(InboxOffer::Closed), InboxOffer::Queued);
    EXPECT_EQ(share->held(), 12u);
    // Whatever still waits ends before the inboxes go.
    second.end();
    third.end();
    co_await settle();
  }));
}

// The same across threads, as a pool's sessions run: two receive tasks,
// each on a thread of its own, deliver to their streams through a bound
// that holds four items, and two readers on two more threads consume; every
// delivery waits for room the other side's reader gives back, and each
// reader gets its items whole and in order, no wake-up lost.
TEST(StreamInbox, DeliveriesOnSeveralThreadsShareOneBound) {
  constexpr int kItems = 3000;
  constexpr std::size_t kSize = 100;
  auto share = std::make_shared<InboxShare>(4 * kSize);
  // A clock that never moves: only the wake-ups move the deliveries on.
  auto time = std::make_shared<koru_common::time::ManualTimeSource>();
  Inbox inboxes[2] = {Inbox(share, {}), Inbox(share, {})};
  asio::io_context contexts[4];
  std::atomic<int> refused{0};
  std::string seen[2];
  std::atomic<bool> read_all[2] = {false, false};
  auto item = [](int stream, int i) { return fmt::format("{}:{:06}:", stream, i) + std::string(kSize - 9, 'x'); };
  for (int k = 0; k < 2; ++k) {
    asio::co_spawn(
        contexts[k],
        [&, k]() -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            std::string next = item(k, i);
            const InboxOffer r = co_await inboxes[k].deliver(next, kSize, *time);
            if (r != InboxOffer::Queued) ++refused;
          }
          inboxes[k].end();
        },
        asio::detached);
    asio::co_spawn(
        contexts[2 + k],
        [&, k]() -> asio::awaitable<void> {
          for (;;) {
            std::optional<std::string> got;
            const PopState st = inboxes[k].take(got);
            if (st == PopState::Closed) break;
            if (!got) {
              co_await inboxes[k].wait();
              continue;
            }
            seen[k] += *got;
            inboxes[k].consumed(got->size());
          }
          read_all[k] = true;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& ctx : contexts) threads.emplace_back([&ctx] { ctx.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(read_all[k]);
    std::string want;
    for (int i = 0; i < kItems; ++i) want += item(k, i);
    EXPECT_TRUE(seen[k] == want) << seen[k].size() << " of " << want.size();
  }
  EXPECT_EQ(share->held(), 0u);
}

// A stream that ended before it was evicted tells its session nothing: the
// session ended it already.
TEST(StreamInbox, AnEndedStreamEvictedLaterIsNoNewsToItsSession) {
  auto share = std::make_shared<InboxShare>(8);
  Inbox ended(share, {});
  Inbox in(share, {});
  EXPECT_EQ(ended.offer(std::string(8, 'e'), 8), InboxOffer::Queued);
  ended.retire();
  EXPECT_TRUE(share->evict_largest(&in));
  EXPECT_EQ(share->held(), 0u);
  EXPECT_FALSE(ended.take_eviction());
  EXPECT_FALSE(share->evict_largest(&in)) << "nothing is left to give back";
}

}  // namespace
