// The set-up step over the headless window and shortcuts: the start-up
// switches of the settings file (only JSON true counts), the hotkeys with
// one held by another program, the order of its log lines and the page's
// events reaching the door's sink.

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_common/time/clock.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/store.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "pendra_app/headless.hpp"
#include "shell/deeplink.hpp"
#include "shell/setup.hpp"
#include "support/command_call.hpp"
#include "support/service_inputs.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace log = koru_common::log;
using namespace std::chrono_literals;
using nlohmann::json;

struct Events final : pendra_service::UiEventSink {
  std::mutex mu;
  std::vector<std::string> names;
  void emit(std::string_view event, const json&) override {
    std::lock_guard g(mu);
    names.emplace_back(event);
  }
};

class Setup : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{1};
  koru_test::TempDir dir;
  pendra_app::HeadlessWindow window{"http://127.0.0.1:1/index.html"};
  pendra_app::HeadlessShortcuts shortcuts{{.taken = {"Ctrl+Shift+T"}}};
  std::shared_ptr<Events> events = std::make_shared<Events>();
  pendra_app::App app;

  void SetUp() override {
    auto in = pendra_service_test::bare_inputs(dir.path(), std::make_shared<tarvo_engine::Engine>(rt.executor()));
    in.background.time = std::make_shared<koru_common::time::ManualTimeSource>();  // the service's loops too
    app.service = std::make_shared<pendra_service::PendraService>(std::move(in));
    app.data_dir = dir.path();
    app.tasks = rt.executor();
    app.main_loop = rt.executor();
    app.window = &window;
    app.shortcuts = &shortcuts;
    app.events = events;
  }
  void setup(const char* settings) {
    pendra_app::SetupTasks tasks;
    tasks.time = std::make_shared<koru_common::time::ManualTimeSource>();  // the loops stay parked
    pendra_app::setup_app(app, json::parse(settings), std::move(tasks));
  }
};

TEST_F(Setup, OnlyJsonTrueSwitchesAStepOn) {
  struct Case {
    const char* settings;
    bool visible;
    std::vector<std::string> hotkeys;
  } cases[] = {
      {R"({})", true, {}},
      {R"({"minimize_on_start":"true","hotkeys_enabled":1})", true, {}},
      {R"({"minimize_on_start":true})", false, {}},
      {R"([true])", true, {}},
      {R"({"hotkeys_enabled":true})", true, {"Ctrl+Shift+P", "Ctrl+Shift+R"}},
  };
  for (const auto& c : cases) {
    pendra_app::HeadlessWindow fresh_window{"http://127.0.0.1:1/index.html"};
    pendra_app::HeadlessShortcuts fresh_keys{{.taken = {"Ctrl+Shift+T"}}};
    app.window = &fresh_window;
    app.shortcuts = &fresh_keys;
    setup(c.settings);
    EXPECT_EQ(fresh_window.visible(), c.visible) << c.settings;
    EXPECT_EQ(fresh_keys.registered(), c.hotkeys) << c.settings;
  }
  app.window = &window;
  app.shortcuts = &shortcuts;
}

TEST_F(Setup, TakenHotkeyIsLoggedOnceAfterTheStart) {
  log::Capture capture;
  setup(R"({"hotkeys_enabled":true})");
  EXPECT_EQ(capture.count(log::Level::Warn, "HOTKEY: register failed"), 1u);
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("UI: ") || r.message.starts_with("APP_START: ") ||
        r.message.starts_with("HOTKEY: "))
      order.push_back(r.message);
    if (r.message == "HOTKEY: register failed") {
      ASSERT_TRUE(r.field("key"));
      EXPECT_EQ(*r.field("key"), "Ctrl+Shift+T");
      EXPECT_TRUE(r.field("error"));
    }
    if (r.message.starts_with("APP_START: ")) {
      ASSERT_TRUE(r.field("version"));
      EXPECT_EQ(*r.field("version"), "0.2.0");
      EXPECT_TRUE(r.field("pid"));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"UI: 记录内嵌界面地址", "APP_START: Pendra shell initialized",
                                             "HOTKEY: register failed"}));
  EXPECT_EQ(pendra_app::builtin_ui_url(), std::optional<std::string>("http://127.0.0.1:1/index.html"));
}

