// `koru-cli run` with a nameserver that is down: the queries dig sends to the
// document's DNS listener fail, and the output names the failing upstream in
// a warning, once for the many queries of one interval.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::shell;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(DnsUpstreamWarning, ADeadUpstreamIsWarnedAboutByName) {
  KORU_REQUIRE_PEER(dns_test::find_program("dig"), "dig is not installed (scripts/setup installs it)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  // Nothing listens on the upstream's port: each query to it is refused.
  const std::uint16_t dead = dns_test::free_port();
  const std::uint16_t listen = dns_test::free_port();
  const auto document = dir.write("core.yaml", fmt::format(R"(mode: rule
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:{}
  nameserver:
    - tcp://127.0.0.1:{}
rules:
  - MATCH,DIRECT
)",
                                                           listen, dead));
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  ASSERT_EQ(cli.wait_ready(), listen) << cli.output();
  for (const char* name : {"one.example", "two.example", "three.example"})
    shell(fmt::format("dig @127.0.0.1 -p {} +time=3 +tries=1 {} A", listen, name));
  const std::string out = cli.output();
  const std::string line = fmt::format("WARN koru_dns::resolver: DNS upstream tcp://127.0.0.1:{} failed for ", dead);
  EXPECT_EQ(count_of(out, line), 1u) << out;
  EXPECT_NE(out.find(line + "one.example: "), std::string::npos) << out;
}

}  // namespace
