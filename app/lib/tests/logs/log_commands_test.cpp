// The log, diagnostics, statistics, window, hotkey and unlock-test commands
// through the table, on a real service over a temporary data folder.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <fmt/format.h>
#include <asio/io_context.hpp>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <koru_test/require_peer.hpp>

#include "support/command_call.hpp"
#include "support/http_fixture.hpp"
#include "support/service_peers.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_app::App;
using pendra_app::Done;
using pendra_app_test::call;
using pendra_app_test::text_of;

// The window as the commands see it: each call recorded with the thread it
// ran on; a failure text per call when the test asks for one.
class FakeWindow final : public pendra_app::WebViewHost {
 public:
  Done show() override { return note("show"); }
  Done hide() override { return note("hide"); }
  Done minimize() override { return note("minimize"); }
  Done unminimize() override { return note("unminimize"); }
  Done focus() override { return note("focus"); }
  Done resize(std::uint32_t w, std::uint32_t h) override { return note(fmt::format("resize {}x{}", w, h)); }
  Done center() override { return note("center"); }
  Done navigate(const std::string& url) override { return note("navigate " + url); }
  std::string current_url() const override { return {}; }

  std::vector<std::string> calls;
  std::set<std::thread::id> threads;
  std::map<std::string, std::string> failing;  // call -> its error text

 private:
  Done note(std::string what) {
    threads.insert(std::this_thread::get_id());
    calls.push_back(what);
    if (auto it = failing.find(what.substr(0, what.find(' '))); it != failing.end())
      return koru_common::fail(it->second);
    return {};
  }
};

// The shortcut facility with keys that another program holds.
class FakeShortcuts final : public pendra_app::GlobalShortcuts {
 public:
  Done register_shortcut(std::string_view key) override {
    if (held_elsewhere.count(std::string(key))) return koru_common::fail(std::string("HotKey already registered"));
    registered.insert(std::string(key));
    return {};
  }
  Done unregister_shortcut(std::string_view key) override {
    registered.erase(std::string(key));
    return {};
  }
  std::set<std::string> registered;
  std::set<std::string> held_elsewhere;
};

class LogCommands : public ::testing::Test, public pendra_service_test::ServiceWithPeers {
 protected:
  asio::io_context main_io;
  asio::executor_work_guard<asio::io_context::executor_type> main_work = asio::make_work_guard(main_io);
  std::thread main_thread{[this] { main_io.run(); }};
  FakeWindow window;
  FakeShortcuts shortcuts;
  // The exits asked for: from the task that answered, after its answer (the
  // program's own request posts to its main loop, and so may come from any
  // thread).
  std::future<int> exit_code() { return exit_.get_future(); }
  std::promise<int> exit_;
  std::atomic<bool> exit_asked_{false};
  App app;
  pendra_app::CommandTable table = pendra_app::make_command_table();

  ~LogCommands() override {
    main_io.stop();
    main_thread.join();
  }

  void SetUp() override { make({}); }

  void make(const std::vector<tarvo_node::Node>& nodes,
            const std::function<void(pendra_service::ServiceInputs&)>& adjust = {}) {
    if (service) (void)run_void(service->rooms().connection.disconnect());
    build(nodes, adjust);
    app.data_dir = dir.path();
    app.tasks = rt.executor();
    app.main_loop = main_io.get_executor();
    app.service = service;
    app.window = &window;
    app.shortcuts = &shortcuts;
    app.request_exit = [this](int code) {
      if (!exit_asked_.exchange(true)) exit_.set_value(code);
    };
  }

  pendra_app_test::Answered cmd(std::string_view name, const json& args = json::object()) {
    return call(table, app, name, args);
  }

  void write_log(const std::string& text) {
    std::filesystem::create_directories(service->log_path.parent_path());
    pendra_service_test::spill(service->log_path, text);
  }
};

std::string numbered(int from, int to, std::string_view end = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("line {}{}", i, end);
  return out;
}

