// GLib's default context run from an asio loop: its timeouts fire on the
// loop's thread, a source added from another thread wakes the loop, and an
// idle loop sleeps in asio's reactor instead of spinning.

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "tray/glib_pump.hpp"

namespace {

using namespace std::chrono_literals;

std::chrono::microseconds cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(GlibPump, SourcesFireOnTheLoopAndAnIdleLoopSleeps) {
  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  pendra_app::GlibPump pump(loop.get_executor());
  ASSERT_TRUE(pump.start());

  struct Seen {
    std::atomic<int> timeouts{0};
    std::atomic<int> idles{0};
    std::thread::id thread;
  } seen;
  g_timeout_add(
      30,
      +[](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        s->thread = std::this_thread::get_id();
        return ++s->timeouts < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      &seen);
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (seen.timeouts.load() < 3 && std::chrono::steady_clock::now() < limit) {
    loop.restart();
    loop.run_for(20ms);
  }
  EXPECT_EQ(seen.timeouts.load(), 3);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());

  // Nothing due: the loop's wait costs next to no processor time (a spinning
  // pump would burn all of it).
  const auto before = cpu_time();
  loop.restart();
  loop.run_for(400ms);
  EXPECT_LT(cpu_time() - before, 150ms);

  // A source another thread adds wakes the loop (GLib's wake-up descriptor).
  std::thread other([&] {
    g_idle_add(
        +[](gpointer p) -> gboolean {
          ++static_cast<Seen*>(p)->idles;
          return G_SOURCE_REMOVE;
        },
        &seen);
  });
  other.join();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (seen.idles.load() == 0 && std::chrono::steady_clock::now() < until) {
    loop.restart();
    loop.run_for(50ms);
  }
  EXPECT_EQ(seen.idles.load(), 1);
  pump.stop();
}

}  // namespace
