/*
 * Exercises a bounded list of notes kept per connection, first through ConnNotes::push on a list
 * the caller holds, then through conn_notes::push, which finds its list through kConnNotesScope
 * around the running coroutine. The coroutine tests put a shared list into that scope, run an
 * io_context until its work is done, and only then read notes() and suppressed(). Between them
 * they pin down what a full list drops, where long texts are cut, and which tasks can see the
 * list.
 */
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "koru_common/conn_notes.hpp"

using namespace koru_common;
using namespace std::chrono_literals;

TEST(ConnNotes, FullListKeepsTheBeginningAndReplacesTheLast) {
  auto notes = std::make_shared<ConnNotes>();
  for (int i = 1; i <= 50; ++i) ConnNotes::push(notes, static_cast<std::uint8_t>(i % 4), "note {}", i);
  const auto list = notes->notes();
  ASSERT_EQ(list.size(), 48u);
  // Notes 1 to 47 keep their slots. Slot 47 first held note 48, was overwritten by 49 and then by
  // 50, so two notes are lost and suppressed() is 2.
  for (int i = 0; i < 47; ++i) EXPECT_EQ(list[i].text, fmt::format("note {}", i + 1));
  EXPECT_EQ(list[47].text, "note 50");
  // The kind must be replaced together with the text: 50 % 4 is 2.
  EXPECT_EQ(list[47].kind, 50 % 4);
  EXPECT_EQ(notes->suppressed(), 2u);
  // Not a strict comparison, since two pushes may fall on the same clock reading.
  EXPECT_LE(list.front().time, list.back().time);
}

TEST(ConnNotes, LongTextsAreCutOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const std::string ellipsis = "\xE2\x80\xA6";
  // 511 ASCII bytes then a 3-byte character covering bytes 511..513.
  const std::string straddle = std::string(511, 'a') + euro + std::string(86, 'b');
  // The limit is 512 bytes of text, with the 3-byte ellipsis added on top. In the straddling case
  // byte 512 falls inside the euro sign, so the cut moves back to 511; with 509 letters in front,
  // the sign ends exactly at 512 and stays.
  const Case cases[] = {
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::string(512, 'x') + ellipsis},
      {straddle, std::string(511, 'a') + ellipsis},
      {std::string(509, 'a') + euro + std::string(88, 'c'), std::string(509, 'a') + euro + ellipsis},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto notes = std::make_shared<ConnNotes>();
    ConnNotes::push(notes, 0, c.text);
    ASSERT_EQ(notes->notes().size(), 1u);
    EXPECT_EQ(notes->notes()[0].text, c.want) << c.text.size();
  }
  // A braces-only literal is stored as written, not formatted.
  auto notes = std::make_shared<ConnNotes>();
  ConnNotes::push(notes, 2, "Policy path: {}");
  EXPECT_EQ(notes->notes()[0].text, "Policy path: {}");
  // A null list is a valid argument; the check is that this call returns normally.
  ConnNotes::push(nullptr, 0, "nothing happens");
}

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The text is taken by value so that the coroutine frame owns it across the suspension.
asio::awaitable<void> push_after_pause(std::string text) {
  // Resuming from a timer before the push shows that the scope is still found after a suspension,
  // not just on the first run.
  co_await pause(5ms);
  co_await conn_notes::push(kNoteRouting, text);
}

}  // namespace

TEST(ConnNotes, VisibleInsideTheTaskOnlyAndNotInheritedBySpawnedTasks) {
  asio::io_context io;
  auto notes = std::make_shared<ConnNotes>();
  // Each flag starts at the opposite of what is expected, so a branch that never runs fails the
  // test.
  bool spawned_saw_notes = true;
  bool spawned_ran = false;
  bool outside_saw_notes = true;
  bool disabled_saw_notes = true;

  // The captures live in the closure and not in the coroutine frame, so the lambda is a named
  // local that outlives the run.
  auto body = [&]() -> asio::awaitable<void> {
    co_await conn_notes::push(kNoteConnection, "accepted");
    co_await push_after_pause("routed");  // nested coroutine inside the scope
    co_await conn_notes::push(kNoteDial, "dial {} via {}", "example.com:443", "DIRECT");
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(conn_notes::current(ex), notes);
    task::spawn(ex, [&]() -> asio::awaitable<void> {
      spawned_saw_notes = (co_await conn_notes::current()) != nullptr;
      co_await conn_notes::push(kNoteRelay, "from spawned task");
      spawned_ran = true;
    });
    // Keeps the scope open while the spawned task runs, so that task finds no notes even though
    // its parent's scope has not ended.
    co_await pause(10ms);
  };

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await kConnNotesScope.scope(notes, body());
        outside_saw_notes = (co_await conn_notes::current()) != nullptr;
        co_await conn_notes::push(kNoteConnection, "after the scope");
        // A scope holding no notes (notes disabled): pushes are skipped.
        co_await kConnNotesScope.scope(nullptr, [&]() -> asio::awaitable<void> {
          disabled_saw_notes = (co_await conn_notes::current()) != nullptr;
          co_await conn_notes::push(kNoteConnection, "disabled");
        }());
      },
      asio::detached);
  // Returns as soon as no work is left; the five seconds only bound a hang.
  io.run_for(5s);

  EXPECT_TRUE(spawned_ran);
  EXPECT_FALSE(spawned_saw_notes);
  EXPECT_FALSE(outside_saw_notes);
  EXPECT_FALSE(disabled_saw_notes);
  const auto list = notes->notes();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].text, "accepted");
  EXPECT_EQ(list[0].kind, kNoteConnection);
  EXPECT_EQ(list[1].text, "routed");
  EXPECT_EQ(list[2].text, "dial example.com:443 via DIRECT");
  EXPECT_EQ(list[2].kind, kNoteDial);
}

TEST(ConnNotes, ConcurrentPushesFromTwoTasksOfOneConnection) {
  asio::io_context io;
  auto notes = std::make_shared<ConnNotes>();
  auto pusher = [](int base) -> asio::awaitable<void> {
    for (int i = 0; i < 30; ++i) {
      co_await conn_notes::push(kNoteRelay, "n{}", base + i);
      // A zero wait still goes through the executor, which lets the two tasks interleave and move
      // between threads.
      co_await pause(0ms);
    }
  };
  // Both tasks share one list and no strand, so their pushes can run in parallel. Together they
  // make 2 * 30 = 60 pushes: 48 fill the list and 12 count as suppressed, whatever the order.
  for (int b : {0, 100}) asio::co_spawn(io, kConnNotesScope.scope(notes, pusher(b)), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(5s); });
  // Joining first makes all pushes complete before the list is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(notes->notes().size(), 48u);
  EXPECT_EQ(notes->suppressed(), 12u);
}
