// UID rules through `koru-cli run`: curl fetches a file from a loopback HTTP
// server through the mixed port (HTTP proxy and SOCKS5), and the rule that
// names curl's user id (the uid of this test, which curl inherits) decides;
// one that names another user does not match.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;

class UidRule : public koru_cli_test::HelloPeerTest,
                public ::testing::WithParamInterface<koru_cli_test::Door> {
 protected:
  // Starts the core on a document with these rules (and extra top-level
  // lines); the mixed port it announced.
  std::optional<std::uint16_t> start(const std::string& rules, const std::string& extra) {
    const auto document = dir_.path() / "core.yaml";
    std::ofstream(document) << fmt::format("mixed-port: {}\nmode: rule\nlog-level: warning\n{}\nrules:\n{}",
                                           dns_test::free_port(), extra, rules);
    cli_ = std::make_unique<Cli>(document, dir_.path() / "home", dir_.path() / "cli.log", GetParam().program);
    auto port = cli_->wait_announced("mixed tcp");
    EXPECT_TRUE(port) << cli_->output();
    return port;
  }

  std::unique_ptr<Cli> cli_;
};

TEST_P(UidRule, TheSocketOwnersUidDecides) {
  const std::uint32_t uid = ::geteuid();
  const std::uint32_t other = uid + 1;
  struct Case {
    const char* what;
    std::string rules;
    std::string extra;
    bool fetched;
  };
  const Case cases[] = {
      {"own uid to DIRECT before MATCH,REJECT", fmt::format("  - UID,{},DIRECT\n  - MATCH,REJECT\n", uid), "",
       true},
      {"own uid to REJECT before MATCH,DIRECT", fmt::format("  - UID,{},REJECT\n  - MATCH,DIRECT\n", uid), "",
       false},
      {"another uid to DIRECT does not match", fmt::format("  - UID,{},DIRECT\n  - MATCH,REJECT\n", other),
       "", false},
      {"another uid to REJECT does not match", fmt::format("  - UID,{},REJECT\n  - MATCH,DIRECT\n", other),
       "", true},
      {"own uid, looked up before the rules", fmt::format("  - UID,{},DIRECT\n  - MATCH,REJECT\n", uid),
       "find-process-mode: always", true},
      {"no lookups at all: never matches", fmt::format("  - UID,{},DIRECT\n  - MATCH,REJECT\n", uid),
       "find-process-mode: off", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto port = start(c.rules, c.extra);
    ASSERT_TRUE(port);
    const std::string url = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
    for (const std::string& proxy : {fmt::format("-x http://127.0.0.1:{}", *port),
                                     fmt::format("--socks5-hostname 127.0.0.1:{}", *port)}) {
      SCOPED_TRACE(proxy);
      const std::string body = shell(fmt::format("curl -sS --max-time 20 {} {}", proxy, url));
      EXPECT_EQ(body == "hello", c.fetched) << body;
    }
    EXPECT_TRUE(cli_->running()) << cli_->output();
    EXPECT_EQ(cli_->terminate(), std::optional<int>(0)) << cli_->output();
  }
}

INSTANTIATE_TEST_SUITE_P(BothDoors, UidRule, ::testing::ValuesIn(koru_cli_test::kDoors), koru_cli_test::door_name);

}  // namespace
