// The tray's and the hotkeys' actions over a real service (two nodes served
// by local ss-servers, the fake registry as the system proxy): what each one
// did is read off the service, its log and the page's events; a refusal
// reaches the page.

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <pendra_service/rooms/selection.hpp>
#include <koru_core/core.hpp>
#include <koru_test/eventually.hpp>
#include <tarvo_engine/engine.hpp>

#include "koru_test/require_peer.hpp"
#include "pendra_app/headless.hpp"
#include "support/command_fixture.hpp"
#include "tray/tray_actions.hpp"

namespace {

using nlohmann::json;
using pendra_app::KeyState;
using namespace std::chrono_literals;
namespace log = koru_common::log;

// The page's events as the service sends them.
struct Events final : pendra_service::UiEventSink {
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard g(mu);
    got.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard g(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> got;
};

class TrayActions : public pendra_app_test::CommandTest {
 protected:
  pendra_app::HeadlessWindow window{"http://127.0.0.1:1/index.html"};
  std::vector<int> exits;
  std::vector<std::string> node_ids;
  std::shared_ptr<Events> events = std::make_shared<Events>();

  // `http_port`: the extra HTTP listener's port (none: no such listener).
  void build_service(std::optional<std::uint16_t> http_port = std::nullopt) {
    build({}, [&](pendra_service::ServiceInputs& in) { in.settings.http_port = http_port; });
    svc->set_event_sink(events);
  }
  // Two nodes, each on a local ss-server; the service over them.
  void build_with_nodes(std::optional<std::uint16_t> http_port = std::nullopt) {
    const std::uint16_t a = start_ss(), b = start_ss();
    KORU_REQUIRE_PEER(a != 0 && b != 0, "ss-server is not installed or does not start");
    build_service(http_port);
    const std::string sub =
        serve_subscription("s.txt", {pendra_app_test::ss_link(a, "a"), pendra_app_test::ss_link(b, "b")});
    ASSERT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", sub}}), json({{"count", 2}, {"skipped", json::array()}}));
    for (const auto& n : ok("pendra_nodes")) node_ids.push_back(n["id"]);
    app.window = &window;
    app.request_exit = [this](int code) { exits.push_back(code); };
  }

