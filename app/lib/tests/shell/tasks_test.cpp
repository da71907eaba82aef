// The shell's own tasks: the remembered node's connect at start, and on a
// driven clock the delivery of pending links and show requests to the page.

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
#include "support/service_inputs.hpp"

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_common/time/clock.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/store.hpp>

#include "pendra_app/app.hpp"
#include "shell/deeplink.hpp"
#include "shell/tasks.hpp"

namespace {

namespace log = koru_common::log;
using namespace std::chrono_literals;

// Until `done` holds, for at most 10 s of real time (the tasks run on
// other threads; the clock they wait on is the test's).
bool eventually(const std::function<bool()>& done) { return pendra_test::eventually(done, 10s); }

class Tasks : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{1};
  koru_test::TempDir dir;
  std::shared_ptr<koru_common::time::ManualTimeSource> time =
      std::make_shared<koru_common::time::ManualTimeSource>();
  std::shared_ptr<pendra_service::PendraService> svc;

  void SetUp() override {
    svc = std::make_shared<pendra_service::PendraService>(
        pendra_service_test::bare_inputs(dir.path(), std::make_shared<tarvo_engine::Engine>(rt.executor())));
  }
  // Moves the clock and waits until the task has parked on it again.
  void advance(std::chrono::steady_clock::duration d) {
    ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
    time->advance(d);
    ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
  }
};

TEST_F(Tasks, AutoConnectWithoutARememberedNodeDoesNothing) {
  log::Capture capture;
  auto done = asio::co_spawn(rt.executor(), pendra_app::auto_connect_at_start(svc), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.count(log::Level::Warn, ""), 0u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Tasks, AutoConnectOfAVanishedNodeWarnsOnce) {
  svc->rooms().settings.update([](auto& s) { s.last_node_id = "gone"; });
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
