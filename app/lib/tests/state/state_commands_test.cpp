// The state, subscription and start-up commands through the table: a
// subscription served by the scripted HTTP server on loopback, its nodes
// in front of ss-server, the snapshot before, during and after a
// connection, and the autostart entry in a temporary config folder.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <tarvo_profile/proxy.hpp>
#include <tarvo_subscription/update.hpp>

#include "engine/xray_service.hpp"
#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_xray.hpp"
#include "support/harness.hpp"
#include "support/profile_with_nodes.hpp"
#include "support/store_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::CommandTest;
using pendra_app_test::ss_link;

using StateCommands = CommandTest;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new user's road: a subscription added, its nodes listed, one connected,
// traffic through the address the snapshot names, the mode switched and
// back, and the disconnect that puts the user's proxy back.
TEST_F(StateCommands, SubscriptionToConnectionAndBack) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  build();
  // The second node's port has no server; only the first is connected.
  const std::string url =
      serve_subscription("sub.txt", {ss_link(ss, "first"), ss_link(koru_test::free_port(), "second")});
  // A payload file behind the node, and its digest.
  std::string blob(3 << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131) ^ (i >> 9));
  peers.write("blob.bin", blob);

  EXPECT_EQ(ok("pendra_subscription_add", {{"name", "  Home "}, {"url", " " + url + "\t"}}), json({{"count", 2}, {"skipped", json::array()}}));
  // The fetch carried the settings' agent, trimmed.
  ASSERT_FALSE(web().requests().empty());
  EXPECT_EQ(web().requests().back()["headers"]["user-agent"], std::string(pendra_app_test::kSubAgent));

  const json subs = ok("pendra_subscriptions");
  ASSERT_EQ(subs.size(), 1u) << subs.dump();
  const std::string id = subs[0]["id"];
  EXPECT_TRUE(id.starts_with("sub-")) << id;
  EXPECT_EQ(subs[0]["name"], "Home");
  EXPECT_EQ(subs[0]["url"], url);
  EXPECT_EQ(subs[0]["node_count"], 2);
  EXPECT_EQ(subs[0]["status"], "enabled");
  EXPECT_TRUE(subs[0]["updated_at"].is_string());

  const json nodes = ok("pendra_nodes");
  ASSERT_EQ(nodes.size(), 2u) << nodes.dump();
  EXPECT_EQ(nodes[0]["name"], "first");
  EXPECT_EQ(nodes[1]["name"], "second");
  EXPECT_EQ(nodes[0]["group"], "Home");
  EXPECT_EQ(nodes[0]["protocol"], "SS");
  EXPECT_EQ(nodes[0]["server"], "127.0.0.1");
  EXPECT_EQ(nodes[0]["port"], ss);
  EXPECT_EQ(nodes[0]["tls"], false);
  EXPECT_TRUE(nodes[0]["latency_ms"].is_null());

  const json stopped = ok("pendra_state");
  EXPECT_EQ(stopped["connected"], false);
  EXPECT_TRUE(stopped["node_id"].is_null());
  EXPECT_TRUE(stopped["node_name"].is_null());
  EXPECT_TRUE(stopped["backend"].is_null());
  EXPECT_TRUE(stopped["listen_addr"].is_null());
  EXPECT_EQ(stopped["engine_running"], false);
  EXPECT_EQ(stopped["engine_status"], "Stopped");
  EXPECT_EQ(stopped["mode"], "rule");
  EXPECT_EQ(stopped["system_proxy_enabled"], false);
  EXPECT_EQ(stopped["traffic"], json({{"upload_bytes", 0}, {"download_bytes", 0}, {"active_connections", 0}}));

  const json addr = ok("pendra_connect", {{"nodeId", nodes[0]["id"]}});
  ASSERT_TRUE(addr.is_string()) << addr.dump();
  EXPECT_TRUE(addr.get<std::string>().starts_with("127.0.0.1:")) << addr;
  EXPECT_EQ(ok("pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));

  const json running = ok("pendra_state");
  EXPECT_EQ(running["connected"], true);
  EXPECT_EQ(running["node_id"], nodes[0]["id"]);
  EXPECT_EQ(running["node_name"], "first");
  EXPECT_EQ(running["backend"], "koru");
  EXPECT_EQ(running["mode"], "global");
  ASSERT_TRUE(running["listen_addr"].is_string()) << running.dump();
  EXPECT_EQ(running["engine_status"], "Running (SOCKS5 " + running["listen_addr"].get<std::string>() + ")");
  EXPECT_EQ(running["system_proxy_enabled"], true);
  EXPECT_TRUE(running["last_error"].is_null());

  const std::string got = engine_test::curl("socks5h://" + running["listen_addr"].get<std::string>(),
                                            web().url("/file/blob.bin"));
  EXPECT_EQ(tarvo_subscription::sha256_hex(got), tarvo_subscription::sha256_hex(blob));
  const json traffic = ok("pendra_traffic");
  EXPECT_GE(traffic["download_bytes"].get<std::uint64_t>(), blob.size());

  EXPECT_EQ(ok("pendra_proxy_mode", {{"mode", "rule"}}), json(nullptr));
  EXPECT_EQ(ok("pendra_state")["mode"], "rule");
  EXPECT_EQ(ok("pendra_disconnect"), json(nullptr));
  const json after = ok("pendra_state");
  EXPECT_EQ(after["connected"], false);
  EXPECT_TRUE(after["node_id"].is_null());
  EXPECT_EQ(after["system_proxy_enabled"], false);
  EXPECT_EQ(after["engine_status"], "Stopped");
}

// Refusals of add: which text, and that no profile is left behind.
TEST_F(StateCommands, AddRefusals) {
  build();
  const std::string good = serve_subscription("one.txt", {ss_link(1080, "a")});
  const std::string unsupported = serve_subscription("none.txt", {"gopher://nothing", "plain text"});
  peers.write("empty.txt", "");
  // A loopback address the start did not admit.
  const std::uint16_t other = koru_test::free_port();
  struct Case {
    std::string name, url, error;
  };
  const Case cases[] = {
      {"   ", good, "订阅名称不能为空"},
      {"", "", "订阅名称不能为空"},
      {"n", " \t", "订阅链接不能为空"},
      {"n", "not a url", "订阅链接不可用：invalid URL: mismatch"},
      // The failure names what was left out.
      {"n", unsupported,
       "订阅解析失败：no supported nodes found; left out: node (unsupported format: unsupported scheme in URI), "
       "node (unsupported format: unsupported scheme in URI)"},
      {"n", web().url("/file/empty.txt"), "订阅下载失败：empty response"},
      {"n", web().url("/status/404"), "订阅下载失败：HTTP 404"},
      {"n", fmt::format("http://127.0.0.1:{}/sub", other), "订阅链接不可用：blocked URL (local/private address): 127.0.0.1"},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture logs;
    EXPECT_EQ(refused("pendra_subscription_add", {{"name", c.name}, {"url", c.url}}), c.error) << c.url;
    // The adding line comes before the checks, with the trimmed name.
    EXPECT_TRUE(logs.contains(koru_common::log::Level::Info, "SUBSCRIPTION: adding"));
  }
  EXPECT_EQ(ok("pendra_subscriptions"), json::array());
  EXPECT_EQ(ok("pendra_nodes"), json::array());
}

// Refresh and delete against a store holding a subscription, a local
// profile and a subscription-kind profile without a URL source.
TEST_F(StateCommands, RefreshAndDeleteEdges) {
  build([](tarvo_profile::ProfileStore& store) {
    auto local = tarvo_profile_test::make_profile("local-1", "2024-05-01T09:00:00Z");
    local.kind = tarvo_profile::ProfileKind::Local;
    local.source = tarvo_profile::ProfileSource{};
    ASSERT_TRUE(store.insert(std::move(local)));
    auto pasted = tarvo_profile_test::make_profile("pasted-1", "2024-05-01T09:30:00Z");
    pasted.kind = tarvo_profile::ProfileKind::Subscription;
    pasted.source.kind = tarvo_profile::ProfileSource::Kind::Pasted;
    ASSERT_TRUE(store.insert(std::move(pasted)));
    ASSERT_TRUE(store.set_active_profile("local-1"));
  });
  const std::string url = serve_subscription("sub.txt", {ss_link(1080, "a"), ss_link(1081, "b")});
  ASSERT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", url}}), json({{"count", 2}, {"skipped", json::array()}}));
  const json subs = ok("pendra_subscriptions");
  // The local profile is never listed; the pasted subscription is, without a URL.
  ASSERT_EQ(subs.size(), 2u) << subs.dump();
  EXPECT_EQ(subs[0]["id"], "pasted-1");
  EXPECT_EQ(subs[0]["url"], "");
  EXPECT_EQ(subs[0]["node_count"], 0);
  // Answers write the zero offset as "+00:00".
  EXPECT_EQ(subs[0]["updated_at"], "2024-05-01T09:30:00+00:00");
  const std::string id = subs[1]["id"];

  // The served list shrinks: refresh takes the new one.
  serve_subscription("sub.txt", {ss_link(1082, "c")});
  EXPECT_EQ(ok("pendra_subscription_refresh", {{"id", id}}), json(1));
  EXPECT_EQ(ok("pendra_nodes").size(), 1u);

  struct Case {
    std::string command, id, error;
  };
  const Case cases[] = {
      {"pendra_subscription_refresh", "nope", "订阅不存在（nope）"},
      {"pendra_subscription_refresh", " " + id, fmt::format("订阅不存在（ {}）", id)},
      {"pendra_subscription_refresh", "local-1", "这个配置不是订阅，无法刷新（local-1）"},
      {"pendra_subscription_refresh", "pasted-1", "这个配置不是订阅，无法刷新（pasted-1）"},
      {"pendra_subscription_delete", "local-1", "无法删除当前激活的订阅（local-1）：请先切换到其他订阅再删除"},
      {"pendra_subscription_delete", "nope", "订阅不存在（nope）"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, {{"id", c.id}}), c.error) << c.command << " " << c.id;

  // A failed fetch is answered unchanged and keeps the nodes.
  std::filesystem::remove(peers.path() / "sub.txt");
  EXPECT_EQ(refused("pendra_subscription_refresh", {{"id", id}}), "订阅下载失败：HTTP 404");
  EXPECT_EQ(ok("pendra_nodes").size(), 1u);

  EXPECT_EQ(ok("pendra_subscription_delete", {{"id", id}}), json(nullptr));
  EXPECT_EQ(ok("pendra_subscriptions").size(), 1u);
  // Deleted for good: a store loaded again from the file agrees.
  auto again = tarvo_profile::ProfileStore::load(data.path() / "profiles.json",
                                                 std::make_shared<tarvo_profile_test::FixedKey>());
  EXPECT_EQ(again.size(), 2u);
}

// The system proxy flag is the Internet Settings' "ProxyEnable" as a DWORD
// equal to 1, whoever set it.
TEST_F(StateCommands, SystemProxyFlagAsRead) {
  build();
  using tarvo_runtime::RegValue;
  struct Case {
    std::optional<RegValue> value;
    bool enabled;
  };
  const Case cases[] = {
      {RegValue::dword(1), true},  {RegValue::dword(0), false},     {RegValue::dword(2), false},
      {RegValue::text("1"), false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto key = registry.create_key(tarvo_runtime::kInternetSettingsKey);
    ASSERT_TRUE(key);
    if (c.value) {
      ASSERT_TRUE((*key)->set("ProxyEnable", *c.value));
    } else {
      (void)(*key)->remove("ProxyEnable");
    }
    EXPECT_EQ(ok("pendra_state")["system_proxy_enabled"], c.enabled) << (c.value ? c.value->data.size() : 0);
  }
}

TEST_F(StateCommands, LanStatus) {
  build();
  EXPECT_EQ(ok("pendra_lan_status"), json({{"enabled", false}, {"has_auth", false}, {"port", mixed_port}}));
  svc.reset();
  build({}, [](pendra_service::ServiceInputs& in) {
    in.lan_enabled = true;
    in.lan_credentials = tarvo_engine::LanCredentials{"user", "pass"};
  });
  EXPECT_EQ(ok("pendra_lan_status"), json({{"enabled", true}, {"has_auth", true}, {"port", mixed_port}}));
}

// The autostart entry in a config folder of the test's own.
TEST_F(StateCommands, Autostart) {
  build();
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  const auto config = data.path() / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const auto entry = config / "autostart" / "pendra.desktop";

  EXPECT_EQ(ok("pendra_autostart_get"), json(false));
  EXPECT_EQ(ok("pendra_autostart_set", {{"enabled", false}}), json(false));  // nothing to remove
  EXPECT_EQ(ok("pendra_autostart_set", {{"enabled", true}}), json(true));
  EXPECT_EQ(ok("pendra_autostart_get"), json(true));
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_file(entry).find("\nExec=" + exe + "\n"), std::string::npos) << read_file(entry);
  EXPECT_EQ(ok("pendra_autostart_set", {{"enabled", false}}), json(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // An empty entry does not count.
  std::filesystem::create_directories(entry.parent_path());
  std::ofstream(entry).close();
  EXPECT_EQ(ok("pendra_autostart_get"), json(false));

  // The config folder is a file: the entry's folder cannot be made.
  const auto blocked = data.path() / "a-file";
  std::ofstream(blocked) << "x";
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  EXPECT_EQ(refused("pendra_autostart_set", {{"enabled", true}}), "打开启动项注册表失败 (code 20)");

  // Unset, or not an absolute path: the config folder of HOME.
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  const auto home = data.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  for (const char* config_home : {"", "relative/config"}) {
    ::setenv("XDG_CONFIG_HOME", config_home, 1);
    EXPECT_EQ(ok("pendra_autostart_set", {{"enabled", true}}), json(true)) << config_home;
    EXPECT_TRUE(std::filesystem::exists(home / ".config" / "autostart" / "pendra.desktop")) << config_home;
    EXPECT_EQ(ok("pendra_autostart_set", {{"enabled", false}}), json(false)) << config_home;
  }
  ::setenv("HOME", saved_home.c_str(), 1);

  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace

namespace {

using nlohmann::json;
using StateCommands = pendra_app_test::CommandTest;

// The Xray child dies: the snapshot names the exit (with the status read
// before the check when it is the one that noticed); a new connection
// clears it.
TEST_F(StateCommands, XrayChildDeath) {
  const auto bin = peers.path() / "xray-bin";
  pendra_service_test::install_fake_xray(bin);
  ::setenv("XRAY_BIN_DIR", bin.c_str(), 1);
  engine->xray_work_root = peers.path() / "xray-work";
  engine->limits.xray_ready = std::chrono::seconds(5);
  tarvo_node::Node node;
  node.id = "xnode";
  node.name = "x-node";
  node.server = "127.0.0.1";
  node.port = 1;
  node.protocol = tarvo_node::ProtocolKind::Vless;
  node.credentials.kind = tarvo_node::CredentialKind::Vless;
  node.credentials.uuid = "0b7c6a63-2a3b-4c4d-9e5f-1a2b3c4d5e6f";
  node.transport = tarvo_node::NodeTransport{};
  node.transport->kind = tarvo_node::TransportKind::Xhttp;
  build([&](tarvo_profile::ProfileStore& store) {
    ASSERT_TRUE(store.insert(pendra_service_test::profile_with_nodes("p1", {node})));
  });
  const json addr = ok("pendra_connect", {{"nodeId", "xnode"}});
  ::unsetenv("XRAY_BIN_DIR");
  ASSERT_TRUE(addr.is_string());
  const json before = ok("pendra_state");
  EXPECT_EQ(before["backend"], "xray");
  EXPECT_TRUE(before["last_error"].is_null());
  EXPECT_EQ(ok("pendra_traffic")["active_connections"], 0);

  ASSERT_TRUE(engine->xray && engine->xray->service);
  const int pidfd = engine->xray->service->open_pidfd();
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::kill(engine->xray->service->pid(), SIGKILL), 0);
  pollfd exited{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 10'000), 1);
  ::close(pidfd);

  const json found = ok("pendra_state");
  ASSERT_TRUE(found["last_error"].is_string()) << found.dump();
  const std::string error = found["last_error"];
  EXPECT_TRUE(error.starts_with("xray backend exited (code ")) << found.dump();
  if (found["engine_status"] != before["engine_status"]) {
    EXPECT_EQ(found["engine_status"], "Failed: " + error);
  }
  const json next = ok("pendra_state");
  EXPECT_EQ(next["engine_status"], "Failed: " + error);
  EXPECT_EQ(next["engine_running"], false);
  EXPECT_EQ(next["connected"], false);
  EXPECT_TRUE(next["backend"].is_null());

  ::setenv("XRAY_BIN_DIR", bin.c_str(), 1);
  const json again = ok("pendra_connect", {{"nodeId", "xnode"}});
  ::unsetenv("XRAY_BIN_DIR");
  ASSERT_TRUE(again.is_string());
  const json running = ok("pendra_state");
  EXPECT_EQ(running["connected"], true);
  EXPECT_TRUE(running["last_error"].is_null()) << running.dump();
}

}  // namespace
