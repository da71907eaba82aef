#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "koru_common/io_error.hpp"
#include "koru_common/log.hpp"
#include "koru_common/log_window.hpp"
#include "koru_common/runtime.hpp"
#include "koru_common/task_local.hpp"

using namespace koru_common;
using namespace std::chrono_literals;

namespace {

const TaskLocal<int> kNumber;
const TaskLocal<std::string> kName;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> read_number_after(std::chrono::milliseconds d) {
  co_await pause(d);
  const int* v = co_await kNumber.get();
  co_return v ? *v : -1;
}

}  // namespace

TEST(TaskLocal, ValueVisibleOnlyInsideItsScopeAndPerTask) {
  asio::io_context io;  // one thread: the two tasks interleave on it
  int inside_a = 0, inside_b = 0, after_a = 0, outside = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        inside_a = co_await kNumber.scope(1, read_number_after(20ms));
        const int* v = co_await kNumber.get();
        after_a = v ? *v : -1;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        inside_b = co_await kNumber.scope(2, read_number_after(10ms));
        outside = co_await read_number_after(1ms);
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_EQ(inside_a, 1);
  EXPECT_EQ(inside_b, 2);
  EXPECT_EQ(after_a, -1);
  EXPECT_EQ(outside, -1);
}

TEST(TaskLocal, ScopesNestAndKeepOtherSlots) {
  asio::io_context io;
  std::string name;
  int inner = 0, outer_again = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await kNumber.scope(7, [&]() -> asio::awaitable<void> {
          co_await kName.scope(std::string("x"), [&]() -> asio::awaitable<void> {
            inner = *(co_await kNumber.get());
            name = *(co_await kName.get());
            co_await kNumber.scope(8, [&]() -> asio::awaitable<void> {
              EXPECT_EQ(*(co_await kNumber.get()), 8);
              EXPECT_EQ(*(co_await kName.get()), "x");
              co_await kNumber.without(
                  [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await kNumber.get(), nullptr); }());
            }());
          }());
          outer_again = *(co_await kNumber.get());
          EXPECT_EQ(co_await kName.get(), nullptr);
        }());
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_EQ(inner, 7);
  EXPECT_EQ(name, "x");
  EXPECT_EQ(outer_again, 7);
}

TEST(TaskLocal, SpawnedTasksDoNotInherit) {
  asio::io_context io;
  int spawned = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await kNumber.scope(5, [&]() -> asio::awaitable<void> {
          task::spawn(co_await asio::this_coro::executor,
                      [&]() -> asio::awaitable<void> { spawned = co_await read_number_after(1ms); }());
          co_await pause(5ms);
        }());
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_EQ(spawned, -1);
}

// A coroutine on the blocking pool runs on no io_context: its scopes carry
// their values all the same, nest, run on the caller's own executor (not one
// that takes the pool for an io_context), and a task spawned from inside one
// starts without them.
TEST(TaskLocal, ScopesWorkOnTheBlockingPool) {
  struct Seen {
    int inside = 0, nested = 0, after = 0, spawned = 0;
    std::string name;
    bool scope_on_pool = false;
    bool same_executor = false;
  };
  std::promise<Seen> done;
  std::promise<int> spawned_done;
  asio::co_spawn(
      runtime::blocking_pool(),
      [&]() -> asio::awaitable<void> {
        Seen seen;
        const asio::any_io_executor caller = co_await asio::this_coro::executor;
        seen.inside = co_await kNumber.scope(3, [&]() -> asio::awaitable<int> {
          seen.scope_on_pool = runtime::blocking_pool().get_executor().running_in_this_thread();
          seen.same_executor = task::plain(co_await asio::this_coro::executor) == caller;
          co_await kName.scope(std::string("pool"), [&]() -> asio::awaitable<void> {
            co_await pause(1ms);  // a timer of the pool's own, inside the scope
            seen.nested = *(co_await kNumber.get());
            seen.name = *(co_await kName.get());
            task::spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
              const int* v = co_await kNumber.get();
              spawned_done.set_value(v ? *v : -1);
            }());
          }());
          const int* v = co_await kNumber.get();
          co_return v ? *v : -1;
        }());
        const int* v = co_await kNumber.get();
        seen.after = v ? *v : -1;
        done.set_value(seen);
      },
      asio::detached);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto spawned = spawned_done.get_future();
  ASSERT_EQ(spawned.wait_for(5s), std::future_status::ready);
  const Seen seen = f.get();
  EXPECT_EQ(seen.inside, 3);
  EXPECT_EQ(seen.nested, 3);
  EXPECT_EQ(seen.name, "pool");
  EXPECT_EQ(seen.after, -1);
  EXPECT_TRUE(seen.scope_on_pool) << "the scope runs where its caller runs";
  EXPECT_TRUE(seen.same_executor) << "beneath its values the scope has the caller's executor";
  EXPECT_EQ(spawned.get(), -1);
}

