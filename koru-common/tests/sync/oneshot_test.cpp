// OneShot: how a receive ends (a value, the sender gone, a deadline past, a
// cancelled receiver), a value sent from another thread while the receiver
// waits, and a sender that learns its receiver is gone.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "koru_common/sync/oneshot.hpp"
#include "koru_test/settle.hpp"

using koru_common::sync::OneShot;
using Slot = OneShot<std::string>;
using koru_test::settle;

namespace {

using Outcome = std::pair<Slot::Status, std::optional<std::string>>;

asio::awaitable<void> receive_into(Slot::Receiver& rx, std::chrono::steady_clock::time_point deadline,
                                   std::optional<Outcome>& out) {
  out = co_await rx.receive_until(deadline);
}

}  // namespace

TEST(OneShot, AReceiveEndsWithTheValueTheSendersEndTheDeadlineOrACancel) {
  enum class End { SentBefore, SentWhileWaiting, SenderGone, DeadlinePast, Cancelled };
  struct Case {
    const char* what;
    End end;
    Slot::Status status;
  };
  const Case cases[] = {
      {"sent before the receive", End::SentBefore, Slot::Status::Value},
      {"sent while the receiver waits", End::SentWhileWaiting, Slot::Status::Value},
      {"sender dropped without a value", End::SenderGone, Slot::Status::Closed},
      {"deadline already past", End::DeadlinePast, Slot::Status::TimedOut},
      {"receiver's task cancelled", End::Cancelled, Slot::Status::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto [tx, rx] = Slot::make();
    if (c.end == End::SentBefore) {
      EXPECT_TRUE(tx.send("answer"));
    }
    const auto deadline = c.end == End::DeadlinePast ? std::chrono::steady_clock::time_point{}
                                                     : std::chrono::steady_clock::time_point::max();
    std::optional<Outcome> got;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, receive_into(rx, deadline, got), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle(io);
    switch (c.end) {
      case End::SentWhileWaiting:
        EXPECT_FALSE(got.has_value());
        EXPECT_TRUE(tx.send("answer"));
        break;
      case End::SenderGone:
        EXPECT_FALSE(got.has_value());
        { Slot::Sender gone = std::move(tx); }
        break;
      case End::Cancelled:
        EXPECT_FALSE(got.has_value());
        cancel.emit(asio::cancellation_type::all);
        break;
      default:
        break;
    }
    settle(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, c.status);
    EXPECT_EQ(got->second.has_value(), c.status == Slot::Status::Value);
    if (got->second) {
      EXPECT_EQ(*got->second, "answer");
    }
  }
}

TEST(OneShot, AValueFromAnotherThreadEndsAWaitInProgress) {
  asio::io_context io;
  auto [tx, rx] = Slot::make();
  std::optional<std::string> got;
  auto receiver = [&]() -> asio::awaitable<void> { got = co_await rx.receive(); };
  asio::co_spawn(io, receiver(), asio::detached);
  settle(io);
  ASSERT_FALSE(got.has_value());
  std::thread sender([&tx = tx] { EXPECT_TRUE(tx.send("from afar")); });
  sender.join();
  io.restart();
  io.run();
  EXPECT_EQ(got, "from afar");
}

TEST(OneShot, ASenderSeesItsReceiverGoAndSendsOnlyOnce) {
  {
    auto [tx, rx] = Slot::make();
    EXPECT_TRUE(tx.receiver_alive());
    { Slot::Receiver gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send("nobody listens"));
  }
  {
    // A receiver replaced by another leaves its first slot.
    auto [tx1, rx1] = Slot::make();
    auto [tx2, rx2] = Slot::make();
    rx1 = std::move(rx2);
    EXPECT_FALSE(tx1.receiver_alive());
    EXPECT_TRUE(tx2.receiver_alive());
  }
  {
    asio::io_context io;
    auto [tx, rx] = Slot::make();
    EXPECT_TRUE(tx.send("first"));
    EXPECT_FALSE(tx.send("second"));  // the sender is spent
    std::optional<std::string> got;
    auto receiver = [&]() -> asio::awaitable<void> { got = co_await rx.receive(); };
    asio::co_spawn(io, receiver(), asio::detached);
    io.run();
    EXPECT_EQ(got, "first");
  }
}

TEST(OneShot, AReceiveOnADrivenClockTimesOutOnlyWhenThatClockPassesTheDeadline) {
  using koru_common::time::ManualTimeSource;
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent before the deadline" : "nothing sent");
    asio::io_context io;
    ManualTimeSource time;
    const auto deadline = time.now() + std::chrono::seconds(5);
    auto [tx, rx] = Slot::make();
    std::optional<Outcome> got;
    auto receiver = [&]() -> asio::awaitable<void> { got = co_await rx.receive_until(deadline, time); };
    asio::co_spawn(io, receiver(), asio::detached);
    settle(io);
    time.advance(std::chrono::seconds(4));
    settle(io);
    EXPECT_FALSE(got.has_value());  // the steady clock's time is not this one's
    if (sent) {
      EXPECT_TRUE(tx.send("in time"));
      settle(io);
    }
    time.advance(std::chrono::seconds(1));
    settle(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, sent ? Slot::Status::Value : Slot::Status::TimedOut);
    EXPECT_EQ(got->second, sent ? std::optional<std::string>("in time") : std::nullopt);
    EXPECT_EQ(time.waiting(), 0u);
  }
}
