// The tray's and the hotkeys' actions over a real service (two nodes served
// by local ss-servers, the fake registry as the system proxy): each
// operation they call is recorded on its way to the service, so the test
// sees what was asked as well as what the service did.

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <tarvo_engine/engine.hpp>

#include "koru_test/require_peer.hpp"
#include "pendra_app/headless.hpp"
#include "support/command_fixture.hpp"
#include "tray/tray_actions.hpp"

namespace {

using nlohmann::json;
using pendra_app::KeyState;
using pendra_app::TrayOps;
using namespace std::chrono_literals;

class Calls {
 public:
  void add(std::string call) {
    std::lock_guard g(mu_);
    list_.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard g(mu_);
    return std::exchange(list_, {});
  }
  std::vector<std::string> seen() const {
    std::lock_guard g(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

class TrayActions : public pendra_app_test::CommandTest {
 protected:
  Calls calls;
  pendra_app::HeadlessWindow window{"http://127.0.0.1:1/index.html"};
  std::vector<int> exits;
  std::vector<std::string> node_ids;

  // Two nodes, each on a local ss-server; the service over them.
  void build_with_nodes() {
    const std::uint16_t a = start_ss(), b = start_ss();
    KORU_REQUIRE_PEER(a != 0 && b != 0, "ss-server is not installed or does not start");
    build();
    const std::string sub =
        serve_subscription("s.txt", {pendra_app_test::ss_link(a, "a"), pendra_app_test::ss_link(b, "b")});
    ASSERT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", sub}}), json(2));
    for (const auto& n : ok("pendra_nodes")) node_ids.push_back(n["id"]);
    app.window = &window;
    app.request_exit = [this](int code) { exits.push_back(code); };
  }

  // The service's operations, each call recorded first.
  TrayOps recorded() {
    TrayOps real = pendra_app::tray_ops(svc);
    TrayOps ops = real;
    ops.engine_running = [this, real]() {
      calls.add("engine_running");
      return real.engine_running();
    };
    ops.current_node = [this, real]() {
      calls.add("current_node");
      return real.current_node();
    };
    ops.connect = [this, real](std::string id) {
      calls.add("connect " + id);
      return real.connect(std::move(id));
    };
    ops.disconnect = [this, real]() {
      calls.add("disconnect");
      return real.disconnect();
    };
    ops.toggle_proxy = [this, real]() {
      calls.add("toggle_proxy");
      return real.toggle_proxy();
    };
    ops.auto_select = [this, real]() -> asio::awaitable<std::optional<std::string>> {
      calls.add("auto_select");
      auto selecting = real.auto_select();
      auto chosen = co_await std::move(selecting);
      calls.add("selected " + chosen.value_or("none"));
      co_return chosen;
    };
    ops.set_proxy_mode = [this, real](std::string mode) {
      calls.add("set_proxy_mode " + mode);
      return real.set_proxy_mode(std::move(mode));
    };
    ops.proxy_mode = [this, real]() {
      calls.add("proxy_mode");
      return real.proxy_mode();
    };
    ops.tun_status = [this, real]() {
      calls.add("tun_status");
      return real.tun_status();
    };
    ops.tun_enable = [this]() -> asio::awaitable<void> {
      calls.add("tun_enable");
      co_return;
    };
    ops.tun_disable = [this]() -> asio::awaitable<void> {
      calls.add("tun_disable");
      co_return;
    };
    return ops;
  }

  bool running() {
    auto ask = [](std::shared_ptr<pendra_service::PendraService> s) -> asio::awaitable<bool> {
      auto state = s->state();
      co_return (co_await std::move(state)).engine_running;
    };
    return run(ask(svc));
  }
};

// A test's own loop as the task runtime: what a handler started has made
// its first call once poll() returns.
class HandlerLoop {
 public:
  explicit HandlerLoop(pendra_app::App& app) { app.tasks = io.get_executor(); }
  ~HandlerLoop() { until([] { return false; }, 300ms); }  // what is still in flight ends first
  void poll() {
    io.restart();
    io.poll();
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

bool has(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::ranges::any_of(calls, [&](const std::string& c) { return c.starts_with(prefix); });
}

TEST_F(TrayActions, ConnectDependsOnTheEngineAndTheCurrentNode) {
  build_with_nodes();
  if (node_ids.empty()) return;

  // Stopped, no node yet: auto-select's pick, made current and connected.
  run(pendra_app::tray_toggle_connection(recorded()));
  auto seen = calls.take();
  ASSERT_EQ(seen.size(), 5u) << testing::PrintToString(seen);
  EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"engine_running", "current_node", "auto_select"}));
  const std::string picked = seen[3].substr(std::string("selected ").size());
  EXPECT_EQ(seen[4], "connect " + picked);
  EXPECT_TRUE(running());
  EXPECT_EQ(svc->current_node(), picked);

  // Running: disconnected.
  run(pendra_app::tray_toggle_connection(recorded()));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"engine_running", "disconnect"}));
  EXPECT_FALSE(running());
  EXPECT_EQ(svc->current_node(), std::nullopt);