TEST(IoError, OsErrorsKeepCodeAndKind) {
  auto e = IoError::from_os(ECONNREFUSED);
  EXPECT_EQ(e.kind(), IoErrorKind::ConnectionRefused);
  EXPECT_EQ(e.raw_os_error(), ECONNREFUSED);
  EXPECT_EQ(e.message(), "Connection refused (os error 111)");
  auto w = e.wrap("resolve example.com");
  EXPECT_EQ(w.kind(), IoErrorKind::ConnectionRefused);
  EXPECT_FALSE(w.has_os_error());
  EXPECT_EQ(w.message(), "resolve example.com: Connection refused (os error 111)");
  EXPECT_EQ(IoError::from_kind(IoErrorKind::TimedOut).message(), "timed out");
}

TEST(Log, CaptureSeesRecordsWithFieldsWhateverTheLevel) {
  log::Capture cap;
  log::set_level(log::Level::Warn);
  log::debug("koru_common::test", "hidden", {{"n", 3}});
  log::warn("koru_common::test", "shown", {{"key", "a b"}, {"port", 80}});
  log::set_level(log::Level::Info);
  auto rs = cap.records();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].level, log::Level::Debug);
  EXPECT_EQ(rs[1].line(), "WARN koru_common::test: shown key=\"a b\" port=80");
  EXPECT_EQ(*rs[1].field("port"), "80");
  EXPECT_TRUE(log::first_time("test-once"));
  EXPECT_FALSE(log::first_time("test-once"));
}

// Within a repeat filter an event under its prefix is written once; other
// targets, other fields and events after the filter ends pass.
TEST(Log, RepeatFilterDropsRepeatsUnderItsPrefixOnly) {
  log::Capture cap;
  {
    log::RepeatFilter filter("koru_config");
    std::thread other([] { log::warn("koru_config::x", "same", {{"k", 1}}); });
    other.join();
    log::warn("koru_config::x", "same", {{"k", 1}});  // repeat from another thread: dropped
    log::warn("koru_config::x", "same", {{"k", 2}});
    log::info("koru_config::x", "same", {{"k", 1}});
    log::warn("koru_tunnel", "same");
    log::warn("koru_tunnel", "same");
  }
  log::warn("koru_config::x", "same", {{"k", 1}});
  std::vector<std::string> lines;
  for (const auto& r : cap.records()) lines.push_back(r.line());
  const std::vector<std::string> expected{
      "WARN koru_config::x: same k=1", "WARN koru_config::x: same k=2", "INFO koru_config::x: same k=1",
      "WARN koru_tunnel: same",        "WARN koru_tunnel: same",        "WARN koru_config::x: same k=1",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Log, WarnWindowWritesOncePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  const auto t0 = log::WarnWindow::Clock::time_point{} + 1h;
  log::WarnWindow window(10s, 1);
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::size_t> admitted;
  };
  // First at once; then held back until the interval since the last one
  // written has passed, which carries the count.
  for (const Step& s : {Step{0ms, 0}, Step{1ms, {}}, Step{5000ms, {}}, Step{9999ms, {}}, Step{10000ms, 3},
                        Step{10001ms, {}}, Step{60000ms, 1}, Step{60000ms, {}}, Step{70000ms, 1}})
    EXPECT_EQ(window.admit("accept", t0 + s.at), s.admitted) << s.at.count();
  // What is held back when the warnings stop can be taken for a last line;
  // the next line written then counts from zero.
  EXPECT_EQ(window.admit("accept", t0 + 70001ms), std::nullopt);
  EXPECT_EQ(window.admit("accept", t0 + 70002ms), std::nullopt);
  EXPECT_EQ(window.take_left_out(), 2u);
  EXPECT_EQ(window.take_left_out(), 0u);
  EXPECT_EQ(window.admit("accept", t0 + 80000ms), std::optional<std::size_t>(0));
}

