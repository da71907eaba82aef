// The program on a desktop: `pendra` (not headless) under Xvfb with a
// session bus of its own, a StatusNotifierWatcher stub on that bus so that
// its tray icon registers, and the system proxy in dconf behind that bus.
// The user presses the hotkeys with xdotool and picks the tray's items as a
// panel would, with dbusmenu "clicked" events.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/require_peer.hpp"
#include "koru_test/eventually.hpp"
#include "support/pendra_process.hpp"
#include "support/desktop.hpp"
#include "support/program_fixture.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::Home;
using pendra_test::PendraProcess;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A socket listening on a free loopback port that nobody answers on (-1
// when it cannot be made).
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};
Listening listen_on_loopback() {
  Listening out;
  out.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(out.fd, 16) != 0 ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (out.fd >= 0) ::close(out.fd);
    return Listening{};
  }
  out.port = ntohs(at.sin_port);
  return out;
}

using koru_test::eventually;


class TrayDesktop : public pendra_test::ProgramTest {
 protected:
  Home home;
  koru_test::TempDir desk;
  std::unique_ptr<pendra_test::Desktop> desktop;
  std::unique_ptr<koru_test::Peer> watcher;

  fs::path items_file() const { return desk.path() / "items.jsonl"; }
  fs::path log_file() const { return home.data() / "logs" / "tarvo-runtime.log"; }

  // The home's desktop (a display, the session bus with its services, dconf
  // among them, seeing the home's folders) and the watcher on that bus.
  // False when one did not come up.
  bool start_desktop() {
    desktop = pendra_test::Desktop::start(home);
    if (!desktop) return false;
    watcher = koru_test::Peer::start({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + desktop->bus().address(),
                                      "/usr/bin/python3", PENDRA_SNI_WATCHER, items_file().string()},
                                     desk.path() / "watcher.log");
    return watcher && eventually([&] { return fs::exists(items_file().string() + ".ready"); });
  }

  std::string desktop_command(const std::string& command) const { return desktop->command(command); }
  std::string gsettings(const std::string& args) const { return desktop->gsettings(args); }

  std::unique_ptr<PendraProcess> start_pendra(const json& settings) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "app_settings.json") << settings.dump();
    return PendraProcess::start(
        home, {.args = {"--data-dir", home.data().string(), "--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)},
               .env = desktop->env(),
               .headless_data_dir = false});
  }

  // The tray's registration as the watcher saw it.
  json tray_item() {
    json item;
    eventually([&] {
      const std::string text = read(items_file());
      if (text.find('\n') == std::string::npos) return false;
      item = json::parse(text.substr(0, text.find('\n')), nullptr, false);
      return true;
    });
    return item;
  }

  // A "clicked" event on the tray item labelled `label`, as a panel sends it.
  std::string click(const json& item, const std::string& label) {
    for (const auto& entry : item["items"])
      if (entry[1] == label)
        return koru_test::command_output(desktop_command(fmt::format(
            "timeout 10 gdbus call --session --dest {} --object-path {} --method com.canonical.dbusmenu.Event {} clicked "
            "'<int32 0>' 0",
            item["bus"].get<std::string>(), item["menu"].get<std::string>(), entry[0].get<int>())));
    ADD_FAILURE() << "no item " << label << " in " << item;
    return {};
  }

  void require_desktop() {
    for (const char* program : {"Xvfb", "xdotool", "dbus-daemon", "gdbus", "gsettings"})
      KORU_REQUIRE_PEER(koru_test::find_program(program), std::string(program) + " is not installed (scripts/setup)");
    KORU_REQUIRE_PEER(fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"),
                      "dconf-gsettings-backend is not installed (scripts/setup)");
    ASSERT_TRUE(start_desktop()) << pendra_test::Desktop::logs(home) << read(desk.path() / "watcher.log");
    // The user's own setting, which must come back.
    gsettings("set org.gnome.system.proxy autoconfig-url 'http://pac.example/proxy.pac'");
    gsettings("set org.gnome.system.proxy mode 'auto'");
    ASSERT_EQ(gsettings("get org.gnome.system.proxy mode"), "'auto'");
  }

  json base_settings() const {
    return {{"hotkeys_enabled", true},
            {"mixed_port", koru_test::free_port()},
            {"api_port", koru_test::free_port()},
            {"dns_nameserver", "127.0.0.1"}};
  }
};