  // The engine stopped under the service while a node is current: that node
  // is connected again, not a new pick.
  const std::string other = node_ids[0] == picked ? node_ids[1] : node_ids[0];
  ASSERT_TRUE(run(svc->connect(other)));
  // Stopped behind the service's back, as a back end that ends by itself.
  auto stop_engine = [](std::shared_ptr<tarvo_engine::Engine> e) -> asio::awaitable<bool> {
    auto stopping = tarvo_engine::stop_engine(*e);
    co_return static_cast<bool>(co_await std::move(stopping));
  };
  ASSERT_TRUE(run(stop_engine(engine)));
  ASSERT_EQ(svc->current_node(), other);
  run(pendra_app::tray_toggle_connection(recorded()));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"engine_running", "current_node", "connect " + other}));
  EXPECT_TRUE(running());
  EXPECT_EQ(svc->current_node(), other);
}

TEST_F(TrayActions, MenuItemsStartTheirTaskOrActAtOnce) {
  build_with_nodes();
  if (node_ids.empty()) return;
  HandlerLoop loop(app);
  const TrayOps ops = recorded();
  struct Case {
    const char* id;
    const char* first_call;  // what the started task asked first; none: no task
    std::function<bool()> done;
    std::uint64_t shows;
    std::vector<int> exits;
  } cases[] = {
      {"m_global", "set_proxy_mode global", [&] { return svc->current_proxy_mode() == "global"; }, 0, {}},
      {"m_direct", "set_proxy_mode direct", [&] { return svc->current_proxy_mode() == "direct"; }, 0, {}},
      {"m_rule", "set_proxy_mode rule", [&] { return svc->current_proxy_mode() == "rule"; }, 0, {}},
      {"fastest", "auto_select", [&] { return has(calls.seen(), "selected "); }, 0, {}},
      {"show", nullptr, {}, 1, {}},
      {"quit", nullptr, {}, 0, {0}},
      {"Quit", nullptr, {}, 0, {}},
      {"", nullptr, {}, 0, {}},
      {"m_tun", nullptr, {}, 0, {}},
      {"connect", "engine_running", [&] { return svc->current_node().has_value(); }, 0, {}},
  };
  for (const auto& c : cases) {
    const auto shows = window.show_requests();
    exits.clear();
    pendra_app::on_tray_menu(app, c.id, &ops);
    loop.poll();
    const auto seen = calls.seen();
    if (c.first_call == nullptr) {
      EXPECT_TRUE(seen.empty()) << c.id << ": " << testing::PrintToString(seen);
    } else {
      ASSERT_FALSE(seen.empty()) << c.id;
      EXPECT_EQ(seen.front(), c.first_call) << c.id;
      EXPECT_TRUE(loop.until(c.done)) << c.id << ": " << testing::PrintToString(calls.seen());
    }
    EXPECT_EQ(window.show_requests() - shows, c.shows) << c.id;
    EXPECT_EQ(exits, c.exits) << c.id;
    calls.take();
  }
  // "fastest" only selected; "connect" (no node current) connected the pick.
  EXPECT_TRUE(running());
}