TEST(Runtime, RunBlockingResumesOnCallerExecutor) {
  runtime::Runtime rt(2);
  std::promise<std::pair<int, bool>> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto caller = std::this_thread::get_id();
        int v = co_await kNumber.scope(4, [&]() -> asio::awaitable<int> {
          int r = co_await runtime::run_blocking([]() noexcept { return 41; });
          const int* n = co_await kNumber.get();  // the scope survives the hop
          co_return r + (n ? *n - 3 : 100);
        }());
        (void)caller;
        done.set_value({v, rt.context().get_executor().running_in_this_thread()});
      },
      asio::detached);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [v, on_runtime] = f.get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(on_runtime);
}

// A job and what it captured are gone before its caller resumes: a caller
// that then drops its own reference to a captured object holds the last one.
// The captured object here takes a while to free, so a job destroyed after
// the caller's completion is posted would still be alive when it looks.
TEST(Runtime, ABlockingJobsCapturesAreGoneWhenItsCallerResumes) {
  // Takes a while to free, and says when it is gone.
  struct Ballast {
    explicit Ballast(std::atomic<bool>* g) : gone(g), parts(200000, std::string(40, 'x')) {}
    Ballast(Ballast&& o) noexcept : gone(std::exchange(o.gone, nullptr)), parts(std::move(o.parts)) {}
    ~Ballast() {
      parts.clear();
      parts.shrink_to_fit();
      if (gone != nullptr) gone->store(true);
    }
    std::atomic<bool>* gone;
    std::vector<std::string> parts;
  };
  runtime::Runtime rt(2);
  for (bool value : {true, false}) {
    SCOPED_TRACE(value ? "a job with a result" : "a job without one");
    std::atomic<bool> gone{false};
    std::promise<bool> seen;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          // Jobs and awaitables as named objects: GCC 12 destroys a
          // temporary in a co_await expression twice.
          auto held = std::make_shared<int>(1);
          if (value) {
            auto job = [held, b = Ballast(&gone)]() noexcept { return b.parts.size() + *held; };
            auto running = runtime::run_blocking(std::move(job));
            (void)co_await std::move(running);
          } else {
            auto job = [held, b = Ballast(&gone)]() noexcept { (void)*held; };
            auto running = runtime::run_blocking(std::move(job));
            co_await std::move(running);
          }
          seen.set_value(held.use_count() == 1 && gone.load());
        },
        asio::detached);
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