TEST_F(TrayDesktop, HotkeysCycleTheModeAndQuitRestoresTheSystemProxy) {
  require_desktop();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  json settings = base_settings();
  settings["test_url"] = web().url("/status/204");
  auto p = start_pendra(settings);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");

  // The icon registered with its title and the seven items in order.
  const json item = tray_item();
  ASSERT_TRUE(item.is_object() && item.contains("items")) << item << read(desk.path() / "watcher.log");
  EXPECT_EQ(item["title"], "Pendra");
  std::vector<std::string> labels;
  for (const auto& entry : item["items"]) labels.push_back(entry[1]);
  EXPECT_EQ(labels, (std::vector<std::string>{"连接 / 断开代理", "切换到最快节点", "分流规则", "全局代理", "直连",
                                              "显示主窗口", "退出"}));

  // Ctrl+Shift+R three times: global, direct, rule again.
  for (const char* want : {"global", "direct", "rule"}) {
    koru_test::command_output(desktop_command("timeout 10 xdotool key ctrl+shift+r"));
    EXPECT_TRUE(eventually([&] { return p->call("pendra_state", json::object())["ok"]["mode"] == want; }))
        << want << read(log_file());
  }
  // A tray mode item, picked as a panel does.
  click(item, "全局代理");
  EXPECT_TRUE(eventually([&] { return p->call("pendra_state", json::object())["ok"]["mode"] == "global"; }));

  // Connected: the system proxy is ours.
  const auto ids = subscribe(*p, "S", {pendra_app_test::ss_link(ss, "n")});
  ASSERT_EQ(ids.size(), 1u) << read(log_file());
  ASSERT_TRUE(p->call("pendra_connect", {{"nodeId", ids[0]}}).contains("ok")) << read(log_file());
  EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'manual'");

  // "退出": the process ends by itself, the user's proxy back.
  click(item, "退出");
  EXPECT_EQ(p->wait_exit(15s), 0) << p->output();
  EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'auto'");
  EXPECT_EQ(gsettings("get org.gnome.system.proxy autoconfig-url"), "'http://pac.example/proxy.pac'");
  const std::string log = read(log_file());
  EXPECT_NE(log.find("TRAY: menu item id=quit"), std::string::npos) << log;
  EXPECT_NE(log.find("EXIT: system proxy restored"), std::string::npos) << log;
}

// A tray connect that cannot start is not dropped: the page hears of it
// with the refusal's text, and the log has its kind.
// No browser of ours on the display: the tray's 显示主窗口 opens the page in
// the user's browser (xdg-open, a stand-in here that notes its argument)
// with a boot address of its own, good once.
TEST_F(TrayDesktop, WithoutABrowserOfOursTheTrayOpensThePageInTheUsersBrowser) {
  require_desktop();
  if (HasFatalFailure() || IsSkipped()) return;
  const fs::path bin = desk.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = desk.path() / "opened.txt";
  std::ofstream(bin / "xdg-open") << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n", opened.string());
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(home.data());
  std::ofstream(home.data() / "app_settings.json") << base_settings().dump();
  auto env = desktop->env();
  env["PENDRA_CHROMIUM"] = (desk.path() / "no-such-browser").string();
  env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  auto p = PendraProcess::start(home, {.args = {"--data-dir", home.data().string()}, .env = env, .headless_data_dir = false});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const json item = tray_item();
  ASSERT_TRUE(item.contains("items")) << item;

  std::vector<std::string> urls;
  for (int i = 0; i < 2; ++i) {
    click(item, "显示主窗口");
    ASSERT_TRUE(eventually([&] {
      const std::string text = read(opened);
      return std::count(text.begin(), text.end(), '\n') == i + 1;
    }))
        << read(log_file());
    std::istringstream lines(read(opened));
    urls.clear();
    for (std::string line; std::getline(lines, line);) urls.push_back(line);
  }
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_NE(urls[0], urls[1]);
  for (const auto& url : urls) {
    const std::string prefix = fmt::format("http://127.0.0.1:{}/boot?t=", p->port());
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    auto boot = [&] { return p->fetch({.target = url.substr(url.find("/boot"))}); };
    auto first = boot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303) << url;
    auto again = boot();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403) << url;
  }
  EXPECT_NE(read(log_file()).find("WINDOW: no browser found"), std::string::npos);
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