TEST_F(LogCommands, LogsAnswerTheNewestWholeLines) {
  const std::string long_line(300'000, 'x');
  struct Case {
    std::string what;
    std::string file;
    json args;
    std::vector<std::string> lines;
  };
  auto lines = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("line {}", i));
    return out;
  };
  std::string exact = numbered(1, 3);
  exact.insert(0, std::string(262'144 - exact.size() - 1, 'y') + "\n");
  const Case cases[] = {
      {"no n: at most 100", numbered(1, 150), json::object(), lines(51, 150)},
      {"n null", numbered(1, 150), {{"n", nullptr}}, lines(51, 150)},
      {"n 3", numbered(1, 150), {{"n", 3}}, lines(148, 150)},
      {"n past the count", numbered(1, 5), {{"n", 1000}}, lines(1, 5)},
      {"n 0", numbered(1, 5), {{"n", 0}}, {}},
      {"no final line feed", numbered(1, 4) + "line 5", {{"n", 2}}, lines(4, 5)},
      {"Windows line ends", numbered(1, 3, "\r\n"), json::object(), lines(1, 3)},
      {"the line cut at 256 KiB is left out", long_line + "\n" + numbered(1, 2), json::object(), lines(1, 2)},
      {"a tail without a line feed", long_line, json::object(), {}},
      {"exactly 256 KiB is read whole", exact, {{"n", 4}}, {std::string(262'144 - numbered(1, 3).size() - 1, 'y'),
                                                           "line 1", "line 2", "line 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_log(c.file);
    auto answer = cmd("pendra_logs", c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(c.lines));
  }
  std::filesystem::remove(service->log_path);
  auto missing = cmd("pendra_logs");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("log not found: ")) << missing.error();
  EXPECT_EQ(text_of(cmd("pendra_logs", {{"n", -1}})),
            "invalid args `n` for command `pendra_logs`: invalid type: integer `-1`, expected u64");
}

// The page's text is one log line whatever it holds: no line feed, carriage
// return or escape sequence of its own reaches the log.
TEST_F(LogCommands, ClientLogCannotForgeLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"page loaded", "client page loaded"},
      {"ok\n2027-01-01T00:00:00.000 ERROR forged", "client ok\\n2027-01-01T00:00:00.000 ERROR forged"},
      {"a\rb\x1b[31mred\x7f", "client a\\rb\\u{1b}[31mred\\u{7f}"},
      {"", "client "},
      {"中文 «quotes» 'x'", "client 中文 «quotes» 'x'"},
  };
  for (const auto& [msg, line] : cases) {
    koru_common::log::Capture capture;
    auto answer = cmd("pendra_client_log", {{"msg", msg}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].target, "pendra_lib");
    EXPECT_EQ(records[0].level, koru_common::log::Level::Info);
    EXPECT_EQ(records[0].message, line);
    EXPECT_EQ(records[0].message.find_first_of("\n\r\x1b"), std::string::npos);
  }
}

TEST_F(LogCommands, WindowActionsRunOnTheMainLoop) {
  struct Case {
    std::string action;
    std::map<std::string, std::string> failing;
    std::string answer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"show", {}, "ok: null", {"show", "focus"}},
      {"show", {{"show", "gone"}}, "ok: null", {"show", "focus"}},  // errors ignored
      {"hide", {}, "ok: null", {"hide"}},
      {"hide", {{"hide", "hide refused"}}, "hide refused", {"hide"}},
      {"minimize", {{"minimize", "no"}}, "no", {"minimize"}},
      {"resize-sm", {}, "ok: null", {"resize 400x760", "center"}},
      {"resize-full", {{"center", "x"}}, "ok: null", {"resize 1280x800", "center"}},
      {"resize-sm", {{"resize", "too small"}}, "too small", {"resize 400x760"}},
      {"Hide", {}, "unknown window action: Hide", {}},
      {"", {}, "unknown window action: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    window.calls.clear();
    window.failing = c.failing;
    EXPECT_EQ(text_of(cmd("pendra_window", {{"action", c.action}})), c.answer);
    EXPECT_EQ(window.calls, c.calls);
  }
  EXPECT_EQ(window.threads, std::set<std::thread::id>{main_thread.get_id()});

  auto exited = exit_code();
  EXPECT_EQ(text_of(cmd("pendra_window", {{"action", "quit"}})), "ok: null");
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(exited.get(), 0);
  app.window = nullptr;
  EXPECT_EQ(text_of(cmd("pendra_window", {{"action", "show"}})), "no main window");
}

TEST_F(LogCommands, HotkeysRegisterInOrderAndStopAtTheFirstRefusal) {
  EXPECT_EQ(text_of(cmd("pendra_hotkeys_set", {{"enabled", true}})), "ok: true");
  EXPECT_EQ(shortcuts.registered, (std::set<std::string>{"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"}));
  EXPECT_EQ(text_of(cmd("pendra_hotkeys_set", {{"enabled", false}})), "ok: false");
  EXPECT_TRUE(shortcuts.registered.empty());

  shortcuts.held_elsewhere = {"Ctrl+Shift+T"};
  EXPECT_EQ(text_of(cmd("pendra_hotkeys_set", {{"enabled", true}})),
            "注册快捷键 Ctrl+Shift+T 失败: HotKey already registered");
  EXPECT_EQ(shortcuts.registered, std::set<std::string>{"Ctrl+Shift+P"});
  // Not a setting: nothing is saved.
  EXPECT_FALSE(std::filesystem::exists(service->settings_path));
}

TEST_F(LogCommands, StatisticsThroughTheTable) {
  auto server = tarvo_test::start_http_fixture(peers);
  KORU_REQUIRE_PEER(server, "python3 or the scripted HTTP server is missing");
  std::string base = server->url("/status/204");
  make({}, [&](pendra_service::ServiceInputs& in) {
    in.stats.install_id = "0123456789abcdef";
    in.stats.enabled = true;
    in.stats.first_seen = "2027-01-01T00:00:00+00:00";
    in.stats_env = [&base](const std::string& name) -> std::optional<std::string> {
      if (name == "TARVO_STATS_BASE") return base;
      return std::nullopt;
    };
  });
  auto state = cmd("pendra_stats");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, json({{"enabled", true}, {"endpoint", base}, {"first_seen", "2027-01-01T00:00:00+00:00"},
                          {"install_id_masked", "01234567••••"}, {"last_ping", nullptr}, {"local_only", false},
                          {"pings", 0}}));

  // Without "kind" the ping is a heartbeat; the answer is the state after it.
  auto pinged = cmd("pendra_stats_ping");
  ASSERT_TRUE(pinged) << pinged.error();
  EXPECT_EQ((*pinged)["pings"], 1);
  EXPECT_TRUE((*pinged)["last_ping"].is_string());
  ASSERT_EQ(server->requests().size(), 1U);
  const json body = json::parse(server->requests()[0]["text"].get<std::string>());
  EXPECT_EQ(body["kind"], "heartbeat");
  EXPECT_EQ(body["connected"], false);
  EXPECT_EQ(body["node_count"], 0);
  EXPECT_EQ((*cmd("pendra_stats_ping", {{"kind", "custom"}}))["pings"], 2);

  base = server->url("/status/404");
  EXPECT_EQ(text_of(cmd("pendra_stats_ping")), "统计发送失败：HTTP 404 Not Found");

  // Switched off: saved, nothing sent, nothing counted.
  auto off = cmd("pendra_stats_opt", {{"enabled", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(pendra_service::read_stats_state(dir.path()).value().enabled);
  const auto sent = server->requests().size();
  auto quiet = cmd("pendra_stats_ping");
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ((*quiet)["pings"], 2);
  EXPECT_EQ(server->requests().size(), sent);
}

TEST_F(LogCommands, DiagnosticsViewAndUpload) {
  auto server = tarvo_test::start_http_fixture(peers);
  KORU_REQUIRE_PEER(server, "python3 or the scripted HTTP server is missing");
  std::string base = server->url("/echo");
  make({}, [&](pendra_service::ServiceInputs& in) {
    in.diagnostics_endpoint.env = [&base](const std::string& name) -> std::optional<std::string> {
      if (name == "TARVO_DIAGNOSTICS_BASE") return base;
      return std::nullopt;
    };
  });
  auto view = cmd("pendra_diagnostics");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["log_tail"], "(日志文件为空或不存在)");
  EXPECT_TRUE((*view)["connected_node"].is_null());
  EXPECT_EQ((*view)["health"], "healthy");
  EXPECT_EQ((*view)["log_path"], service->log_path.string());

  write_log("one\nconnect ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#n password=hunter2\ntwo\n");
  view = cmd("pendra_diagnostics");
  EXPECT_EQ((*view)["log_tail"].get<std::string>().substr(0, 4), "two\n");  // newest first

  auto sent = cmd("pendra_diagnostics_upload", {{"level", "full"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["ok"], true);
  EXPECT_TRUE((*sent)["report_id"].get<std::string>().starts_with("PENDRA-"));
  const json echoed = json::parse((*sent)["server"]["body"].get<std::string>());
  const auto bundle = koru_common::base64::decode_standard(echoed["bundle"].get<std::string>());
  ASSERT_TRUE(bundle);
  const std::string payload(bundle->begin(), bundle->end());
  EXPECT_NE(payload.find("\"log_tail\":[\"two\""), std::string::npos) << payload;
  EXPECT_EQ(payload.find("hunter2"), std::string::npos) << payload;
  EXPECT_EQ(payload.find("YWVzLTI1Ni1nY206cGFzcw"), std::string::npos) << payload;

  base = server->url("/reject/503/maintenance");
  EXPECT_EQ(text_of(cmd("pendra_diagnostics_upload")), "服务端拒绝：503 Service Unavailable maintenance");
}

// The unlock tests go through the listener the engine has, also when it had
// to leave the configured port.
TEST_F(LogCommands, UnlockTestThroughTheEnginesListener) {
  EXPECT_EQ(text_of(cmd("pendra_unlock_test")), "请先连接节点再运行解锁测试");
  auto server = tarvo_test::start_http_fixture(peers);
  KORU_REQUIRE_PEER(server, "python3 or the scripted HTTP server is missing");
  auto node = start_dante("a");
  KORU_REQUIRE_PEER(node, "danted is not installed or does not start");
  asio::io_context holder_io;
  asio::ip::tcp::acceptor holder(holder_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  make({node->node}, [&](pendra_service::ServiceInputs& in) {
    in.settings.mixed_port = holder.local_endpoint().port();  // taken: the engine falls back
    in.unlock.lookup_base = server->url("/region/TW");
  });
  auto connected = run(service->rooms().connection.connect(node->node.id));
  ASSERT_TRUE(connected && *connected) << (connected && !*connected ? connected->error() : "");
  ASSERT_NE(**connected, "127.0.0.1:" + std::to_string(holder.local_endpoint().port()));

  auto answer = cmd("pendra_unlock_test", {{"only", "  bilibili_hk "}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["region"], "TW");
  ASSERT_EQ((*answer)["items"].size(), 1U);
  EXPECT_EQ((*answer)["items"][0]["status"], "supported");
  EXPECT_EQ(text_of(cmd("pendra_unlock_test", {{"only", "Bilibili_hk"}})), "未知的测试项");
}

}  // namespace
