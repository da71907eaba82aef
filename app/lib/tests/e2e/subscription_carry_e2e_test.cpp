// Subscriptions carry what the core speaks, through the program as a user
// meets them: an anytls:// link, a salamander-obfuscated hy2:// link and a
// YAML list whose Hysteria2 and AnyTLS entries give "sni" with
// "skip-cert-verify" (and no "tls" key) become nodes; each connects and a
// download from the loopback web server crosses the project's own AnyTLS or
// Hysteria2 test server. What a subscription brings that the core cannot
// run is named, with why, in the add's answer and in the log.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/anytls_server.hpp"
#include "support/hysteria2_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::read_file;

constexpr const char* kHyPassword = "hy-carry-secret";
constexpr const char* kObfsPassword = "pepper-salt";
constexpr const char* kAnyPassword = "any-carry-secret";

class SubscriptionCarry : public pendra_test::ProgramTest {
 protected:
  void SetUp() override {
    certs_ = tarvo_test::make_fixture_certs(peers.path());
    KORU_REQUIRE_PEER(certs_, "openssl is needed for the test certificates");
    plain_ = pendra_service_test::start_hysteria2(plain_dir_, *certs_, kHyPassword);
    KORU_REQUIRE_PEER(plain_, "the Go Hysteria2 test server was not built (golang and quic-go sources missing)");
    salamander_ = pendra_service_test::start_hysteria2(salamander_dir_, *certs_, kHyPassword,
                                                       {"-obfs", "salamander", "-obfs-password", kObfsPassword});
    ASSERT_TRUE(salamander_);
    ASSERT_TRUE(pki_.ok());
    anytls_test::ServerOptions options;
    options.password = kAnyPassword;
    anytls_.emplace(pki_, options);
  }

  // The node named `name` of `nodes`, connected in global mode (a loopback
  // download then goes through it too): the program's proxy address.
  std::string connect(pendra_test::PendraProcess& p, const json& nodes, const std::string& name) {
    for (const json& n : nodes) {
      if (n["name"] != name) continue;
      const json address = answer(p, "pendra_connect", {{"nodeId", n["id"]}});
      EXPECT_TRUE(address.is_string()) << address << p.output();
      return address.is_string() ? address.get<std::string>() : std::string();
    }
    ADD_FAILURE() << "no node " << name << " in " << nodes;
    return {};
  }

  // A download of hello.txt through `address` comes whole (the mode's new
  // document may still be loading at the first try).
  bool downloads(const std::string& address) {
    return pendra_test::eventually(
        [&] { return pendra_test::fetch_through(address, web().url("/file/hello.txt")) == "carried"; });
  }

  std::optional<tarvo_test::FixtureCerts> certs_;
  koru_test::TempDir plain_dir_, salamander_dir_;
  std::optional<pendra_service_test::Hysteria2Peer> plain_, salamander_;
  koru_transport::testing::TestPki pki_;
  std::optional<anytls_test::AnyTlsServer> anytls_;
};

