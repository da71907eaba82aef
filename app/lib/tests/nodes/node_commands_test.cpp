// The node, traffic, connection and version commands through the table:
// node rows of every protocol from served subscriptions, live connections
// through the engine in front of ss-server, and the version texts from the
// data folder and the Xray stand-in.

#include <gtest/gtest.h>


#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_xray.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::CommandTest;
using pendra_app_test::ss_link;

using NodeCommands = CommandTest;

constexpr std::string_view kUuid = "00000000-0000-4000-8000-000000000001";

// Every protocol the lists carry; tls is the TLS option where it is set
// (false stays false), false where it is not, true for the protocols that
// always speak TLS.
TEST_F(NodeCommands, RowsByProtocolAndTls) {
  build();
  peers.write("list.yaml", fmt::format(R"(proxies:
  - {{name: ss, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-256-gcm, password: p}}
  - {{name: vl-off, type: vless, server: 127.0.0.1, port: 444, uuid: {0}, tls: false}}
  - {{name: vl-on, type: vless, server: 127.0.0.1, port: 445, uuid: {0}, tls: true}}
  - {{name: vl-unset, type: vless, server: 127.0.0.1, port: 446, uuid: {0}}}
  - {{name: vm, type: vmess, server: 127.0.0.1, port: 447, uuid: {0}, alterId: 0, cipher: auto}}
  - {{name: tj, type: trojan, server: 127.0.0.1, port: 448, password: p}}
  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: 449, password: p}}
  - {{name: so, type: socks5, server: 127.0.0.1, port: 1080}}
  - {{name: ht, type: http, server: 127.0.0.1, port: 8080}}
  - {{name: at, type: anytls, server: 127.0.0.1, port: 450, password: p}}
  - {{name: sn, type: snell, server: 127.0.0.1, port: 451, psk: k, version: 4}}
)",
                                       kUuid));
  ASSERT_EQ(ok("pendra_subscription_add", {{"name", "Lists"}, {"url", web().url("/file/list.yaml")}}), 
            json({{"count", 11}, {"skipped", json::array()}}));
  // An http:// link stores the TLS option switched off, an https:// one on.
  ASSERT_EQ(ok("pendra_subscription_add",
               {{"name", "Links"},
                {"url", serve_subscription("l.txt", {ss_link(9, "one"), "http://127.0.0.1:8081#plain-http",
                                                     "https://127.0.0.1:8082#tls-http"})}}),
            json({{"count", 3}, {"skipped", json::array()}}));

  struct Row {
    std::string protocol;
    bool tls;
  };
  const std::map<std::string, Row> expected = {
      {"ss", {"SS", false}},          {"vl-off", {"VLESS", false}}, {"vl-on", {"VLESS", true}},
      {"vl-unset", {"VLESS", false}}, {"vm", {"VMess", false}},     {"tj", {"Trojan", false}},
      // Hysteria2 and AnyTLS always speak TLS.
      {"hy", {"Hysteria2", true}},     {"so", {"SOCKS5", false}},    {"ht", {"HTTP", false}},
      {"at", {"AnyTLS", true}},       {"sn", {"Snell", false}},     {"one", {"SS", false}},
      {"plain-http", {"HTTP", false}}, {"tls-http", {"HTTP", true}},
  };
  const json rows = ok("pendra_nodes");
  ASSERT_EQ(rows.size(), expected.size()) << rows.dump();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& r = rows[i];
    // Profiles one after another, the older first, each node once.
    EXPECT_EQ(r["group"], i < 11 ? "Lists" : "Links") << r.dump();
    auto it = expected.find(r["name"]);
    ASSERT_NE(it, expected.end()) << r.dump();
    EXPECT_EQ(r["protocol"], it->second.protocol) << r.dump();
    EXPECT_EQ(r["tls"], it->second.tls) << r.dump();
    EXPECT_TRUE(r["latency_ms"].is_null());
    EXPECT_EQ(r.size(), 8u);
  }
}

TEST_F(NodeCommands, EmptyStoreListsNothing) {
  build();
  EXPECT_EQ(ok("pendra_nodes"), json::array());
  EXPECT_EQ(ok("pendra_traffic"), json({{"upload_bytes", 0}, {"download_bytes", 0}, {"active_connections", 0}}));
  const json view = ok("pendra_connections");
  EXPECT_EQ(view["active"], json::array());
  EXPECT_EQ(view["history"], json::array());
  EXPECT_EQ(view["total_hosts"], 0);
  EXPECT_TRUE(view["now"].is_number_unsigned());
}

