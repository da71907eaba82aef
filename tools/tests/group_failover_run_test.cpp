// `koru-cli run` with a url-test or a fallback group that MATCH sends every
// connection through, driven with curl, against members that die.
//
// A first member whose dial hangs (a Trojan server whose TLS never answers,
// a SOCKS5 server that never answers its greeting: both accept TCP and say
// nothing) leaves the next member part of the dial's deadline: every first
// connection is answered through it. A chosen member killed after the first
// health round is passed over by the next connection, marked down at once and
// checked again by a round of its own, long before the interval. One that
// goes silent after the first round instead (its server stopped: TCP still
// connects, nothing is answered) keeps the connection that meets the silence,
// which gets nothing, but once that connection ends the group checks the
// member at once: it is marked down, and the next connection is answered
// through the other member.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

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

class GroupFailover : public koru_cli_test::SilentPeerTest {
 protected:
  std::unique_ptr<dns_test::Peer> start_ss(std::uint16_t port, const std::string& name) {
    const auto ss_server = dns_test::find_program("ss-server");
    if (!ss_server) return nullptr;
    auto ss = koru_cli_test::start_ss_server(*ss_server, port, dir_.path() / (name + ".log"));
    if (!ss || !dns_test::accepting(port)) return nullptr;
    return ss;
  }

  // A core whose group of `kind` (a url-test or a fallback, interval 300 s)
  // holds two Shadowsocks nodes, "a" and "b", each with a server of its own,
  // once its first round has found both alive; `name` names its files. The
  // member the group chose is the fallback's first, or the one the url-test
  // names.
  struct TwoNodeCore {
    std::map<std::string, std::unique_ptr<dns_test::Peer>> servers;
    std::optional<Cli> cli;
    std::optional<std::uint16_t> port;
    std::string chosen;
  };
  void open_two_node_core(const char* kind, const std::string& name, const std::string& probe, TwoNodeCore& core) {
    const std::uint16_t port_a = dns_test::free_port();
    const std::uint16_t port_b = dns_test::free_port();
    auto& servers = core.servers;
    servers["a"] = start_ss(port_a, fmt::format("{}-a", name));
    servers["b"] = start_ss(port_b, fmt::format("{}-b", name));
    ASSERT_TRUE(servers["a"] && servers["b"]);
    const auto document = dir_.path() / fmt::format("{}.yaml", name);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: debug
proxies:
  - {{name: a, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
  - {{name: b, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
proxy-groups:
  - {{name: auto, type: {}, url: '{}', interval: 300, lazy: false, tolerance: 5000, proxies: [a, b]}}
rules:
  - MATCH,auto
)",
                                           dns_test::free_port(), port_a, port_b, kind, probe);
    Cli& cli = core.cli.emplace(document, dir_.path() / "home", dir_.path() / fmt::format("{}.log", name));
    core.port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(core.port) << cli.output();
    const std::string round_ended = "health round ended group=auto alive=2";
    ASSERT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(round_ended) != std::string::npos; }))
        << cli.output();
    // The fallback uses its first live member; the url-test names its choice.
    core.chosen = "a";
    if (std::string_view(kind) == "url-test") {
      const std::string out = cli.output();
      const auto at = out.find("url-test switched group=auto member=");
      ASSERT_NE(at, std::string::npos) << out;
      core.chosen = out.substr(at + std::string_view("url-test switched group=auto member=").size(), 1);
    }
  }
};

