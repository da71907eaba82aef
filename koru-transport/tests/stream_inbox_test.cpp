// The per-stream receive side of the multiplexed sessions: what a stream
// holds, in arrival order, against its own bounds and the session's, given
// back as its reader consumes it and when the stream ends.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asio.hpp>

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
      {"session bound, nobody reads", true, Reader::Stops, InboxOffer::SessionFull},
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
    }));
  }
}

}  // namespace
