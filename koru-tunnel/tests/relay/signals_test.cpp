// The close signal of tracked connections and the watch signal.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "koru_tunnel/signals.hpp"
#include "support/loopback.hpp"

namespace koru_tunnel::signals {
namespace {

TEST(CloseSignal, AlreadyClosedEndsAtOnceAndACloseWakesEveryWaiter) {
  ASSERT_TRUE(testing::run_bounded([]() -> asio::awaitable<void> {
    auto done = std::make_shared<ConnCounters>();
    done->close();
    co_await closed(done);  // returns at once

    auto c = std::make_shared<ConnCounters>();
    auto ex = co_await asio::this_coro::executor;
    int woken = 0;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await closed(c);
            ++woken;
          },
          asio::detached);
    }
    co_await testing::yield(20);
    EXPECT_EQ(woken, 0);
    c->close();
    EXPECT_TRUE(co_await testing::yield_until([&] { return woken == 2; }));
  }));
}

TEST(WatchSignal, CompletesOncePerUnseenVersionAndStaysPendingWithoutASender) {
  ASSERT_TRUE(testing::run_bounded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sender = std::make_unique<WatchSender>();
    WatchReceiver rx = sender->subscribe();
    sender->publish();
    sender->publish();
    co_await watch_changed(rx);  // missed two: completes once, has seen the newest
    EXPECT_EQ(rx.seen(), 2u);

    int changes = 0;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            co_await watch_changed(rx);
            ++changes;
          }
        },
        asio::detached);
    co_await testing::yield(20);
    EXPECT_EQ(changes, 0);  // current: waits for the next change
    sender->publish();
    EXPECT_TRUE(co_await testing::yield_until([&] { return changes == 1; }));
    sender.reset();  // gone without a newer version: pending for good
    co_await testing::yield(50);
    EXPECT_EQ(changes, 1);
  }));
}

}  // namespace
}  // namespace koru_tunnel::signals