// A runtime hands its contexts out in turn, each run by a thread of its own;
// an executor of no runtime gets none. Torn down while tasks on one context
// wait on sockets and timers of the others, it destroys every frame while
// every context's reactor still lives.
TEST(Runtime, ContextsGoInTurnOneThreadEachAndEndTogether) {
  {
    runtime::Runtime rt(3);
    EXPECT_EQ(rt.threads(), 3u);
    std::vector<asio::io_context*> turns;
    for (int i = 0; i < 6; ++i) turns.push_back(runtime::next_io_context(rt.executor()));
    const std::set<asio::io_context*> all(turns.begin(), turns.end());
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(all.contains(&rt.context()));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(turns[i], turns[i + 3]);
    std::set<asio::io_context*> limited;
    for (int i = 0; i < 6; ++i) limited.insert(runtime::next_io_context(asio::make_strand(rt.executor()), 2));
    EXPECT_EQ(limited.size(), 2u);

    std::mutex mu;
    std::set<std::thread::id> threads;
    std::vector<std::future<void>> ran;
    for (asio::io_context* io : all) {
      auto done = std::make_shared<std::promise<void>>();
      ran.push_back(done->get_future());
      asio::post(*io, [&, io, done] {
        EXPECT_TRUE(io->get_executor().running_in_this_thread());
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        done->set_value();
      });
    }
    for (auto& f : ran) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(threads.size(), 3u);
  }
  asio::io_context plain;
  EXPECT_EQ(runtime::next_io_context(plain.get_executor()), nullptr);

  std::atomic<int> waiting{0};
  {
    runtime::Runtime rt(3);
    std::vector<asio::io_context*> ctx;
    for (int i = 0; i < 3; ++i) ctx.push_back(runtime::next_io_context(rt.executor()));
    for (int i = 0; i < 3; ++i) {
      asio::io_context& own = *ctx[std::size_t(i)];
      asio::io_context& other = *ctx[std::size_t(i + 1) % 3];
      asio::co_spawn(
          own,
          [&waiting, &other]() -> asio::awaitable<void> {
            asio::ip::tcp::acceptor acceptor(other, {asio::ip::address_v4::loopback(), 0});
            asio::ip::tcp::socket socket(other);
            asio::steady_timer timer(other, std::chrono::hours(1));
            ++waiting;
            using namespace asio::experimental::awaitable_operators;
            auto accepted = acceptor.async_accept(socket, asio::use_awaitable);
            auto expired = timer.async_wait(asio::use_awaitable);
            auto either = std::move(accepted) || std::move(expired);
            co_await std::move(either);
          },
          asio::detached);
    }
    for (int i = 0; i < 500 && waiting.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(waiting.load(), 3);
    std::this_thread::sleep_for(50ms);  // every wait is in its reactor
  }
}

// A runtime torn down while a task still waits: on a blocking job (its
// handler, the task's frame and the frame's socket sit on the blocking pool,
// outside the io_context) or on a socket. Destruction must leave nothing that
// later reaches into the gone io_context or its reactor.
TEST(Runtime, DestructionWithTasksStillWaiting) {
  struct Case {
    const char* name;
    bool on_blocking_job;
  } cases[] = {{"blocking job in flight", true}, {"accept pending", false}};
  for (const Case& c : cases) {
    std::promise<void> started;
    std::atomic<bool> job_finished{false};
    {
      runtime::Runtime rt(2);
      asio::co_spawn(
          rt.executor(),
          [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
            asio::ip::tcp::socket socket(ex);
            if (c.on_blocking_job) {
              co_await runtime::run_blocking([&]() noexcept {
                started.set_value();
                std::this_thread::sleep_for(200ms);
                job_finished = true;
              });
            } else {
              started.set_value();
              co_await acceptor.async_accept(socket, asio::use_awaitable);
            }
          },
          asio::detached);
      ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready) << c.name;
    }
    if (c.on_blocking_job) {
      EXPECT_TRUE(job_finished) << "the runtime outlives the jobs its tasks wait on";
    }
  }
}

// Two runtimes whose tasks reach into each other: a task of one waits on a
// timer of the other's, and ends while the other's thread still runs unless
// both end together. Ended together, they can then go in either order.
TEST(Runtime, RuntimesEndedTogetherGoInEitherOrder) {
  for (bool app_first : {true, false}) {
    auto app = std::make_unique<runtime::Runtime>(1);
    auto core = std::make_unique<runtime::Runtime>(2);
    std::promise<void> waiting;
    auto core_ex = core->executor();
    asio::co_spawn(
        app->executor(),
        [&]() -> asio::awaitable<void> {
          // A timer of the core's, awaited by the application's task.
          asio::steady_timer timer(core_ex, std::chrono::hours(1));
          waiting.set_value();
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ASSERT_EQ(waiting.get_future().wait_for(5s), std::future_status::ready);
    runtime::end_together({app.get(), core.get()});
    if (app_first) {
      app.reset();
      core.reset();
    } else {
      core.reset();
      app.reset();
    }
  }
}