  bool running() {
    auto ask = [](std::shared_ptr<pendra_service::PendraService> s) -> asio::awaitable<bool> {
      auto state = s->state();
      co_return (co_await std::move(state)).engine_running;
    };
    return run(ask(svc));
  }
};

// A test's own loop as the task runtime: poll() runs what a handler
// started up to its first wait, and says how many handlers ran.
class HandlerLoop {
 public:
  explicit HandlerLoop(pendra_app::App& app) { app.tasks = io.get_executor(); }
  ~HandlerLoop() { until([] { return false; }, 300ms); }  // what is still in flight ends first
  std::size_t poll() {
    io.restart();
    return io.poll();
  }
  // No task of the loop is still in flight: a started task holds work until
  // it ends, wherever it waits.
  bool idle() {
    poll();
    return io.stopped();
  }
  // Runs the loop until `done` holds (60 s at most).
  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      if (io.run_for(10ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  asio::io_context io;
};

TEST_F(TrayActions, ConnectDependsOnTheEngineAndTheCurrentNode) {
  build_with_nodes();
  if (node_ids.empty()) return;

  // Stopped, no node yet: auto-select's pick, made current and connected.
  {
    log::Capture capture;
    run(pendra_app::tray_toggle_connection(svc));
    EXPECT_TRUE(capture.contains(log::Level::Info, "AUTO-SELECT"));
  }
  EXPECT_TRUE(running());
  const auto picked = svc->rooms().connection.current_node();
  ASSERT_TRUE(picked);
  EXPECT_NE(std::find(node_ids.begin(), node_ids.end(), *picked), node_ids.end());

  // Running: disconnected.
  run(pendra_app::tray_toggle_connection(svc));
  EXPECT_FALSE(running());
  EXPECT_EQ(svc->rooms().connection.current_node(), std::nullopt);

  // The engine stopped under the service while a node is current: that node
  // is connected again, not a new pick.
  const std::string other = node_ids[0] == *picked ? node_ids[1] : node_ids[0];
  ASSERT_TRUE(run(svc->rooms().connection.connect(other)));
  // The core's listener ended behind the service's back: a back end that
  // ends by itself, which fails the connection.
  auto stop_core = [](std::shared_ptr<tarvo_engine::Engine> e) -> asio::awaitable<bool> {
    auto stopping = e->core->stop();
    co_return co_await std::move(stopping);
  };
  ASSERT_TRUE(run(stop_core(engine)));
  ASSERT_TRUE(koru_test::eventually(
      [&] { return svc->rooms().connection.state() == pendra_service::ConnectionState::Failed; }));
  ASSERT_EQ(svc->rooms().connection.current_node(), other);
  {
    log::Capture capture;
    run(pendra_app::tray_toggle_connection(svc));
    EXPECT_FALSE(capture.contains(log::Level::Info, "AUTO-SELECT"));
  }
  EXPECT_TRUE(running());
  EXPECT_EQ(svc->rooms().connection.current_node(), other);
  EXPECT_EQ(events->take().size(), 0u);
}

TEST_F(TrayActions, MenuItemsStartTheirTaskOrActAtOnce) {
  build_with_nodes();
  if (node_ids.empty()) return;
  HandlerLoop loop(app);
  log::Capture capture;
  struct Case {
    const char* id;
    std::function<bool()> done;  // what its task leaves; none: no task starts
    std::uint64_t shows;
    std::vector<int> exits;
  } cases[] = {
      {"m_global", [&] { return svc->rooms().connection.mode() == "global"; }, 0, {}},
      {"m_direct", [&] { return svc->rooms().connection.mode() == "direct"; }, 0, {}},
      {"m_rule", [&] { return svc->rooms().connection.mode() == "rule"; }, 0, {}},
      // Its task ends after the pick is stored, well after its first line.
      {"fastest", [&] { return capture.contains(log::Level::Info, "AUTO-SELECT") && loop.idle(); }, 0, {}},
      {"show", {}, 1, {}},
      {"quit", {}, 0, {0}},
      {"Quit", {}, 0, {}},
      {"", {}, 0, {}},
      {"m_tun", {}, 0, {}},
      {"connect", [&] { return svc->rooms().connection.current_node().has_value(); }, 0, {}},
  };
  for (const auto& c : cases) {
    const auto shows = window.show_requests();
    exits.clear();
    pendra_app::on_tray_menu(app, c.id);
    const std::size_t ran = loop.poll();
    if (!c.done) {
      EXPECT_EQ(ran, 0u) << c.id;
    } else {
      EXPECT_GT(ran, 0u) << c.id;
      EXPECT_TRUE(loop.until(c.done)) << c.id;
    }
    EXPECT_EQ(window.show_requests() - shows, c.shows) << c.id;
    EXPECT_EQ(exits, c.exits) << c.id;
  }
  // "fastest" only selected; "connect" (no node current) connected the pick.
  EXPECT_TRUE(loop.until([&] { return running(); }));
  EXPECT_EQ(events->take().size(), 0u);
}

// What the tasks' callers never see, the page does: the refusal's text as
// an error event, and the log with its kind.
TEST_F(TrayActions, ARefusalReachesThePageAndTheLog) {
  // Another program holds the HTTP listener's port.
  const std::uint16_t taken = koru_test::free_port();
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), taken});
  build_with_nodes(taken);
  if (node_ids.empty()) return;
  ASSERT_TRUE(run(svc->rooms().selection.select_node(node_ids[0])));
  struct Case {
    std::function<asio::awaitable<void>()> act;
    const char* logged;
    const char* title;
  } cases[] = {
      {[&] { return pendra_app::hotkey_action(svc, "Ctrl+Shift+P"); }, "HOTKEY: connect failed", "连接失败"},
      {[&] { return pendra_app::tray_toggle_connection(svc); }, "TRAY: connect failed", "连接失败"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    run(c.act());
    EXPECT_FALSE(running()) << c.logged;
    ASSERT_EQ(capture.count(log::Level::Warn, c.logged), 1u) << c.logged;
    const auto got = events->take();
    ASSERT_EQ(got.size(), 1u) << c.logged;
    EXPECT_EQ(got[0].first, "tarvo-event");
    EXPECT_EQ(got[0].second["kind"], "error");
    EXPECT_EQ(got[0].second["title"], c.title);
    const std::string detail = got[0].second["detail"];
    EXPECT_NE(detail.find(std::to_string(taken)), std::string::npos) << detail;
    bool kind_logged = false;
    for (const auto& r : capture.records())
      if (r.message == c.logged)
        for (const auto& [k, v] : r.fields) kind_logged = kind_logged || (k == "kind" && v == "PORT_IN_USE");
    EXPECT_TRUE(kind_logged) << c.logged;
  }
}

TEST_F(TrayActions, ModeHotkeyCyclesThroughTheThreeModes) {
  build_service();
  EXPECT_EQ(svc->rooms().connection.mode(), "rule");
  for (const char* want : {"global", "direct", "rule"}) {
    run(pendra_app::hotkey_action(svc, "Ctrl+Shift+R"));
    EXPECT_EQ(svc->rooms().connection.mode(), want);
    EXPECT_EQ(ok("pendra_state")["mode"], want);
  }

  struct Case {
    std::optional<std::string> current;
    const char* next;
  } cases[] = {{"rule", "global"}, {"global", "direct"}, {"direct", "rule"},
               {std::nullopt, "global"}, {"Global", "rule"}, {"", "rule"}};
  for (const auto& c : cases) EXPECT_EQ(pendra_app::next_proxy_mode(c.current), c.next) << c.current.value_or("none");
}

TEST_F(TrayActions, TunHotkeyFollowsTheStatusText) {
  build_service();
  // The real status of a stopped engine: TUN on is asked, and the service's
  // refusal reaches the page.
  log::Capture capture;
  run(pendra_app::hotkey_action(svc, "Ctrl+Shift+T"));
  EXPECT_EQ(capture.count(log::Level::Warn, "HOTKEY: TUN switch failed"), 1u);
  const auto got = events->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second["title"], "开启 TUN 失败");