TEST_F(TrayActions, ModeHotkeyCyclesThroughTheThreeModes) {
  build();
  EXPECT_EQ(svc->current_proxy_mode(), "rule");
  for (const char* want : {"global", "direct", "rule"}) {
    run(pendra_app::hotkey_action(recorded(), "Ctrl+Shift+R"));
    EXPECT_EQ(svc->current_proxy_mode(), want);
    EXPECT_EQ(ok("pendra_state")["mode"], want);
  }
  EXPECT_EQ(calls.take().size(), 6u);

  struct Case {
    std::optional<std::string> current;
    const char* next;
  } cases[] = {{"rule", "global"}, {"global", "direct"}, {"direct", "rule"},
               {std::nullopt, "global"}, {"Global", "rule"}, {"", "rule"}};
  for (const auto& c : cases) EXPECT_EQ(pendra_app::next_proxy_mode(c.current), c.next) << c.current.value_or("none");
}

TEST_F(TrayActions, TunHotkeyFollowsTheStatusText) {
  build();
  // The real status of a stopped engine: TUN on is asked (and refused by the service).
  run(pendra_app::hotkey_action(recorded(), "Ctrl+Shift+T"));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"tun_status", "tun_enable"}));

  struct Case {
    koru_common::Result<std::string, std::string> status;
    std::vector<std::string> want;
  } cases[] = {
      {std::string("Running"), {"tun_disable"}}, {std::string("running"), {"tun_disable"}},
      {std::string("RUNNING"), {"tun_disable"}}, {std::string("stopped"), {"tun_enable"}},
      {std::string("failed"), {"tun_enable"}},   {std::string("running "), {"tun_enable"}},
      {koru_common::fail(std::string("no status")), {}},
  };
  for (const auto& c : cases) {
    TrayOps ops = recorded();
    ops.tun_status = [s = c.status]() -> asio::awaitable<koru_common::Result<std::string, std::string>> { co_return s; };
    run(pendra_app::hotkey_action(ops, "Ctrl+Shift+T"));
    EXPECT_EQ(calls.take(), c.want) << c.status.value_or("error");
  }
}

TEST_F(TrayActions, OnlyTheKeyDownOfAKnownHotkeyActs) {
  build_with_nodes();
  if (node_ids.empty()) return;
  HandlerLoop loop(app);
  const TrayOps ops = recorded();
  for (const char* key : {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"}) pendra_app::on_hotkey(app, key, KeyState::Up, &ops);
  for (const char* key : {"Ctrl+Shift+X", "ctrl+shift+r", "Ctrl+Shift+R "}) pendra_app::on_hotkey(app, key, KeyState::Down, &ops);
  loop.poll();
  EXPECT_EQ(calls.take(), std::vector<std::string>{});

  // Stopped: Ctrl+Shift+P connects the selected node of the active profile.
  ASSERT_TRUE(run(svc->select_node(node_ids[1])));
  pendra_app::on_hotkey(app, "Ctrl+Shift+P", KeyState::Down, &ops);
  ASSERT_TRUE(loop.until([&] { return svc->current_node() == node_ids[1]; })) << testing::PrintToString(calls.seen());
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"engine_running", "toggle_proxy"}));
  // Running: it disconnects.
  pendra_app::on_hotkey(app, "Ctrl+Shift+P", KeyState::Down, &ops);
  ASSERT_TRUE(loop.until([&] { return !svc->current_node(); }));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"engine_running", "disconnect"}));
  EXPECT_FALSE(running());
}

TEST_F(TrayActions, OnlyALeftClickReleasedShowsTheWindow) {
  build();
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

}  // namespace