// A SOCKS5 tunnel through the engine to `port` on 127.0.0.1, left open.
asio::ip::tcp::socket open_tunnel(asio::io_context& io, const std::string& listen, std::uint16_t port) {
  const auto colon = listen.rfind(':');
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address(listen.substr(0, colon)),
             static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1)))});
  const std::uint8_t hello[] = {5, 1, 0};
  asio::write(s, asio::buffer(hello));
  std::uint8_t reply[10];
  asio::read(s, asio::buffer(reply, 2));
  const std::uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                  static_cast<std::uint8_t>(port & 0xff)};
  asio::write(s, asio::buffer(request));
  asio::read(s, asio::buffer(reply, 10));
  return s;
}

// Live connections through the engine: counted while open, then history.
TEST_F(NodeCommands, LiveConnectionsAndTraffic) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  build();
  ASSERT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", serve_subscription("s.txt", {ss_link(ss, "n")})}}),
            json({{"count", 1}, {"skipped", json::array()}}));
  const json listen = ok("pendra_connect", {{"nodeId", ok("pendra_nodes")[0]["id"]}});
  ASSERT_TRUE(listen.is_string());
  ASSERT_EQ(ok("pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  const std::string addr = ok("pendra_state")["listen_addr"];
  // The connect's own checks reached the same host through the core; each
  // connection counts once, so this one adds one.
  std::uint64_t counted_before = 0;
  const json before = ok("pendra_connections");
  for (const json& e : before["history"]) counted_before += e["count"].get<std::uint64_t>();

  asio::io_context io;
  auto tunnel = open_tunnel(io, addr, web().port);
  const std::string request = "GET /file/s.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(tunnel, asio::buffer(request));
  char first[16];
  asio::read(tunnel, asio::buffer(first));  // the answer has begun: the connection carries bytes

  const json traffic = ok("pendra_traffic");
  EXPECT_EQ(traffic["active_connections"], 1) << traffic.dump();
  EXPECT_GT(traffic["upload_bytes"].get<std::uint64_t>(), 0u);
  const json live = ok("pendra_connections");
  ASSERT_EQ(live["active"].size(), 1u) << live.dump();
  const json& row = live["active"][0];
  EXPECT_EQ(row["ip"], fmt::format("127.0.0.1:{}", web().port)) << row.dump();
  EXPECT_GE(row["up"].get<std::uint64_t>(), request.size());
  // It started a moment ago, in Unix seconds.
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(row["start"].get<std::int64_t>() - unix_now), 60) << row.dump();
  EXPECT_EQ(live["history"][0]["last_start"], row["start"]);
  EXPECT_EQ(live["total_hosts"], 1);
  ASSERT_EQ(live["history"].size(), 1u);
  EXPECT_EQ(live["history"][0]["active"], true);
  EXPECT_EQ(live["history"][0]["count"], counted_before + 1);
  // The first listing after the start writes the history file at once.
  EXPECT_TRUE(std::filesystem::exists(data.path() / "conn_history.json"));

  tunnel.close();
  json after;
  for (int i = 0; i < 200; ++i) {  // the engine notices the close a moment later
    after = ok("pendra_connections");
    if (after["active"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after["active"], json::array());
  ASSERT_EQ(after["history"].size(), 1u);
  EXPECT_EQ(after["history"][0]["active"], false);
  EXPECT_GE(after["history"][0]["ups"].get<std::uint64_t>(), request.size());
  EXPECT_EQ(after["history"][0]["count"], counted_before + 1);
}

class VersionInfo : public CommandTest {
 protected:
  void SetUp() override {
    build();
    // The locator looks in XRAY_BIN_DIR first and then the default data
    // folder of HOME: both the test's own.
    ::setenv("HOME", (data.path() / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XRAY_BIN_DIR", bin.c_str(), 1);
    std::filesystem::create_directories(bin);
  }
  void TearDown() override {
    ::unsetenv("XRAY_BIN_DIR");
    CommandTest::TearDown();
  }
  std::filesystem::path bin = data.path() / "bin";
};

TEST_F(VersionInfo, FromTheUiPointerAndTheXrayProgram) {
  struct Case {
    std::optional<std::string> current;  // "ui/current.json"; none: no file
    std::string ui_version;
  };
  const Case cases[] = {
      {std::nullopt, "内置"},
      {R"({"version": "1.4.0", "previous": null, "installed_at": "2027-01-01T00:00:00+00:00"})", "1.4.0"},
      {R"({"version": ""})", "内置"},
      {R"({"version": 3})", "内置"},
      {"not json", "内置"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data.path() / "ui");
    if (c.current) {
      std::filesystem::create_directories(data.path() / "ui");
      std::ofstream(data.path() / "ui" / "current.json") << *c.current;
    }
    const json info = ok("pendra_version_info");
    EXPECT_EQ(info, json({{"app_version", "0.2.0"},
                          {"ui_version", c.ui_version},
                          {"ui_channel", "stable"},
                          {"xray_version", "未检测到"}}))
        << c.current.value_or("(none)");
  }
  pendra_service_test::install_fake_xray(bin);
  EXPECT_EQ(ok("pendra_version_info")["xray_version"], "1.8.4");
}

}  // namespace
