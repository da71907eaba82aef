// The user's main job through the program, as a new user would do it: a
// subscription served on loopback (Base64 ss:// links to a local ss-server),
// its nodes, a connect, a 20 MB download through the address the state
// reports, the global mode and back, the disconnect and the end.

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/pendra_process.hpp"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::PendraProcess;

using koru_test::command_output;
using namespace std::chrono_literals;

std::string sha256_of(const std::filesystem::path& file) {
  return command_output("sha256sum " + file.string() + " | cut -d' ' -f1");
}

class MainJob : public pendra_app_test::CommandTest {
 protected:
  // The program on free ports, its egress check at `check_path` of the
  // test's web server, which it may fetch subscriptions from.
  std::unique_ptr<PendraProcess> start_program(const Home& home, const std::string& check_path) {
    pendra_test::write_loopback_settings(home, web().url(check_path));
    return PendraProcess::start(home, {.args = {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)}});
  }
};

TEST_F(MainJob, SubscribeConnectDownloadAndLeave) {
  KORU_REQUIRE_PEER(koru_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  const std::uint16_t ss2 = start_ss();
  ASSERT_NE(ss2, 0);
  const std::string sub = serve_subscription(
      "sub.txt", {pendra_app_test::ss_link(ss, "first"), pendra_app_test::ss_link(ss2, "second")});
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(peers.path() / "big.bin", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (int i = 0; i < 20; ++i) {
      random.read(block.data(), std::streamsize(block.size()));
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  const std::string want = sha256_of(peers.path() / "big.bin");
  ASSERT_EQ(want.size(), 64u);

  Home home;
  auto p = start_program(home, "/status/204");
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");

  EXPECT_EQ(p->call("pendra_subscription_add", {{"name", "Home"}, {"url", sub}}), json({{"ok", {{"count", 2}, {"skipped", json::array()}}}}));
  const json nodes = p->call("pendra_nodes", json::object());
  ASSERT_TRUE(nodes.contains("ok")) << nodes;
  ASSERT_EQ(nodes["ok"].size(), 2u) << nodes;
  EXPECT_EQ(nodes["ok"][0]["name"], "first");
  EXPECT_EQ(nodes["ok"][1]["name"], "second");

  const json connected = p->call("pendra_connect", {{"nodeId", nodes["ok"][0]["id"]}});
  ASSERT_TRUE(connected.contains("ok")) << connected << p->output();
  const json state = p->call("pendra_state", json::object());
  ASSERT_TRUE(state.contains("ok")) << state;
  const std::string address = state["ok"]["listen_addr"].get<std::string>();
  EXPECT_EQ(json(address), connected["ok"]);

  auto download = [&](const char* name) {
    const auto file = home.root() / name;
    command_output(fmt::format("curl -sS --max-time 60 -x http://{} -o {} {}", address, file.string(),
                               web().url("/file/big.bin")));
    return sha256_of(file);
  };
  EXPECT_EQ(download("rule.bin"), want);

  // Global: loopback destinations too go through the node.
  EXPECT_EQ(p->call("pendra_proxy_mode", {{"mode", "global"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(p->call("pendra_state", json::object())["ok"]["mode"], "global");
  EXPECT_EQ(download("global.bin"), want);
  EXPECT_EQ(p->call("pendra_proxy_mode", {{"mode", "rule"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(p->call("pendra_state", json::object())["ok"]["mode"], "rule");

  EXPECT_EQ(p->call("pendra_disconnect", json::object()), json({{"ok", nullptr}}));
  EXPECT_NE(
      command_output(fmt::format("curl -s --max-time 5 -x http://{} -o /dev/null -w '%{{http_code}}' {}",
                                 address, web().url("/status/204"))),
      "204");

  // Connected again, then ended: the engine's port closes with the door's.
  ASSERT_TRUE(p->call("pendra_connect", {{"nodeId", nodes["ok"][1]["id"]}}).contains("ok"));
  const auto port_of = [](const std::string& a) {
    return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  };
  const auto listening = p->listening_ports();
  EXPECT_NE(std::find(listening.begin(), listening.end(), port_of(address)), listening.end());
  EXPECT_EQ(p->terminate(), 0) << p->output();
  EXPECT_TRUE(p->nothing_left_listening());
  const auto& before = p->ports_before_exit();
  EXPECT_NE(std::find(before.begin(), before.end(), port_of(address)), before.end());
}

// A node whose way out fails its check after the connect: the page hears of
// it on /events, one event per connect, in the order of the connects.
TEST_F(MainJob, ConnectEventsReachThePageInOrder) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  const std::uint16_t ss2 = start_ss();
  ASSERT_NE(ss2, 0);
  const std::string sub =
      serve_subscription("sub.txt", {pendra_app_test::ss_link(ss, "first"), pendra_app_test::ss_link(ss2, "second")});
  Home home;
  auto p = start_program(home, "/status/503");
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  auto events = p->events();
  ASSERT_TRUE(events);
  ASSERT_EQ(p->call("pendra_subscription_add", {{"name", "Home"}, {"url", sub}}), json({{"ok", {{"count", 2}, {"skipped", json::array()}}}}));
  const json nodes = p->call("pendra_nodes", json::object());
  ASSERT_EQ(nodes["ok"].size(), 2u) << nodes;

  for (const char* name : {"first", "second"}) {
    const json node = nodes["ok"][std::string(name) == "first" ? 0 : 1];
    ASSERT_EQ(node["name"], name);
    const json connected = p->call("pendra_connect", {{"nodeId", node["id"]}});
    ASSERT_TRUE(connected.contains("ok")) << connected << p->output();
  }
  for (const char* name : {"first", "second"}) {
    auto event = events->next(15s);
    ASSERT_TRUE(event) << name << p->output();
    EXPECT_EQ(event->name, "tarvo-event");
    EXPECT_EQ(event->data["kind"], "warn");
    EXPECT_EQ(event->data["title"], "节点已连接但出站不通");
    const std::string detail = event->data["detail"].get<std::string>();
    EXPECT_EQ(detail.rfind(std::string(name) + " 暂时无法访问外网", 0), 0u) << detail;
    EXPECT_NE(detail.find("/status/503"), std::string::npos) << detail;
  }
  EXPECT_FALSE(events->next(2s));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
