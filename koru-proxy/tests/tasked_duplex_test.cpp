// TaskedDuplex: shutdown waits for the write task's drain, reports a task
// that ended early or failed, gives up after the drain limit (on the test's
// clock here), and dropping the handle aborts both tasks.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <koru_common/log.hpp>

#include "support/peers.hpp"
#include "tasked_duplex.hpp"
#include "koru_test/step_clock.hpp"

namespace {

using koru_proxy::TaskedDuplex;
using koru_common::task::JoinResult;
using proxy_test::run_bounded;

// A task that parks until aborted.
asio::awaitable<void> parked() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

// Runs one case's write task on the far end of the pipe.
asio::awaitable<void> run_write_task(
    std::function<asio::awaitable<bool>(std::shared_ptr<koru_common::ProxyStream>)> task,
    std::shared_ptr<koru_common::ProxyStream> far) {
  auto op = task(std::move(far));
  (void)co_await std::move(op);
}

TEST(TaskedDuplex, ShutdownOutcomes) {
  struct Case {
    const char* what;
    // The write task, given the far end of the pipe.
    std::function<asio::awaitable<bool>(std::shared_ptr<koru_common::ProxyStream>)> write_task;
    std::string expect;
    const char* warning;
    bool stalls = false;  // the drain outlives its limit: the test moves the clock past it
  };
  const Case cases[] = {
      {"drains to the end",
       [](std::shared_ptr<koru_common::ProxyStream> far) -> asio::awaitable<bool> {
         std::array<std::uint8_t, 64> buf{};
         for (;;) {
           auto n = co_await far->read(buf);
           if (!n || *n == 0) co_return true;
         }
       },
       "ok", nullptr},
      {"fails",
       [](std::shared_ptr<koru_common::ProxyStream>) -> asio::awaitable<bool> {
         throw std::runtime_error("boom");
         co_return true;
       },
       "tasked duplex: write task ended before drain completed", "write task failed unexpectedly: boom"},
      {"never drains",
       [](std::shared_ptr<koru_common::ProxyStream>) -> asio::awaitable<bool> {
         asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
         co_await t.async_wait(asio::use_awaitable);
         co_return true;
       },
       "tasked duplex: write drain timed out", "write drain timed out after", true},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture logs;
    std::string got, second;
    bool ended_early = false;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
      auto [near, far_end] = koru_common::duplex_pipe(ex, 1024);
      std::shared_ptr<koru_common::ProxyStream> far(std::move(far_end));
      auto writer = koru_common::task::spawn(ex, run_write_task(c.write_task, far));
      auto reader = koru_common::task::spawn(ex, parked());
      TaskedDuplex duplex(std::move(near), reader, writer, std::chrono::milliseconds(20), clock);
      (void)co_await duplex.write(proxy_test::bytes("payload"));
      bool shut = false;
      if (c.stalls) {
        // Once the shutdown waits: a tick short of the limit, then the limit.
        asio::co_spawn(
            ex, koru_test::step_through_limit(*clock, std::chrono::milliseconds(20), shut, ended_early),
            asio::detached);
      }
      auto r = co_await duplex.shutdown();
      shut = true;
      got = r ? "ok" : r.error().message();
      auto again = co_await duplex.shutdown();
      second = again ? "ok" : again.error().message();
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    EXPECT_EQ(second, "ok") << c.what << ": later shutdown calls succeed at once";
    EXPECT_FALSE(ended_early) << c.what << ": the drain limit is not over a tick before it";
    if (c.warning) {
      EXPECT_TRUE(logs.contains(koru_common::log::Level::Warn, c.warning)) << c.what;
    }
  }
}

TEST(TaskedDuplex, DropAbortsBothTasks) {
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = koru_common::duplex_pipe(ex, 1024);
    auto reader = koru_common::task::spawn(ex, parked());
    auto writer = koru_common::task::spawn(ex, parked());
    { TaskedDuplex duplex(std::move(near), reader, writer); }
    const auto read_end = co_await reader->join();
    const auto write_end = co_await writer->join();
    EXPECT_EQ(read_end.outcome, JoinResult::Outcome::Aborted);
    EXPECT_EQ(write_end.outcome, JoinResult::Outcome::Aborted);
  }));
}

}  // namespace
