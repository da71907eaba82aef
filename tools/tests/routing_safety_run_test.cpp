// `koru-cli run` on a document whose MATCH names a proxy that is not there: a
// mistyped name, or a Shadowsocks entry the load dropped for its cipher. curl
// asks through the mixed port (HTTP proxy and SOCKS5) for a loopback HTTP
// server: the connection is refused and the server never sees it, while a
// DIRECT rule before MATCH still reaches a second server. `koru-cli check` on
// the same document names the rule and the target and still ends with ok.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;

using koru_cli_test::CountingServer;
using koru_cli_test::command;

class RoutingSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
    ASSERT_NE(target_.port(), 0);
    ASSERT_NE(control_.port(), 0);
    std::filesystem::create_directories(dir_.path() / "home");
  }

  // A document: the control server's port goes DIRECT, everything else to
  // MATCH's `target`; `proxies` is the proxies section.
  std::filesystem::path document(std::string_view proxies, std::string_view target) {
    const auto path = dir_.path() / "core.yaml";
    std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
{}
rules:
  - DST-PORT,{},DIRECT
  - MATCH,{}
)",
                                       dns_test::free_port(), proxies, control_.port(), target);
    return path;
  }

  // Runs the document and asks curl for both servers over both protocols.
  void expect_rejected(const std::filesystem::path& doc, std::string_view warning) {
    Cli cli(doc, dir_.path() / "home", dir_.path() / "cli.log");
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    const std::string via[] = {fmt::format("-x http://127.0.0.1:{}", *port),
                               fmt::format("--socks5 127.0.0.1:{}", *port),
                               fmt::format("--socks5-hostname 127.0.0.1:{}", *port)};
    int control_expected = 0;
    for (const auto& v : via) {
      SCOPED_TRACE(v);
      const auto ask = [&](std::uint16_t server) {
        return command(fmt::format("curl -sf --max-time 10 {} http://127.0.0.1:{}/ 2>/dev/null", v, server));
      };
      const auto [refused, refused_status] = ask(target_.port());
      EXPECT_NE(refused_status, 0) << refused;  // the proxy refused: an error, or an HTTP error status (-f)
      EXPECT_NE(refused, "hello");
      const auto [allowed, allowed_status] = ask(control_.port());
      EXPECT_EQ(allowed_status, 0);
      EXPECT_EQ(allowed, "hello");
      ++control_expected;
    }
    // Not one connection reached the server behind the absent target.
    EXPECT_EQ(target_.accepted(), 0);
    EXPECT_EQ(control_.accepted(), control_expected);
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    const std::string out = cli.output();
    EXPECT_NE(out.find(std::string(warning)), std::string::npos) << out;

    // check: the same warning, then ok, exit 0.
    const auto [checked, status] = command(fmt::format("{} check {} 2>&1", KORU_CLI_PATH, doc.string()));
    EXPECT_EQ(status, 0) << checked;
    EXPECT_NE(checked.find(std::string(warning) + "\n"), std::string::npos) << checked;
    EXPECT_TRUE(checked.ends_with("\nok\n")) << checked;
  }

  dns_test::TempDir dir_;
  CountingServer target_, control_;
};

TEST_F(RoutingSafety, MatchNamingAMistypedNodeRejects) {
  const auto doc =
      document("proxies:\n  - {name: node-x, type: socks5, server: 127.0.0.1, port: 1080}", "node-y");
  expect_rejected(
      doc, "rule MATCH targets 'node-y', which is not a proxy or group; it will reject its connections");
}

TEST_F(RoutingSafety, MatchNamingADroppedNodeRejects) {
  const auto doc = document(
      "proxies:\n  - {name: node-ss, type: ss, server: 127.0.0.1, port: 8388, cipher: rc4-md5, password: x}",
      "node-ss");
  expect_rejected(doc,
                  "rule MATCH targets 'node-ss', which was dropped above; it will reject its connections");
  const auto [checked, status] = command(fmt::format("{} check {} 2>&1", KORU_CLI_PATH, doc.string()));
  EXPECT_NE(
      checked.find("Failed to parse proxy 'node-ss': ss: cipher 'rc4-md5' is not supported; the entry is "
                   "dropped\n"),
      std::string::npos)
      << checked;
}

}  // namespace
