// The user's system proxy through every end of the program: the desktop's
// proxy settings in dconf behind a session bus of the test's own, the user's
// manual proxy set there first, then the program connected and ended by
// kill -9 or a hang-up.

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/desktop.hpp"
#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::eventually;
using pendra_test::Home;
using pendra_test::log_file;
using pendra_test::PendraProcess;
using pendra_test::read_file;
using pendra_test::SessionBus;
namespace fs = std::filesystem;

class SystemProxyProgram : public pendra_app_test::CommandTest {
 protected:
  void require_desktop() {
    for (const char* program : {"dbus-daemon", "gsettings"})
      KORU_REQUIRE_PEER(koru_test::find_program(program), std::string(program) + " is not installed (scripts/setup)");
    KORU_REQUIRE_PEER(fs::exists("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"),
                      "dconf-gsettings-backend is not installed (scripts/setup)");
  }
  std::unique_ptr<PendraProcess> start(const Home& home, const SessionBus& bus) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "app_settings.json")
        << json{{"mixed_port", koru_test::free_port()}, {"api_port", koru_test::free_port()},
                {"dns_nameserver", "127.0.0.1"}, {"test_url", web().url("/status/204")}}
               .dump();
    return PendraProcess::start(
        home, {.args = {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)}, .env = bus.env()});
  }
  // The proxy as another program of the desktop reads it.
  static std::string proxy(const SessionBus& bus) {
    return bus.gsettings("get org.gnome.system.proxy mode") + " " +
           bus.gsettings("get org.gnome.system.proxy.http host") + ":" +
           bus.gsettings("get org.gnome.system.proxy.http port");
  }
};

TEST_F(SystemProxyProgram, TheUsersProxyComesBackAfterAKillAndAHangUp) {
  require_desktop();
  if (IsSkipped()) return;
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  auto session = SessionBus::start(home.root(), home);
  ASSERT_TRUE(session) << read_file(home.root() / "bus.log");
  const SessionBus& bus = *session;
  // The user's own: a manual corporate proxy.
  for (const char* set : {"set org.gnome.system.proxy.http host 'corp-proxy.example'",
                          "set org.gnome.system.proxy.http port 3128", "set org.gnome.system.proxy use-same-proxy true",
                          "set org.gnome.system.proxy mode 'manual'"})
    bus.gsettings(set);
  const std::string users = "'manual' 'corp-proxy.example':3128";
  ASSERT_EQ(proxy(bus), users);
  const std::string sub = serve_subscription("sub.txt", {pendra_app_test::ss_link(ss, "n")});

  // Connected, so the system proxy is ours; then the way the run ends.
  auto connected = [&](PendraProcess& p, bool add) {
    if (add) {
      EXPECT_EQ(p.call("pendra_subscription_add", {{"name", "S"}, {"url", sub}}), json({{"ok", {{"count", 1}, {"skipped", json::array()}}}}));
    }
    const json nodes = p.call("pendra_nodes", json::object());
    EXPECT_TRUE(p.call("pendra_connect", {{"nodeId", nodes["ok"][0]["id"]}}).contains("ok")) << read_file(log_file(home));
    EXPECT_TRUE(proxy(bus).starts_with("'manual' '127.0.0.1':")) << proxy(bus);
  };
  {
    auto p = start(home, bus);
    ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
    connected(*p, true);
    EXPECT_EQ(p->terminate(SIGKILL), std::nullopt);
  }
  EXPECT_NE(proxy(bus), users) << "the killed run's proxy is still set";
  // The user's settings wait beside the marker, theirs alone.
  const fs::path saved = home.home() / ".local/state/pendra/ProxySaved";
  EXPECT_NE(read_file(saved).find("corp-proxy.example:3128"), std::string::npos) << read_file(saved);
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    // The next start puts them back before its page opens.
    auto p = start(home, bus);
    ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
    EXPECT_EQ(proxy(bus), users);
    EXPECT_NE(read_file(log_file(home)).find("APP_START: system proxy left by an earlier run restored"),
              std::string::npos);
    connected(*p, false);
    // The terminal or the session gone: the exit puts the user's proxy back.
    EXPECT_EQ(p->terminate(SIGHUP), 0) << p->output();
  }
  EXPECT_EQ(proxy(bus), users);
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_NE(read_file(log_file(home)).find("EXIT: system proxy restored"), std::string::npos);
}

// dconf without a session bus takes every write and passes none on: the
// connect says the system proxy failed, and neither the log nor the state
// claims it.
TEST_F(SystemProxyProgram, WithoutASessionBusTheSystemProxyFails) {
  require_desktop();
  if (IsSkipped()) return;
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  fs::create_directories(home.data());
  std::ofstream(home.data() / "app_settings.json")
      << json{{"mixed_port", koru_test::free_port()}, {"api_port", koru_test::free_port()},
              {"dns_nameserver", "127.0.0.1"}, {"test_url", web().url("/status/204")}}
             .dump();
  // No bus address, none in the runtime folder, no display to start one on.
  auto p = PendraProcess::start(home, {.args = {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)},
                                       .env = {{"GSETTINGS_BACKEND", "dconf"}, {"DBUS_SESSION_BUS_ADDRESS", ""}}});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const std::string sub = serve_subscription("sub.txt", {pendra_app_test::ss_link(ss, "n")});
  EXPECT_EQ(p->call("pendra_subscription_add", {{"name", "S"}, {"url", sub}}), json({{"ok", {{"count", 1}, {"skipped", json::array()}}}}));
  const json nodes = p->call("pendra_nodes", json::object());
  EXPECT_EQ(p->call("pendra_connect", {{"nodeId", nodes["ok"][0]["id"]}}),
            json({{"err", "系统代理设置失败，请检查网络设置后重试。"}, {"kind", "UNKNOWN"}}));
  const json state = p->call("pendra_state", json::object());
  EXPECT_EQ(state["ok"]["system_proxy_enabled"], false) << state;
  EXPECT_EQ(state["ok"]["connected"], false) << state;
  const std::string log = read_file(log_file(home));
  EXPECT_NE(log.find("WARN failed to enable system proxy error=\"failed to open Internet Settings: the desktop proxy "
                     "settings cannot be written: no session bus ("),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("system proxy enabled"), std::string::npos) << log;
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
