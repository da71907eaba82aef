// The connect through the program for the protocols a subscription brings
// besides Shadowsocks: Trojan before Debian's trojan, VMess and VLESS before
// v2ray as a server, each node from its share link, a download through the
// address the connect answered, and the server's log showing it carried it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_common/base64.hpp>

#include "koru_test/require_peer.hpp"
#include "koru_test/peer_process.hpp"
#include "support/anytls_server.hpp"
#include "support/http_fixture.hpp"
#include "support/program_fixture.hpp"
#include "support/tls_peer.hpp"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::read_file;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTrojanPassword = "test-pass";

class Protocols : public pendra_test::ProgramTest {};

TEST_F(Protocols, TrojanVmessAndVlessNodesCarryTheDownload) {
  const auto v2ray = koru_test::find_program("v2ray");
  const auto trojan = koru_test::find_program("trojan");
  KORU_REQUIRE_PEER(v2ray && trojan, "v2ray or trojan is not installed (scripts/setup installs them)");
  const auto certs = tarvo_test::make_fixture_certs(peers.path());
  KORU_REQUIRE_PEER(certs, "openssl is not available");
  const std::uint16_t web_port = web().port;

  const std::uint16_t vmess_port = koru_test::free_port();
  std::uint16_t vless_port = koru_test::free_port();
  while (vless_port == vmess_port) vless_port = koru_test::free_port();
  koru_test::TempDir v2ray_dir, trojan_dir;
  auto v2ray_peer = koru_test::start_v2ray(*v2ray, v2ray_dir, vmess_port, vless_port, kUuid);
  ASSERT_TRUE(v2ray_peer && koru_test::accepting(vmess_port) && koru_test::accepting(vless_port));
  std::uint16_t trojan_port = koru_test::free_port();
  while (trojan_port == vmess_port || trojan_port == vless_port) trojan_port = koru_test::free_port();
  auto trojan_peer =
      koru_test::start_trojan(*trojan, trojan_dir, trojan_port, web_port, kTrojanPassword, certs->cert, certs->key);
  ASSERT_TRUE(trojan_peer && koru_test::accepting(trojan_port));
  const auto v2ray_log = v2ray_dir.path() / "v2ray-access.log";
  const auto trojan_log = trojan_dir.path() / "trojan.log";

  const std::string vmess_json = json{{"v", "2"},      {"ps", "vm"},   {"add", "127.0.0.1"}, {"port", std::to_string(vmess_port)},
                                      {"id", kUuid},   {"aid", "0"},   {"net", "tcp"},       {"type", "none"},
                                      {"tls", ""}}
                                     .dump();
  const std::vector<std::string> links = {
      fmt::format("trojan://{}@127.0.0.1:{}?security=tls&sni=fixture.test&allowInsecure=1#tj", kTrojanPassword,
                  trojan_port),
      "vmess://" + koru_common::base64::encode_standard(
                       {reinterpret_cast<const std::uint8_t*>(vmess_json.data()), vmess_json.size()}),
      fmt::format("vless://{}@127.0.0.1:{}?encryption=none&security=none&type=tcp#vl", kUuid, vless_port),
  };
  peers.write("big.txt", std::string(256 * 1024, 'p'));

  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Mixed", links);
  ASSERT_EQ(ids.size(), 3u);
  // Global: the loopback download goes through the node too.
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  struct Carrier {
    std::string name;
    std::filesystem::path log;
    std::string line;  // what the server logs for a connection to the web server
  };
  const Carrier carriers[] = {
      {"tj", trojan_log, fmt::format("requested connection to 127.0.0.1:{}", web_port)},
      {"vm", v2ray_log, fmt::format("accepted tcp:127.0.0.1:{}", web_port)},
      {"vl", v2ray_log, fmt::format("accepted tcp:127.0.0.1:{}", web_port)},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(carriers[i].name);
    const std::size_t seen = read_file(carriers[i].log).size();
    const json addr = answer(*p, "pendra_connect", {{"nodeId", ids[i]}});
    ASSERT_TRUE(addr.is_string()) << p->output();
    const json state = answer(*p, "pendra_state");
    EXPECT_EQ(state["backend"], "koru");
    EXPECT_EQ(state["node_name"], carriers[i].name);
    EXPECT_EQ(pendra_test::fetch_through(addr.get<std::string>(), web().url("/file/big.txt")),
              std::string(256 * 1024, 'p'));
    // The connect's own check and the download, both through this server.
    EXPECT_TRUE(pendra_test::eventually([&] {
      return pendra_test::occurrences(read_file(carriers[i].log).substr(seen), carriers[i].line) >= 2;
    })) << read_file(carriers[i].log);
  }
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace

namespace {

// A YAML proxy list with an AnyTLS entry, as a subscription brings it: the
// program lists the node, connects to it, and in global mode a download from
// the loopback web server crosses the AnyTLS test server on one session. The
// program then ends with nothing left behind (a pooled session once kept the
// dialing group's scope, and with it the whole proxy graph, alive).
TEST_F(Protocols, AnAnytlsNodeFromAYamlSubscriptionCarriesTheDownload) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::ServerOptions options;
  options.password = "any-secret";
  anytls_test::AnyTlsServer server(pki, options);
  peers.write("list.yaml", fmt::format(R"(proxies:
  - name: tls-any
    type: anytls
    server: 127.0.0.1
    port: {}
    password: any-secret
    tls: true
    servername: {}
    skip-cert-verify: true
)",
                                       server.port(), koru_transport::testing::kServerName));
  peers.write("hello.txt", "carried by tls-any");
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  EXPECT_EQ(answer(*p, "pendra_subscription_add", {{"name", "Yaml"}, {"url", web().url("/file/list.yaml")}}),
            json({{"count", 1}, {"skipped", json::array()}}));
  const json nodes = answer(*p, "pendra_nodes");
  ASSERT_EQ(nodes.size(), 1u) << nodes;
  EXPECT_EQ(nodes[0]["name"], "tls-any");
  EXPECT_EQ(nodes[0]["protocol"], "AnyTLS");
  const json address = answer(*p, "pendra_connect", {{"nodeId", nodes[0]["id"]}});
  ASSERT_TRUE(address.is_string()) << p->output();
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  const std::size_t before = server.authenticated();
  // The mode's new document is being loaded when the answer comes; once a
  // download comes through, the next ones must as well.
  ASSERT_TRUE(pendra_test::eventually([&] {
    return pendra_test::fetch_through(address.get<std::string>(), web().url("/file/hello.txt")) ==
           "carried by tls-any";
  })) << koru_test::command_output(fmt::format("curl -sS --max-time 20 -x http://{} {} 2>&1",
                                               address.get<std::string>(), web().url("/file/hello.txt")))
      << p->output();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(pendra_test::fetch_through(address.get<std::string>(), web().url("/file/hello.txt")),
              "carried by tls-any")
        << p->output();
  EXPECT_GE(server.authenticated(), 1u) << "the downloads did not cross the AnyTLS server";
  EXPECT_LE(server.authenticated() - before, 1u) << "each download opened a session of its own";
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
