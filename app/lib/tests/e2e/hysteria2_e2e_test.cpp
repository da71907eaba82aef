// Hysteria2 nodes through the program as a user meets them: a subscription
// of hy2:// and hysteria2:// links to the Go test server, their latency
// measured over QUIC through a temporary engine, a connect and a large
// download through the address it answered; and auto-select between a live
// Hysteria2 node and one whose port nothing answers on.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "koru_test/require_peer.hpp"
#include "koru_test/peer_process.hpp"
#include "support/hysteria2_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::read_file;

constexpr const char* kPassword = "hy-e2e-secret";

class Hysteria2Program : public pendra_test::ProgramTest {
 protected:
  void SetUp() override {
    certs_ = tarvo_test::make_fixture_certs(peers.path());
    KORU_REQUIRE_PEER(certs_, "openssl is needed for the test certificates");
    server_ = pendra_service_test::start_hysteria2(hy_dir_, *certs_, kPassword);
    KORU_REQUIRE_PEER(server_, "the Go Hysteria2 test server was not built (golang and quic-go sources missing)");
  }

  // The program with the connectivity check of the latency test and the
  // egress watch on the peers' web server, which the test server may reach
  // (it serves loopback only).
  std::unique_ptr<pendra_test::PendraProcess> start(const Home& home) {
    pendra_test::PendraProcess::Options options;
    options.env["TARVO_EGRESS_CHECK"] = fmt::format("127.0.0.1:{}", web().port);
    return start_program(home, "/status/204", json::object(), std::move(options));
  }

  std::optional<tarvo_test::FixtureCerts> certs_;
  koru_test::TempDir hy_dir_, other_dir_;
  std::optional<pendra_service_test::Hysteria2Peer> server_;
};

TEST_F(Hysteria2Program, SubscribedNodesMeasureConnectAndCarryALargeDownload) {
  const std::string big = (peers.path() / "big.bin").string();
  ASSERT_EQ(koru_test::command_output(fmt::format("head -c {} /dev/urandom > {} && echo ok", 100u << 20, big)),
            "ok");
  const std::string sha = koru_test::command_output(fmt::format("sha256sum {} | cut -d' ' -f1", big));
  ASSERT_EQ(sha.size(), 64u);

  // A node is known by its server, port and password: the second link is
  // to a server of its own.
  const auto other = pendra_service_test::start_hysteria2(other_dir_, *certs_, "hy-e2e-other");
  ASSERT_TRUE(other);
  Home home;
  auto p = start(home);
  ASSERT_TRUE(p);
  // A link of an obfuscation the core does not speak is left out, and named,
  // rather than listed as a node that cannot reach its server.
  const std::vector<std::string> links = {
      server_->link("hy2", "hy-short"),
      other->link("hysteria2", "hy-long"),
      fmt::format("hy2://{}@127.0.0.1:{}?obfs=fancy&obfs-password=pepper&insecure=1#hy-obfs", kPassword,
                  server_->port),
  };
  EXPECT_EQ(answer(*p, "pendra_subscription_add", {{"name", "Hy"}, {"url", serve_subscription("hy.txt", links)}}),
            json({{"count", 2},
                  {"skipped",
                   {{{"name", "hy-obfs"}, {"reason", "unsupported format: hysteria2 obfs 'fancy' is not supported"}}}}}));
  const json nodes = answer(*p, "pendra_nodes");
  ASSERT_EQ(nodes.size(), 2u) << nodes;
  EXPECT_EQ(nodes[0]["name"], "hy-short");
  EXPECT_EQ(nodes[1]["name"], "hy-long");
  for (const json& n : nodes) {
    SCOPED_TRACE(n["name"].get<std::string>());
    EXPECT_EQ(n["protocol"], "Hysteria2");
    // No engine runs and no traffic sample exists: the measurement crosses
    // a temporary engine and the server.
    const json ms = answer(*p, "pendra_node_test_latency", {{"nodeId", n["id"]}});
    EXPECT_TRUE(ms.is_number_unsigned()) << ms << p->output();
  }
  const std::string log = read_file(pendra_test::log_file(home));
  EXPECT_EQ(pendra_test::occurrences(log, "TEST: udp probe ok"), 2u) << log;
  EXPECT_EQ(log.find("hy-e2e-other"), std::string::npos);
  const auto checks = web().requests();
  EXPECT_GE(std::count_if(checks.begin(), checks.end(), [](const json& r) { return r["path"] == "/generate_204"; }),
            2);

  // Global: the loopback download goes through the node too.
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  const json address = answer(*p, "pendra_connect", {{"nodeId", nodes[0]["id"]}});
  ASSERT_TRUE(address.is_string()) << p->output();
  const json state = answer(*p, "pendra_state");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["node_name"], "hy-short");
  EXPECT_EQ(koru_test::command_output(fmt::format("curl -sS --max-time 180 -x http://{} {} | sha256sum | cut -d' ' -f1",
                                                  address.get<std::string>(), web().url("/file/big.bin"))),
            sha)
      << p->output();
  // Carried by the server: with it gone, the download fails.
  server_->peer->stop();
  EXPECT_EQ(pendra_test::fetch_through(address.get<std::string>(), web().url("/status/204")), "");
  EXPECT_EQ(p->terminate(), 0) << p->output();
  EXPECT_EQ(read_file(pendra_test::log_file(home)).find(kPassword), std::string::npos);
}

TEST_F(Hysteria2Program, AutoSelectPassesOverTheNodeNothingAnswersFor) {
  Home home;
  auto p = start(home);
  ASSERT_TRUE(p);
  const std::uint16_t silent = koru_test::free_port(koru_test::PortUse::Udp);
  const auto ids = subscribe(*p, "Hy", {server_->link("hysteria2", "hy-silent", silent), server_->link("hy2", "hy-live")});
  ASSERT_EQ(ids.size(), 2u);
  const json got = p->call("pendra_auto_select", json::object());
  ASSERT_TRUE(got.contains("ok")) << got << read_file(pendra_test::log_file(home));
  const json& chosen = got["ok"];
  EXPECT_EQ(chosen["node"], ids[1]) << chosen << p->output();
  EXPECT_TRUE(chosen["latency_ms"].is_number_unsigned());
  // The choice is the selection the dashboard's switch connects.
  ASSERT_TRUE(answer(*p, "pendra_proxy_toggle", {{"on", true}}).is_string()) << p->output();
  EXPECT_EQ(answer(*p, "pendra_state")["node_id"], ids[1]);
  const std::string log = read_file(pendra_test::log_file(home));
  EXPECT_EQ(pendra_test::occurrences(log, "TEST: udp probe ok"), 1u) << log;
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
