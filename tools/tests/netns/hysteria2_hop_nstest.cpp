// `koru-cli run` with a hysteria2 node that hops ports: in this program's own
// network namespace an nftables rule redirects a range of UDP ports on
// 127.0.0.1 to the one port of the Go test server, and the node's "ports"
// is that range with the shortest hop interval. A download slowed by curl to
// last several intervals arrives intact over the one QUIC connection, and
// the rule's counter (the redirect sees the first packet of each new port's
// flow only) shows the packets moved to other ports meanwhile.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/netns_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/tls_peer.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::shell;
using koru_test::sh;
using koru_transport::testing::ServerProcess;
using koru_transport::testing::TestPki;

constexpr const char* kPassword = "h2-hop-secret";
constexpr std::uint16_t kServerPort = 4443;
constexpr std::uint16_t kFirstHop = 30000, kLastHop = 30999;

class Hysteria2Hop : public koru_cli_test::HelloPeerTest {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    HelloPeerTest::SetUp();
    KORU_REQUIRE_PEER(std::filesystem::exists(KORU_HYSTERIA2_TEST_SERVER),
                      "the Go test server was not built (golang and quic-go sources missing)");
    KORU_REQUIRE_PEER(koru_test::find_program("nft"), "nft is not installed (scripts/setup installs nftables)");
    KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
    ASSERT_TRUE(pki_.ok());
    std::ofstream(pki_.path("chain.pem")) << pki_.text("leaf.pem") << pki_.text("inter.pem");
    ASSERT_TRUE(sh("nft add table ip hop"));
    ASSERT_TRUE(sh("nft add chain ip hop out '{ type nat hook output priority -100; }'"));
    ASSERT_TRUE(sh(fmt::format("nft add rule ip hop out ip daddr 127.0.0.1 udp dport {}-{} counter redirect to :{}",
                               kFirstHop, kLastHop, kServerPort)));
  }
  void TearDown() override { (void)sh("nft delete table ip hop"); }

  // The packets the redirect rule has seen: one per flow to a new port.
  int redirected_flows() {
    const std::string rules = koru_test::command_output("nft list chain ip hop out");
    std::smatch m;
    if (!std::regex_search(rules, m, std::regex("counter packets ([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }

  TestPki pki_;
};

TEST_F(Hysteria2Hop, ADownloadOutlastsSeveralHopsIntact) {
  const std::string sha = koru_cli_test::write_random_file(dir_.path() / "www" / "slow.bin", 24u << 20);
  ServerProcess server({KORU_HYSTERIA2_TEST_SERVER, "-listen", fmt::format("127.0.0.1:{}", kServerPort), "-cert",
                        pki_.path("chain.pem").string(), "-key", pki_.path("leaf.key").string(), "-password",
                        kPassword},
                       "listening ");
  ASSERT_TRUE(server.ready()) << server.output();
  const auto path = dir_.path() / "core.yaml";
  // No "port": the node takes the range's first port.
  std::ofstream(path) << fmt::format(R"(mixed-port: 17890
mode: rule
log-level: warning
proxies:
  - {{name: hy, type: hysteria2, server: 127.0.0.1, ports: "{}-{}", hop-interval: 5, password: {}, sni: {},
     skip-cert-verify: true}}
rules:
  - MATCH,hy
)",
                                     kFirstHop, kLastHop, kPassword, koru_transport::testing::kServerName);
  Cli cli(path, dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // The connection is set up on the first download.
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt", *port,
                              http_port_)),
            "hello")
      << cli.output();
  const int before = redirected_flows();
  ASSERT_GE(before, 1);
  // 24 MiB at 640 KiB/s: well past three hop intervals of the shortest
  // allowed, 5 s.
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 --limit-rate 640K -x http://127.0.0.1:{} "
                              "http://127.0.0.1:{}/file/slow.bin | sha256sum | cut -d' ' -f1",
                              *port, http_port_)),
            sha)
      << cli.output();
  // Of three hops or more among a thousand ports, at least two land on ports
  // not used before (all but certain): the packets moved, and went on moving.
  EXPECT_GE(redirected_flows() - before, 2) << koru_test::command_output("nft list chain ip hop out");
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