// Ten connections at once, the first ones of the core (the first round has
// not told the members apart): each is dialled through the hanging member
// first, which has its share of the 5 s deadline, then through the direct
// member, which answers.
TEST_F(GroupFailover, AFirstMemberWhoseDialHangsLeavesTheNextOneTime) {
  const std::string probe = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  struct Case {
    const char* what;
    const char* kind;
    const char* member;  // the hanging member's proxy entry
  } cases[] = {
      {"url-test, TLS never answers", "url-test",
       "{{name: hang, type: trojan, server: 127.0.0.1, port: {port}, password: pw, sni: example.test, "
       "skip-cert-verify: true}}"},
      {"fallback, TLS never answers", "fallback",
       "{{name: hang, type: trojan, server: 127.0.0.1, port: {port}, password: pw, sni: example.test, "
       "skip-cert-verify: true}}"},
      {"fallback, greeting never answered", "fallback", "{{name: hang, type: socks5, server: 127.0.0.1, port: {port}}}"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto document = dir_.path() / fmt::format("hang{}.yaml", run);
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {}
  - {{name: work, type: direct}}
proxy-groups:
  - {{name: auto, type: {}, url: '{}', interval: 300, lazy: true, proxies: [hang, work]}}
rules:
  - MATCH,auto
)",
                                           dns_test::free_port(), fmt::format(fmt::runtime(c.member), fmt::arg("port", silent_port_)),
                                           c.kind, probe);
    Cli cli(document, dir_.path() / "home", dir_.path() / fmt::format("hang{}.log", run++));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    const std::string target = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
    const std::string answers = shell(fmt::format(
        "(for i in $(seq 5); do curl -sS --max-time 30 -x http://127.0.0.1:{0} {1} & "
        "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:{0} {1} & done; wait) | grep -o hello | wc -l",
        *port, target));
    EXPECT_EQ(answers, "10") << cli.output();
    EXPECT_NE(cli.output().find("group 'auto': member 'hang' failed"), std::string::npos) << cli.output();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

// Two Shadowsocks servers; the member the first round chose is killed. The
// interval is 300 s, so only the failure can make a second round.
TEST_F(GroupFailover, AChosenMemberKilledBetweenRoundsIsPassedOver) {
  KORU_REQUIRE_PEER(dns_test::find_program("ss-server"),
                    "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  const std::string probe = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  for (const char* kind : {"fallback", "url-test"}) {
    SCOPED_TRACE(kind);
    TwoNodeCore core;
    ASSERT_NO_FATAL_FAILURE(open_two_node_core(kind, kind, probe, core));
    auto& servers = core.servers;
    Cli& cli = *core.cli;
    const auto port = core.port;
    const std::string chosen = core.chosen;
    servers[chosen]->stop();
    const std::string target = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
    for (const std::string& proxy :
         {fmt::format("-x http://127.0.0.1:{}", *port), fmt::format("--socks5-hostname 127.0.0.1:{}", *port),
          fmt::format("-x http://127.0.0.1:{}", *port)}) {
      EXPECT_EQ(shell(fmt::format("curl -sS --max-time 30 {} {}", proxy, target)), "hello") << proxy << cli.output();
    }
    EXPECT_NE(cli.output().find(fmt::format("group 'auto': member '{}' failed", chosen)), std::string::npos)
        << cli.output();
    // Checked again without waiting for the interval: a round that finds one live member.
    EXPECT_TRUE(cli.wait_output([](const std::string& out) {
      return out.find("health round ended group=auto alive=1") != std::string::npos;
    })) << cli.output();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

// Two Shadowsocks servers; after the first round the chosen member's server
// is stopped (SIGSTOP). A client's request through it gets nothing; the
// client gives up with a reset. The interval is 300 s: only the silence can
// make the round that finds the member down, within the health check's
// timeout (5 s). Through SOCKS5 (the tunnel's relay) and as a plain HTTP
// proxy request (the single-request relay).
TEST_F(GroupFailover, AChosenMemberThatGoesSilentAfterTheRoundIsCheckedAtOnce) {
  KORU_REQUIRE_PEER(dns_test::find_program("ss-server"),
                    "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  const std::string probe = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  struct Case {
    const char* kind;
    bool socks;  // else a plain HTTP proxy request
  } cases[] = {{"url-test", true}, {"fallback", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TwoNodeCore core;
    ASSERT_NO_FATAL_FAILURE(open_two_node_core(c.kind, fmt::format("silent-{}", c.kind), probe, core));
    auto& servers = core.servers;
    Cli& cli = *core.cli;
    const auto port = core.port;
    const std::string chosen = core.chosen;
    const pid_t stopped = servers[chosen]->pid();
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

    // The request goes out through the silent member and nothing comes back
    // within the client's patience; it gives up with a reset.
    const int fd = c.socks ? koru_cli_test::socks_connect(*port, http_port_) : koru_cli_test::connect_loopback(*port);
    ASSERT_GE(fd, 0) << cli.output();
    const std::string request =
        c.socks ? "GET /file/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                : fmt::format("GET http://127.0.0.1:{0}/file/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
                              http_port_);
    ASSERT_TRUE(koru_cli_test::write_text(fd, request));
    EXPECT_EQ(koru_cli_test::read_some(fd, 1, 1s), "");
    const linger abort_on_close{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    ::close(fd);

    // Checked at once: the check times out (5 s) and marks the member down.
    const std::string failed = fmt::format("group 'auto': member '{}' failed (it sent nothing back", chosen);
    EXPECT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(failed) != std::string::npos; }, 30s))
        << cli.output();
    const std::string target = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
    for (const std::string& proxy :
         {fmt::format("--socks5-hostname 127.0.0.1:{}", *port), fmt::format("-x http://127.0.0.1:{}", *port)}) {
      EXPECT_EQ(shell(fmt::format("curl -sS --max-time 10 {} {}", proxy, target)), "hello") << proxy << cli.output();
    }
    ::kill(stopped, SIGCONT);
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
  }
}

}  // namespace
