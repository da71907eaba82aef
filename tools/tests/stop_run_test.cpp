// A stop after traffic through an outbound that keeps sessions between
// connections: a Shadowsocks node over kcptun (Debian's kcptun-server in
// front of ss-server), behind a url-test group that checks it in the
// background. Both doors serve curl through it, then stop on SIGTERM: the
// pool ends with the core, before the runtime goes, and the program exits 0
// (under the sanitizers a session freed after its runtime aborts it).

#include <gtest/gtest.h>

#include <poll.h>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/streaming_server.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::CountingServer;
using koru_cli_test::Door;
using koru_cli_test::kDoors;
using koru_cli_test::read_file;
using koru_cli_test::shell;

// kcptun-server on a free UDP port in front of 127.0.0.1:`target`; `port` is
// set to the port it serves.
std::unique_ptr<koru_test::Peer> start_kcptun(const std::string& program, const koru_test::TempDir& dir,
                                              std::uint16_t target, std::uint16_t& port) {
  return koru_test::start_on_free_port(koru_test::PortUse::Udp, [&](std::uint16_t p) {
    port = p;
    auto peer = koru_test::Peer::start({program, "-l", fmt::format("127.0.0.1:{}", p), "-t",
                                        fmt::format("127.0.0.1:{}", target), "--key", "kcp-key", "--quiet"},
                                       dir.path() / "kcptun.log");
    // It ends at once when its port is taken.
    if (peer && !koru_test::holds_udp_port(peer->pid(), p)) peer.reset();
    return peer;
  });
}

class StopRun : public ::testing::TestWithParam<Door> {};

TEST_P(StopRun, EndsThePoolOfAKcptunNode) {
  KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
  const auto ss_server = dns_test::find_program("ss-server");
  const auto kcptun_server = dns_test::find_program("kcptun-server");
  KORU_REQUIRE_PEER(ss_server && kcptun_server, "ss-server and kcptun-server are needed (scripts/setup installs them)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");

  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = koru_cli_test::start_ss_server(*ss_server, ss_port, dir.path() / "ss.log");
  ASSERT_TRUE(ss && koru_test::accepting(ss_port));
  std::uint16_t kcp_port = 0;
  auto kcptun = start_kcptun(*kcptun_server, dir, ss_port, kcp_port);
  ASSERT_TRUE(kcptun) << "kcptun-server did not serve a UDP port";
  CountingServer web;

  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: kcp, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass, plugin: kcptun, plugin-opts: {{key: kcp-key}}}}
proxy-groups:
  - {{name: auto, type: url-test, proxies: [kcp], url: "http://127.0.0.1:{}/", interval: 300}}
rules:
  - DST-PORT,{},auto
  - MATCH,REJECT
)",
                                                           dns_test::free_port(), kcp_port, web.port(), web.port()));
  Cli cli(document, dir.path() / "home", dir.path() / "door.log", GetParam().program);
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  for (const std::string& via : {fmt::format("-x http://127.0.0.1:{}", *port),
                                 fmt::format("--socks5-hostname 127.0.0.1:{}", *port)}) {
    EXPECT_EQ(shell(fmt::format("curl -s --max-time 20 {} http://127.0.0.1:{}/", via, web.port())), "hello")
        << via << "\n" << cli.output() << read_file(dir.path() / "kcptun.log");
  }

  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
  const std::string out = cli.output();
  EXPECT_NE(out.find("stopped\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
}

// Live downloads at the stop, through a Shadowsocks node (Debian's
// ss-server) and through DIRECT: SIGTERM ends every one of them on both
// sides (each client sees its end, the server sees each connection go), and
// the many of them keep the stop short.
TEST_P(StopRun, EndsTheLiveDownloadsOnBothSides) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs it)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = koru_cli_test::start_ss_server(*ss_server, ss_port, dir.path() / "ss.log");
  ASSERT_TRUE(ss && koru_test::accepting(ss_port));
  koru_test::StreamingServer via_node(256), direct(256);
  ASSERT_TRUE(via_node.port() != 0 && direct.port() != 0);
  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: node, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
rules:
  - DST-PORT,{},node
  - DST-PORT,{},DIRECT
  - MATCH,REJECT
)",
                                                           dns_test::free_port(), ss_port, via_node.port(),
                                                           direct.port()));
  Cli cli(document, dir.path() / "home", dir.path() / "door.log", GetParam().program);
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  constexpr int kEach = 100;
  std::vector<int> clients;
  for (koru_test::StreamingServer* server : {&via_node, &direct}) {
    for (int i = 0; i < kEach; ++i) {
      const int fd = koru_cli_test::socks_connect(*port, server->port());
      ASSERT_GE(fd, 0) << cli.output();
      clients.push_back(fd);
    }
  }
  ASSERT_TRUE(koru_test::eventually([&] { return via_node.open() == kEach && direct.open() == kEach; }))
      << via_node.open() << " " << direct.open();
  // Each one is live: bytes come.
  for (const int fd : clients) ASSERT_FALSE(koru_cli_test::read_some(fd, 256, std::chrono::seconds(10)).empty());

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The clients' reads end (what was under way drains first).
  std::size_t ended = 0;
  for (const int fd : clients) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() >= until || ::poll(&p, 1, 100) < 0) break;
      if (p.revents == 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++ended;
        break;
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(ended, clients.size());
  EXPECT_TRUE(koru_test::eventually([&] { return via_node.open() == 0 && direct.open() == 0; },
                                    std::chrono::seconds(10)))
      << via_node.open() << " through the node, " << direct.open() << " direct still open";
  EXPECT_NE(cli.output().find("stopped\n"), std::string::npos) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(Doors, StopRun, ::testing::ValuesIn(kDoors), koru_cli_test::door_name);

}  // namespace