TEST_F(TrayDesktop, ATrayConnectThatCannotStartReachesThePage) {
  require_desktop();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  // Another program holds the HTTP listener's port.
  const Listening holder = listen_on_loopback();
  ASSERT_GE(holder.fd, 0);
  const std::uint16_t taken = holder.port;
  json settings = base_settings();
  settings["test_url"] = web().url("/status/204");
  settings["http_port"] = taken;
  auto p = start_pendra(settings);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const json item = tray_item();
  ASSERT_TRUE(item.contains("items")) << item;
  const auto ids = subscribe(*p, "S", {pendra_app_test::ss_link(ss, "n")});
  ASSERT_EQ(ids.size(), 1u) << read(log_file());
  const std::string id = ids[0];
  ASSERT_EQ(p->call("pendra_node_select", {{"nodeId", id}}), json({{"ok", nullptr}})) << read(log_file());
  auto events = p->events();
  ASSERT_TRUE(events);

  click(item, "连接 / 断开代理");
  std::optional<json> refused;
  while (!refused) {
    auto e = events->next(20s);
    ASSERT_TRUE(e) << read(log_file());
    if (e->name == "tarvo-event" && e->data["kind"] == "error") refused = e->data;
  }
  EXPECT_EQ((*refused)["title"], "连接失败");
  const std::string detail = (*refused)["detail"];
  EXPECT_NE(detail.find(std::to_string(taken)), std::string::npos) << detail;
  const std::string log = read(log_file());
  const auto logged = log.find("TRAY: connect failed");
  ASSERT_NE(logged, std::string::npos) << log;
  EXPECT_NE(log.find("kind=PORT_IN_USE", logged), std::string::npos) << log;
  EXPECT_EQ(p->call("pendra_state", json::object())["ok"]["connected"], false);
  ::close(holder.fd);
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

TEST_F(TrayDesktop, QuitEndsTheProcessWhileTheEngineCannotStop) {
  require_desktop();
  if (HasFatalFailure() || IsSkipped()) return;
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  // A check address that takes connections and never answers: the connect
  // holds the service's lifecycle lock for its 10 s probe, and the exit's
  // disconnect waits behind it.
  const Listening silent = listen_on_loopback();
  ASSERT_GE(silent.fd, 0);
  json settings = base_settings();
  settings["test_url"] = fmt::format("http://127.0.0.1:{}/generate_204", silent.port);
  auto p = start_pendra(settings);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const json item = tray_item();
  ASSERT_TRUE(item.contains("items")) << item;

  const auto ids = subscribe(*p, "S", {pendra_app_test::ss_link(ss, "n")});
  ASSERT_EQ(ids.size(), 1u) << read(log_file());
  const std::string id = ids[0];
  std::thread connecting([&] { (void)p->call("pendra_connect", {{"nodeId", id}}, 30s); });
  EXPECT_TRUE(eventually([&] { return read(log_file()).find("CONNECT: engine started") != std::string::npos; }))
      << read(log_file());

  const auto asked = std::chrono::steady_clock::now();
  click(item, "退出");
  const auto code = p->wait_exit(15s);
  const auto took = std::chrono::steady_clock::now() - asked;
  connecting.join();
  ::close(silent.fd);
  EXPECT_EQ(code, 0) << p->output();
  EXPECT_LT(took, 8s);  // the 3 s limit, well before the probe's 10 s
  EXPECT_EQ(gsettings("get org.gnome.system.proxy mode"), "'auto'");
  const std::string log = read(log_file());
  EXPECT_NE(log.find("EXIT: proxy restore timed out after 3s"), std::string::npos) << log;
  EXPECT_EQ(log.find("system proxy enabled"), std::string::npos) << log;
}

}  // namespace