  struct Case {
    const char* status;
    bool enables;
  } cases[] = {
      {"Running", false}, {"running", false}, {"RUNNING", false},
      {"stopped", true},  {"failed", true},   {"running ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pendra_app::tun_hotkey_enables(c.status), c.enables) << c.status;
}

TEST_F(TrayActions, OnlyTheKeyDownOfAKnownHotkeyActs) {
  build_with_nodes();
  if (node_ids.empty()) return;
  HandlerLoop loop(app);
  for (const char* key : {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"}) pendra_app::on_hotkey(app, key, KeyState::Up);
  for (const char* key : {"Ctrl+Shift+X", "ctrl+shift+r", "Ctrl+Shift+R "}) pendra_app::on_hotkey(app, key, KeyState::Down);
  EXPECT_EQ(loop.poll(), 0u);

  // Stopped: Ctrl+Shift+P connects the selected node of the active profile.
  ASSERT_TRUE(run(svc->rooms().selection.select_node(node_ids[1])));
  pendra_app::on_hotkey(app, "Ctrl+Shift+P", KeyState::Down);
  ASSERT_TRUE(loop.until([&] { return svc->rooms().connection.current_node() == node_ids[1]; }));
  // Running: it disconnects.
  pendra_app::on_hotkey(app, "Ctrl+Shift+P", KeyState::Down);
  ASSERT_TRUE(loop.until([&] { return !svc->rooms().connection.current_node(); }));
  EXPECT_FALSE(running());
}

TEST_F(TrayActions, OnlyALeftClickReleasedShowsTheWindow) {
  build_service();
  using pendra_app::ButtonState;
  using pendra_app::MouseButton;
  struct Case {
    pendra_app::TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{.click = true, .button = MouseButton::Left, .state = ButtonState::Up}, true},
      {{.click = true, .button = MouseButton::Left, .state = ButtonState::Down}, false},
      {{.click = true, .button = MouseButton::Right, .state = ButtonState::Up}, false},
      {{.click = true, .button = MouseButton::Middle, .state = ButtonState::Up}, false},
      {{.click = false, .button = MouseButton::Left, .state = ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    app.window = &window;
    koru_common::log::Capture log;
    const auto shows = window.show_requests();
    pendra_app::on_tray_icon(app, c.event);
    EXPECT_EQ(window.show_requests() - shows, c.shows ? 1u : 0u);
    std::vector<std::string> lines;
    for (const auto& r : log.records()) lines.push_back(r.message);
    const std::vector<std::string> want =
        c.shows ? std::vector<std::string>{"TRAY: left-click, showing main window", "WINDOW: show", "WINDOW: unminimize",
                                           "WINDOW: focus"}
                : std::vector<std::string>{};
    EXPECT_EQ(lines, want);
  }
  // No window: nothing to show, nothing logged.
  app.window = nullptr;
  koru_common::log::Capture log;
  pendra_app::on_tray_icon(app, {.click = true, .button = MouseButton::Left, .state = ButtonState::Up});
  pendra_app::on_tray_menu(app, "show");
  EXPECT_TRUE(log.records().empty());
}

// On a display without a window of ours, the actions that show the window
// open the page in the user's browser as well; the others do not.
TEST_F(TrayActions, WithoutAWindowOfOursTheShowActionsOpenThePage) {
  build_service();
  using pendra_app::ButtonState;
  using pendra_app::MouseButton;
  int opened = 0;
  app.window = &window;
  app.open_page = [&opened] { ++opened; };
  struct Case {
    std::function<void()> act;
    int opens;
  } cases[] = {
      {[&] { pendra_app::on_tray_menu(app, "show"); }, 1},
      {[&] { pendra_app::on_tray_icon(app, {.click = true, .button = MouseButton::Left, .state = ButtonState::Up}); }, 1},
      {[&] { pendra_app::on_tray_icon(app, {.click = true, .button = MouseButton::Right, .state = ButtonState::Up}); }, 0},
      {[&] { pendra_app::on_tray_menu(app, "Show"); }, 0},
      {[&] { pendra_app::on_hotkey(app, "Ctrl+Shift+X", pendra_app::KeyState::Down); }, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int before = opened;
    cases[i].act();
    EXPECT_EQ(opened - before, cases[i].opens) << i;
  }
  app.open_page = nullptr;
}

}  // namespace
