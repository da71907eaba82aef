// `koru-cli run` with a url-test or a fallback group that MATCH sends every
// connection through, driven with curl: a member whose health test never
// gets an answer holds no connection. The group's first connections go
// through at once, while the health round they started waits beside them,
// whether the silent member comes after the working one or the first member
// is refused and the round's test URL never answers. A Shadowsocks member
// that comes first and accepts but never answers (its dial is done once the
// request is written) hands each connection on to the next member after the
// dial's budget.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::shell;

class GroupChecks : public koru_cli_test::SilentPeerTest {};

TEST_F(GroupChecks, FirstConnectionsDoNotWaitForTheHealthRound) {
  const std::string probe_ok = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  const std::string probe_silent = fmt::format("http://127.0.0.1:{}/", silent_port_);
  struct Case {
    const char* what;
    const char* kind;
    std::string members;  // the proxies of the group, in order
    std::string url;      // the group's test URL
  } cases[] = {
      // The silent member is a SOCKS5 node whose server never answers: its
      // test takes the whole timeout.
      {"url-test, silent member second", "url-test", "work, silent", probe_ok},
      {"fallback, silent member second", "fallback", "work, silent", probe_ok},
      // The first member's server refuses, and the test URL never answers:
      // the round waits out every test while the dial moves on.
      {"url-test, refused first, silent test URL", "url-test", "refused, work", probe_silent},
      {"fallback, refused first, silent test URL", "fallback", "refused, work", probe_silent},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto document = dir_.path() / fmt::format("core{}.yaml", run);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: work, type: direct}}
  - {{name: silent, type: socks5, server: 127.0.0.1, port: {}}}
  - {{name: refused, type: socks5, server: 127.0.0.1, port: {}}}
proxy-groups:
  - {{name: auto, type: {}, url: '{}', interval: 1, proxies: [{}]}}
rules:
  - MATCH,auto
)",
                                           dns_test::free_port(), silent_port_, dns_test::free_port(), c.kind,
                                           c.url, c.members);
    Cli cli(document, dir_.path() / "home", dir_.path() / fmt::format("cli{}.log", run++));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    // Each answer within a second, over both protocols of the mixed port;
    // the interval of 1 s passes meanwhile.
    const std::string target = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
    for (const std::string& proxy :
         {fmt::format("-x http://127.0.0.1:{}", *port), fmt::format("--socks5-hostname 127.0.0.1:{}", *port),
          fmt::format("-x http://127.0.0.1:{}", *port)}) {
      EXPECT_EQ(shell(fmt::format("curl -sS --max-time 1 {} {}", proxy, target)), "hello") << proxy;
    }
    const std::string out = cli.output();
    EXPECT_EQ(out.find("deadline"), std::string::npos) << out;
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

// Fifty connections at once, over both protocols of the mixed port, before
// the first health round has ended (it waits out the silent member's test):
// each is dialled through the silent member first, gets nothing back within
// the dial's 5 s and moves on to ss-server, which answers every one.
TEST_F(GroupChecks, AFirstMemberThatNeverAnswersHandsEveryConnectionOn) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = koru_cli_test::start_ss_server(*ss_server, ss_port, dir_.path() / "ss.log");
  ASSERT_TRUE(ss && dns_test::accepting(ss_port));
  const std::string probe = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  struct Case {
    const char* kind;
    bool lazy;  // the round starts with the first connection, or with the core
  } cases[] = {{"url-test", true}, {"fallback", false}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto document = dir_.path() / fmt::format("answer{}.yaml", run);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: silent, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
  - {{name: live, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
proxy-groups:
  - {{name: auto, type: {}, url: '{}', interval: 300, lazy: {}, proxies: [silent, live]}}
rules:
  - MATCH,auto
)",
                                           dns_test::free_port(), silent_port_, ss_port, c.kind, probe, c.lazy);
    Cli cli(document, dir_.path() / "home", dir_.path() / fmt::format("answer{}.log", run++));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    const std::string target = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
    const std::string answers = shell(fmt::format(
        "(for i in $(seq 25); do curl -sS --max-time 30 -x http://127.0.0.1:{0} {1} & "
        "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:{0} {1} & done; wait) | grep -o hello | wc -l",
        *port, target));
    EXPECT_EQ(answers, "50") << cli.output();
    EXPECT_NE(cli.output().find("group 'auto': member 'silent' sent nothing back within 5s"), std::string::npos)
        << cli.output();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

}  // namespace