TEST_F(Setup, ServiceEventsReachThePageAndTheRememberedNodeIsTried) {
  app.service->rooms().settings.update([](auto& s) { s.last_node_id = "gone"; });
  log::Capture capture;
  setup(R"({"remember_proxy":true})");
  app.service->emit_ui_event("ok", "t", "d");
  {
    // The connection's own "pendra-state" events may come in between.
    std::lock_guard g(events->mu);
    std::vector<std::string> others;
    for (const auto& name : events->names)
      if (name != "pendra-state") others.push_back(name);
    EXPECT_EQ(others, std::vector<std::string>{"tarvo-event"});
  }
  for (int i = 0; i < 2000 && capture.count(log::Level::Warn, "REMEMBER_PROXY: auto connect failed") == 0;
       ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(capture.count(log::Level::Warn, "REMEMBER_PROXY: auto connect failed"), 1u);
}

// Deep links wait in their file until the page the window shows now has
// confirmed its start; another page must confirm again. The set-up's loops
// run on a clock the test drives.
TEST_F(Setup, LinksWaitForThePageShownNowToConfirmItsStart) {
  auto time = std::make_shared<koru_common::time::ManualTimeSource>();
  pendra_app::SetupTasks tasks;
  tasks.time = time;
  pendra_app::setup_app(app, json::object(), std::move(tasks));
  const auto table = pendra_app::make_command_table();
  const auto pending = dir.path() / "pending_deeplink.txt";
  auto links = [&] {
    std::lock_guard g(events->mu);
    return std::count(events->names.begin(), events->names.end(), "pendra-deeplink");
  };
  // One delivery round, and what it left on the main loop.
  auto round = [&] {
    for (int i = 0; i < 2000 && time->waiting() != 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(time->waiting(), 1u);  // the delivery (the service's loops wait on its own clock)
    time->advance(pendra_app::kDeeplinkEvery);
    for (int i = 0; i < 2000 && time->waiting() != 1; ++i) std::this_thread::sleep_for(5ms);
    asio::post(app.main_loop, asio::use_future).get();
  };

  ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://early"));
  round();
  round();
  EXPECT_EQ(links(), 0);
  EXPECT_TRUE(std::filesystem::exists(pending));

  ASSERT_TRUE(pendra_app_test::call(table, app, "pendra_ui_boot_ok"));
  round();
  EXPECT_EQ(links(), 1);
  EXPECT_FALSE(std::filesystem::exists(pending));

  // The window goes to another page: its links wait for its confirmation.
  asio::post(app.main_loop, asio::use_future([&] { return window.navigate("http://127.0.0.1:1/pendra/index.html"); }))
      .get();
  ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://later"));
  round();
  EXPECT_EQ(links(), 1);
  EXPECT_TRUE(std::filesystem::exists(pending));
  ASSERT_TRUE(pendra_app_test::call(table, app, "pendra_ui_boot_ok"));
  round();
  EXPECT_EQ(links(), 2);
  EXPECT_FALSE(std::filesystem::exists(pending));
}

// The tray is built once, after the rest of the start; a builder's error
// ends the program with the framework's fatal message.
TEST_F(Setup, TrayIsBuiltLastAndItsFailureEndsTheProgram) {
  struct Case {
    pendra_app::Done built;
    std::vector<int> exits;
  } cases[] = {{{}, {}}, {koru_common::fail(std::string("no menu")), {1}}};
  for (auto& c : cases) {
    std::vector<int> exits;
    app.request_exit = [&](int code) { exits.push_back(code); };
    log::Capture capture;
    int builds = 0;
    pendra_app::SetupTasks tasks;
    tasks.time = std::make_shared<koru_common::time::ManualTimeSource>();
    tasks.tray = [&] {
      ++builds;
      EXPECT_TRUE(capture.contains(log::Level::Info, "APP_START: Pendra shell initialized"));
      return c.built;
    };
    pendra_app::setup_app(app, json::object(), std::move(tasks));
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(capture.contains(log::Level::Error, "Failed to setup app: no menu"), !c.built);
  }
  app.request_exit = nullptr;
}

}  // namespace