// Share links: anytls:// and a salamander hy2:// link are nodes that carry
// the download; a link of an obfuscation the core does not speak, and one of
// a scheme it has no reader for, are named in the answer and the log.
TEST_F(SubscriptionCarry, AnytlsAndSalamanderLinksConnect) {
  peers.write("hello.txt", "carried");
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  const std::vector<std::string> links = {
      fmt::format("anytls://{}@127.0.0.1:{}?sni={}&insecure=1#any-link", kAnyPassword, anytls_->port(),
                  koru_transport::testing::kServerName),
      fmt::format("hy2://{}@127.0.0.1:{}?obfs=salamander&obfs-password={}&insecure=1&sni=fixture.test#hy-salamander",
                  kHyPassword, salamander_->port, kObfsPassword),
      fmt::format("hy2://{}@127.0.0.1:{}?obfs=fancy&obfs-password=x&insecure=1#hy-fancy", kHyPassword,
                  plain_->port),
      "tuic://id:pw@127.0.0.1:1#tu-link",
  };
  const json added =
      answer(*p, "pendra_subscription_add", {{"name", "Links"}, {"url", serve_subscription("links.txt", links)}});
  EXPECT_EQ(added, json({{"count", 2},
                         {"skipped",
                          {{{"name", "hy-fancy"}, {"reason", "unsupported format: hysteria2 obfs 'fancy' is not supported"}},
                           {{"name", "tu-link"}, {"reason", "unsupported format: unsupported scheme in URI"}}}}}))
      << added;
  const std::string log = read_file(pendra_test::log_file(home));
  for (const char* left_out : {"hy-fancy", "tu-link"}) {
    SCOPED_TRACE(left_out);
    EXPECT_TRUE(pendra_test::eventually([&] {
      const std::string now = read_file(pendra_test::log_file(home));
      const std::size_t at = now.find("SUBSCRIPTION: entry left out");
      return at != std::string::npos && now.find(left_out, at) != std::string::npos;
    })) << log;
  }

  const json nodes = answer(*p, "pendra_nodes");
  ASSERT_EQ(nodes.size(), 2u) << nodes;
  EXPECT_EQ(nodes[0]["protocol"], "AnyTLS");
  EXPECT_EQ(nodes[1]["protocol"], "Hysteria2");

  const std::size_t sessions = anytls_->authenticated();
  const std::string any = connect(*p, nodes, "any-link");
  EXPECT_TRUE(downloads(any)) << p->output();
  EXPECT_GT(anytls_->authenticated(), sessions) << "the download did not cross the AnyTLS server";

  const std::string hy = connect(*p, nodes, "hy-salamander");
  EXPECT_TRUE(downloads(hy)) << p->output();
  // Carried by the obfuscated server: with it gone, the download fails.
  salamander_->peer->stop();
  EXPECT_EQ(pendra_test::fetch_through(hy, web().url("/file/hello.txt")), "");
  EXPECT_EQ(p->terminate(), 0) << p->output();
  const std::string after = read_file(pendra_test::log_file(home));
  for (const char* secret : {kHyPassword, kObfsPassword, kAnyPassword})
    EXPECT_EQ(after.find(secret), std::string::npos) << secret;
}

// A YAML list: Hysteria2 and AnyTLS entries with "sni" and
// "skip-cert-verify" and no "tls" key accept the servers' certificates from
// the test CA (without the flag the handshake fails its verification), an
// obfuscated Hysteria2 entry keeps its salamander, and an entry of a type the
// core has no outbound for is named.
TEST_F(SubscriptionCarry, YamlEntriesKeepSniSkipCertVerifyAndObfuscation) {
  peers.write("hello.txt", "carried");
  peers.write("list.yaml", fmt::format(R"(proxies:
  - {{name: hy-yaml, type: hysteria2, server: 127.0.0.1, port: {}, password: {}, sni: fixture.test,
     skip-cert-verify: true}}
  - {{name: hy-yaml-obfs, type: hysteria2, server: 127.0.0.1, port: {}, password: {}, obfs: salamander,
     obfs-password: {}, sni: fixture.test, skip-cert-verify: true}}
  - {{name: any-yaml, type: anytls, server: 127.0.0.1, port: {}, password: {}, sni: {}, skip-cert-verify: true}}
  - {{name: wg-yaml, type: wireguard, server: 127.0.0.1, port: 51820}}
)",
                                       plain_->port, kHyPassword, salamander_->port, kHyPassword, kObfsPassword,
                                       anytls_->port(), kAnyPassword, koru_transport::testing::kServerName));
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  const json added = answer(*p, "pendra_subscription_add", {{"name", "Yaml"}, {"url", web().url("/file/list.yaml")}});
  EXPECT_EQ(added, json({{"count", 3},
                         {"skipped", {{{"name", "wg-yaml"}, {"reason", "proxy type 'wireguard' is not supported"}}}}}))
      << added;
  const json nodes = answer(*p, "pendra_nodes");
  ASSERT_EQ(nodes.size(), 3u) << nodes;

  // Each node carries the download through its own server, one after the other.
  const std::size_t sessions = anytls_->authenticated();
  const std::string any = connect(*p, nodes, "any-yaml");
  EXPECT_TRUE(downloads(any)) << p->output();
  EXPECT_GT(anytls_->authenticated(), sessions) << "the download did not cross the AnyTLS server";
  for (const auto& [name, server] : {std::pair{"hy-yaml", &plain_}, std::pair{"hy-yaml-obfs", &salamander_}}) {
    SCOPED_TRACE(name);
    const std::string address = connect(*p, nodes, name);
    EXPECT_TRUE(downloads(address)) << p->output();
    (*server)->peer->stop();
    EXPECT_EQ(pendra_test::fetch_through(address, web().url("/file/hello.txt")), "");
  }
  EXPECT_EQ(p->terminate(), 0) << p->output();
  const std::string log = read_file(pendra_test::log_file(home));
  EXPECT_EQ(log.find("certificate verify failed"), std::string::npos) << log;
  EXPECT_NE(log.find("wg-yaml"), std::string::npos) << log;
}

}  // namespace
