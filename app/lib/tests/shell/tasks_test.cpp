// The shell's background tasks on a driven clock: when the latency test
// runs and what it decides, and the delivery of pending links and show
// requests to the page.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/pendra_process.hpp"

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_common/time/clock.hpp>
#include <pendra_service/service.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/store.hpp>

#include "pendra_app/app.hpp"
#include "shell/deeplink.hpp"
#include "shell/tasks.hpp"

// Scored nodes are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace log = koru_common::log;
using namespace std::chrono_literals;
using pendra_app::ScoredNode;
using Scored = koru_common::Result<std::vector<ScoredNode>, std::string>;

// Until `done` holds, for at most 10 s of real time (the tasks run on
// other threads; the clock they wait on is the test's).
bool eventually(const std::function<bool()>& done) { return pendra_test::eventually(done, 10s); }

TEST(UrlTest, KeepOrSwitch) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    std::vector<ScoredNode> scored;
    std::optional<std::string> current;
    std::uint32_t tolerance;
    bool keep;
  } cases[] = {
      {"within tolerance", {{.id = "best", .score = 140}, {.id = "cur", .score = 180}}, "cur", 50, true},
      {"beyond tolerance", {{.id = "best", .score = 120}, {.id = "cur", .score = 180}}, "cur", 50, false},
      {"current is the best", {{.id = "cur", .score = 10}, {.id = "b", .score = 20}}, "cur", 0, true},
      {"tolerance 0, 1 ms faster",
       {{.id = "best", .score = 99}, {.id = "cur", .score = 100}},
       "cur",
       0,
       false},
      {"no current node", {{.id = "best", .score = 99}}, std::nullopt, 50, false},
      {"current not scored", {{.id = "best", .score = 99}, {.id = "b", .score = 100}}, "gone", 1000, false},
      // The sum saturates instead of wrapping to a small number.
      {"huge tolerance", {{.id = "best", .score = 10}, {.id = "cur", .score = 100}}, "cur", kMax, true},
      {"huge latencies", {{.id = "best", .score = kMax - 1}, {.id = "cur", .score = kMax}}, "cur", 5, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pendra_app::keep_current_node(c.scored, c.current, c.tolerance), c.keep) << c.what;
}

class Tasks : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{1};
  koru_test::TempDir dir;
  std::shared_ptr<koru_common::time::ManualTimeSource> time =
      std::make_shared<koru_common::time::ManualTimeSource>();
  std::shared_ptr<pendra_service::PendraService> svc;

  void SetUp() override {
    pendra_service::ServiceInputs in;
    in.data_dir = dir.path();
    in.profiles = std::make_shared<tarvo_profile::ProfileStore>(
        tarvo_profile::ProfileStore::load(std::nullopt, nullptr));
    in.engine = std::make_shared<tarvo_engine::Engine>(rt.executor());
    svc = std::make_shared<pendra_service::PendraService>(std::move(in));
  }
  // Moves the clock and waits until the task has parked on it again.
  void advance(std::chrono::steady_clock::duration d) {
    ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
    time->advance(d);
    ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
  }
};

// A latency test whose engine and scoring the test sets; counts each call.
struct FakeOps {
  std::atomic<bool> running{true};
  std::atomic<int> scored{0};
  std::mutex mu;
  Scored answer = std::vector<ScoredNode>{{.id = "n1", .score = 10}};
  std::vector<std::string> selected;

  pendra_app::UrlTestOps ops() {
    pendra_app::UrlTestOps o;
    o.engine_running = [this]() -> asio::awaitable<bool> { co_return running.load(); };
    o.score_nodes = [this]() -> asio::awaitable<Scored> {
      ++scored;
      std::lock_guard g(mu);
      co_return answer;
    };
    o.select_node = [this](std::string id) -> asio::awaitable<koru_common::Result<void, std::string>> {
      std::lock_guard g(mu);
      selected.push_back(std::move(id));
      co_return koru_common::Result<void, std::string>{};
    };
    return o;
  }
};

TEST_F(Tasks, UrlTestRunsAtTheFirstWakeUpAfterTheInterval) {
  struct Case {
    std::uint32_t interval_minutes;
    int wakes_before_first_run;  // 30 s each
  } cases[] = {{10, 20}, {0, 2}, {1, 2}};
  for (const auto& c : cases) {
    FakeOps fake;
    svc->update_settings([&](auto& s) {
      s.url_test_enabled = true;
      s.test_interval_minutes = c.interval_minutes;
    });
    auto t = std::make_shared<koru_common::time::ManualTimeSource>();
    time = t;
    asio::co_spawn(rt.executor(), pendra_app::url_test_loop(svc, fake.ops(), t), asio::detached);
    for (int i = 1; i < c.wakes_before_first_run; ++i) advance(30s);
    EXPECT_EQ(fake.scored.load(), 0) << c.interval_minutes;
    advance(30s);
    EXPECT_EQ(fake.scored.load(), 1) << c.interval_minutes;
    // The next run waits a whole interval again.
    advance(30s);
    EXPECT_EQ(fake.scored.load(), 1) << c.interval_minutes;
    // This case's loop stays parked on its own clock.
  }
}

