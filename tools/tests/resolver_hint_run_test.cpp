// `koru-cli run` whose rules need the destination IP of a connection to a
// name its only nameserver cannot answer (nothing listens on its port): curl
// asks through the mixed port, the rule is tested without an address, and the
// debug log says why the pre-resolve hint had none.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using koru_cli_test::Cli;

TEST(ResolverHint, AFailedLookupForARuleIsADebugLine) {
  KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: debug
dns:
  enable: true
  nameserver: [127.0.0.1:{}]
rules:
  - IP-CIDR,10.0.0.0/8,REJECT
  - MATCH,DIRECT
)",
                                                           dns_test::free_port(), dns_test::free_port()));
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  (void)koru_cli_test::shell(fmt::format("curl -s --max-time 20 -x http://127.0.0.1:{} http://unanswered.test:{}/",
                                         *port, dns_test::free_port()));
  const std::string out = cli.output();
  EXPECT_NE(out.find("DEBUG koru_dns::resolver: pre-resolve hint for unanswered.test dropped upstream error: "),
            std::string::npos)
      << out;
  // The rule was tested without an address: the connection went on to MATCH.
  EXPECT_NE(out.find("--> unanswered.test"), std::string::npos) << out;
  EXPECT_NE(out.find("match Match(DIRECT)"), std::string::npos) << out;
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
