// The exit on a driven clock: the restore runs as a task while the main
// loop goes on serving, and the loop stops with the restore's end or at its
// 3 s bound, whichever comes first, once.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

#include "shell/exit.hpp"

namespace {

namespace log = koru_common::log;
using namespace std::chrono_literals;
using pendra_app::Done;

// The main loop and the task runtime, both run by the test in turn (one
// thread), and the clock the exit's bound waits on.
struct Rig {
  asio::io_context loop;
  asio::io_context tasks;
  // Neither runs out of work: only the exit stops the loop.
  asio::executor_work_guard<asio::io_context::executor_type> loop_work{loop.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> tasks_work{tasks.get_executor()};
  std::shared_ptr<koru_common::time::ManualTimeSource> time =
      std::make_shared<koru_common::time::ManualTimeSource>();
  int restores = 0;
  int dones = 0;

  // Runs whatever is ready on both until neither has more.
  void settle() {
    while (tasks.poll() + loop.poll() > 0) {
    }
  }
  // The main loop still runs handlers posted to it.
  bool serves() {
    bool ran = false;
    asio::post(loop, [&] { ran = true; });
    settle();
    return ran;
  }
};

// A restore that never ends: it waits for a wake-up nobody raises.
asio::awaitable<Done> hangs(std::shared_ptr<koru_common::sync::Notify> never) {
  co_await never->wait();
  co_return Done{};
}

TEST(Exit, EndsWithTheRestoreOrAtItsBound) {
  struct Case {
    const char* what;
    std::optional<Done> restored;  // none: the restore never ends
    std::chrono::milliseconds ends_after;
    bool timed_out;
    const char* log;
    log::Level level;
  };
  const Case cases[] = {
      {"restored", Done{}, 0ms, false, "EXIT: system proxy restored", log::Level::Info},
      {"failed", Done(koru_common::fail(std::string("no gsettings"))), 0ms, false,
       "EXIT: proxy restore failed: no gsettings", log::Level::Warn},
      {"never ends", std::nullopt, 3000ms, true, "EXIT: proxy restore timed out after 3s", log::Level::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    Rig r;
    auto never = std::make_shared<koru_common::sync::Notify>();
    pendra_app::Exit exit(r.loop, r.tasks.get_executor(), r.time, [&r, &c, never]() -> asio::awaitable<Done> {
      ++r.restores;
      if (c.restored) return [](Done d) -> asio::awaitable<Done> { co_return d; }(*c.restored);
      return hangs(never);
    });
    exit.on_done = [&r] { ++r.dones; };
    int begun = 0;
    exit.on_begin = [&] {
      EXPECT_EQ(r.restores, 0) << "before the restore starts";
      ++begun;
    };
    exit.request(7);
    exit.request(9);  // the first request's code stays
    r.settle();
    if (c.ends_after > 0ms) {
      // Waiting on the restore, the loop serves; a moment short of the
      // bound it still runs.
      EXPECT_TRUE(r.serves());
      r.time->advance(c.ends_after - 1ms);
      r.settle();
      EXPECT_FALSE(r.loop.stopped());
      EXPECT_TRUE(r.serves());
      EXPECT_EQ(r.dones, 0);
      r.time->advance(1ms);
      r.settle();
    }
    EXPECT_TRUE(r.loop.stopped());
    EXPECT_EQ(r.restores, 1);
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(r.dones, 1);
    EXPECT_EQ(exit.code(), 7);
    EXPECT_EQ(exit.timed_out(), c.timed_out);
    EXPECT_EQ(capture.count(c.level, c.log), 1u);
    // Nothing more comes of the bound once the restore ended, or of the
    // restore once the bound passed.
    r.loop.restart();
    r.time->advance(10s);
    r.settle();
    EXPECT_EQ(r.dones, 1);
    EXPECT_EQ(capture.count(log::Level::Warn, "EXIT: proxy restore timed out after 3s"), c.timed_out ? 1u : 0u);
  }
}

}  // namespace