TEST_F(Tasks, UrlTestOffOrDisconnectedScoresNothing) {
  FakeOps fake;
  svc->update_settings([](auto& s) {
    s.url_test_enabled = false;
    s.test_interval_minutes = 1;
  });
  asio::co_spawn(rt.executor(), pendra_app::url_test_loop(svc, fake.ops(), time), asio::detached);
  for (int i = 0; i < 6; ++i) advance(30s);
  EXPECT_EQ(fake.scored.load(), 0);
  // Turned on while the engine does not run: still nothing scored.
  svc->update_settings([](auto& s) { s.url_test_enabled = true; });
  fake.running = false;
  for (int i = 0; i < 6; ++i) advance(30s);
  EXPECT_EQ(fake.scored.load(), 0);
  // Connected: the next due wake-up scores.
  fake.running = true;
  advance(30s);
  advance(30s);
  EXPECT_EQ(fake.scored.load(), 1);
}

TEST_F(Tasks, UrlTestSwitchesWithoutACurrentNodeAndLogsAFailedTick) {
  FakeOps fake;
  fake.answer = std::vector<ScoredNode>{{.id = "fast", .score = 20}, {.id = "slow", .score = 300}};
  svc->update_settings([](auto& s) {
    s.url_test_enabled = true;
    s.test_interval_minutes = 1;
  });
  log::Capture capture;
  asio::co_spawn(rt.executor(), pendra_app::url_test_loop(svc, fake.ops(), time), asio::detached);
  advance(30s);
  advance(30s);
  {
    std::lock_guard g(fake.mu);
    EXPECT_EQ(fake.selected, std::vector<std::string>{"fast"});
    fake.answer = koru_common::fail(std::string("no nodes to score"));
  }
  EXPECT_EQ(capture.count(log::Level::Info, "URLTEST: switching to better node"), 1u);
  advance(30s);
  advance(30s);
  EXPECT_EQ(capture.count(log::Level::Warn, "URLTEST: tick failed"), 1u);
  // The loop goes on after the failure.
  {
    std::lock_guard g(fake.mu);
    fake.answer = std::vector<ScoredNode>{{.id = "fast", .score = 20}};
  }
  advance(30s);
  advance(30s);
  EXPECT_EQ(fake.scored.load(), 3);
}

TEST_F(Tasks, AutoConnectWithoutARememberedNodeDoesNothing) {
  log::Capture capture;
  auto done = asio::co_spawn(rt.executor(), pendra_app::auto_connect_at_start(svc), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.count(log::Level::Warn, ""), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Tasks, AutoConnectOfAVanishedNodeWarnsOnce) {
  svc->update_settings([](auto& s) { s.last_node_id = "gone"; });
  log::Capture capture;
  auto done = asio::co_spawn(rt.executor(), pendra_app::auto_connect_at_start(svc), asio::use_future);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(capture.count(log::Level::Warn, "REMEMBER_PROXY: auto connect failed"), 1u);
}

// A window that counts what it is asked; the page's events in order.
struct Window final : pendra_app::WebViewHost {
  std::atomic<int> shows{0}, focuses{0};
  pendra_app::Done show() override { return ++shows, pendra_app::Done{}; }
  pendra_app::Done hide() override { return {}; }
  pendra_app::Done minimize() override { return {}; }
  pendra_app::Done unminimize() override { return {}; }
  pendra_app::Done focus() override { return ++focuses, pendra_app::Done{}; }
  pendra_app::Done resize(std::uint32_t, std::uint32_t) override { return {}; }
  pendra_app::Done center() override { return {}; }
  pendra_app::Done navigate(const std::string&) override { return {}; }
  std::string current_url() const override { return "http://127.0.0.1:1/index.html"; }
};
struct Events final : pendra_service::UiEventSink {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard g(mu);
    got.emplace_back(std::string(event), payload);
  }
  std::size_t size() {
    std::lock_guard g(mu);
    return got.size();
  }
};

TEST_F(Tasks, DeliveryHandsLinksAndShowRequestsToTheWindowOnce) {
  asio::io_context loop;
  auto guard = asio::make_work_guard(loop);
  std::thread main_thread([&] { loop.run(); });
  Window window;
  auto events = std::make_shared<Events>();
  pendra_app::App app;
  app.data_dir = dir.path();
  app.main_loop = loop.get_executor();
  app.tasks = rt.executor();
  app.window = &window;
  app.events = events;
  app.page_booted = true;  // the page confirmed its start
  asio::co_spawn(rt.executor(), pendra_app::deliver_deeplinks(app, time), asio::detached);

  ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://import?x=1"));
  advance(1199ms);
  EXPECT_EQ(events->size(), 0u);
  advance(1ms);
  EXPECT_TRUE(eventually([&] { return events->size() == 1; }));
  {
    std::lock_guard g(events->mu);
    EXPECT_EQ(events->got[0].first, "pendra-deeplink");
    EXPECT_EQ(events->got[0].second, nlohmann::json("pendra://import?x=1"));
  }
  EXPECT_TRUE(eventually([&] { return window.shows == 1 && window.focuses == 1; }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending_deeplink.txt"));
  advance(1200ms);
  advance(1200ms);
  EXPECT_EQ(events->size(), 1u);

  ASSERT_TRUE(pendra_app::write_show_request(dir.path()));
  advance(1200ms);
  EXPECT_TRUE(eventually([&] { return window.shows == 2; }));
  advance(1200ms);
  EXPECT_EQ(window.shows.load(), 2);
  EXPECT_EQ(window.focuses.load(), 1);
  EXPECT_EQ(events->size(), 1u);

  rt.context().stop();
  guard.reset();
  loop.stop();
  main_thread.join();
}

}  // namespace
