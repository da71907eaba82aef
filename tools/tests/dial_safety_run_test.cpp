// `koru-cli run` on the dial road's trust faults, driven from outside with
// curl: a request aimed at the proxy itself (its own port, by address or by
// a name, over HTTP and SOCKS5, or a LAN address of a wildcard listener) is
// refused at once with a warning and the port goes on serving; a
// Shadowsocks node with a wrong password against a real ss-server ends with
// one warning naming the node and the cause, a group's connection names the
// member it went through; and without a dns block names resolve as the
// system resolves them (localhost from the hosts file).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include <koru_common/own_endpoints.hpp>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}


class DialSafety : public koru_cli_test::HelloPeerTest {
 protected:
  // Starts `koru-cli run` on `document`; the mixed port it announced on
  // `announced` ("127.0.0.1", "0.0.0.0"), or 0.
  std::uint16_t start(const std::string& document, const std::string& announced = "127.0.0.1") {
    const auto path = dir_.path() / "core.yaml";
    std::ofstream(path) << document;
    cli_.emplace(path, dir_.path() / "home", dir_.path() / fmt::format("cli{}.log", runs_++));
    (void)cli_->wait_announced("mixed tcp");  // returns once "ready" is printed
    std::smatch m;
    const std::string out = cli_->output();
    const std::regex line("mixed tcp " + std::regex_replace(announced, std::regex("\\."), "\\.") +
                          ":([0-9]+)");
    if (!std::regex_search(out, m, line)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  // Waits (bounded) until the core's output holds `needle`.
  bool output_shows(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cli_->output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The HTTP status a plain request to http://`host`:`port`/ gets through
  // the proxy ("000": none within 10 s).
  std::string status_of(const std::string& proxy, const std::string& host, std::uint16_t port) {
    return shell(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 {} http://{}:{}/", proxy,
                             host, port));
  }

  std::string fetch_hello(const std::string& proxy, const std::string& host) {
    return shell(
        fmt::format("curl -sS --max-time 10 {} http://{}:{}/file/hello.txt", proxy, host, http_port_));
  }

  std::optional<Cli> cli_;
  int runs_ = 0;
};

// A mixed port with every connection going DIRECT.
std::string direct_document() {
  return fmt::format("mixed-port: {}\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n",
                     dns_test::free_port());
}

std::string own_listener_text(const std::string& address) {
  return fmt::format(
      "refusing to dial {}: it is this proxy's own listener (a request aimed at the proxy itself "
      "would loop)",
      address);
}

TEST_F(DialSafety, ARequestAimedAtTheProxyItselfIsRefusedAndThePortServesOn) {
  const std::uint16_t port = start(direct_document());
  ASSERT_NE(port, 0) << cli_->output();
  const std::string http_proxy = fmt::format("-x http://127.0.0.1:{}", port);
  const std::string self = fmt::format("127.0.0.1:{}", port);

  // A plain request to the proxy's own port, by address and by a name that
  // resolves there: 502 at once, each with the warning.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(status_of(http_proxy, host, port), "502") << cli_->output();
  }
  EXPECT_EQ(occurrences(cli_->output(), fmt::format("127.0.0.1:{} HTTP dial error", port)), 1u);
  EXPECT_EQ(occurrences(cli_->output(), fmt::format("localhost:{} HTTP dial error", port)), 1u);
  EXPECT_NE(cli_->output().find(own_listener_text(self)), std::string::npos) << cli_->output();
  // The port serves the next client at once.
  EXPECT_EQ(fetch_hello(http_proxy, "127.0.0.1"), "hello") << cli_->output();

  // The same through SOCKS5: the client holds the success reply when the
  // dial is refused, so it sees the connection close without an answer.
  const std::string socks = fmt::format("--socks5 127.0.0.1:{}", port);
  EXPECT_NE(
      shell(fmt::format("curl -s -o /dev/null --max-time 10 {} http://127.0.0.1:{}/; echo $?", socks, port)),
      "0");
  EXPECT_TRUE(output_shows(fmt::format("Socks5 {} dial error using DIRECT: ", self))) << cli_->output();
  EXPECT_EQ(fetch_hello(socks, "127.0.0.1"), "hello") << cli_->output();
  EXPECT_EQ(cli_->terminate(), 0) << cli_->output();
}

// A listener on every address (allow-lan) is reached through the machine's
// other addresses too. Only loopback clients may use it here, so it serves
// nobody else while the test runs; the refused dial never leaves the core.
TEST_F(DialSafety, AWildcardListenerIsRefusedAtTheMachinesOwnAddresses) {
  const std::uint16_t port = start(fmt::format(R"(mixed-port: {}
allow-lan: true
bind-address: '*'
lan-allowed-ips: ['127.0.0.0/8']
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
)",
                                               dns_test::free_port()),
                                   "0.0.0.0");
  ASSERT_NE(port, 0) << cli_->output();
  const std::string http_proxy = fmt::format("-x http://127.0.0.1:{}", port);
  std::vector<std::string> targets = {"127.0.0.1"};
  for (const auto& ip : koru_common::own_endpoints::local_addresses())
    if (ip.is_v4() && !ip.is_loopback()) targets.push_back(ip.to_string());
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(status_of(http_proxy, target, port), "502");
    EXPECT_NE(cli_->output().find(own_listener_text(fmt::format("{}:{}", target, port))), std::string::npos)
        << cli_->output();
  }
  EXPECT_EQ(fetch_hello(http_proxy, "127.0.0.1"), "hello") << cli_->output();
  EXPECT_EQ(cli_->terminate(), 0) << cli_->output();
}

// ss-server answers nothing to a client whose password is wrong and keeps the
// connection open until the client gives up; when the connection then ends,
// one warning names the node and what happened.
TEST_F(DialSafety, AWrongShadowsocksPasswordEndsWithOneWarningNamingTheNode) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  const std::uint16_t ss_port = dns_test::free_port();
  auto ss = dns_test::Peer::start({*ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k",
                                   "right-pass", "-m", "aes-256-gcm", "-v"},
                                  dir_.path() / "ss.log");
  ASSERT_TRUE(ss);
  ASSERT_TRUE(dns_test::accepting(ss_port));
  const std::uint16_t port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: ss-node, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: wrong-pass}}
rules:
  - MATCH,ss-node
)",
                                               dns_test::free_port(), ss_port));
  ASSERT_NE(port, 0) << cli_->output();
  // curl waits for an answer that never comes and gives up (exit 28).
  EXPECT_EQ(shell(fmt::format("curl -s -o /dev/null --max-time 3 --socks5-hostname 127.0.0.1:{} "
                              "http://127.0.0.1:{}/file/hello.txt; echo $?",
                              port, http_port_)),
            "28");
  EXPECT_TRUE(output_shows("relay error using ss-node")) << cli_->output();
  const std::string out = cli_->output();
  EXPECT_EQ(occurrences(out, "relay error using ss-node"), 1u) << out;
  EXPECT_NE(
      out.find(fmt::format("Socks5 127.0.0.1:{} relay error using ss-node: the server closed the connection "
                           "before sending anything back",
                           http_port_)),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("wrong password or cipher?"), std::string::npos) << out;
  EXPECT_NE(read_file(dir_.path() / "ss.log").find("authentication error"), std::string::npos);
  EXPECT_EQ(cli_->terminate(), 0) << out;
}

// A server that closes at once (as a refusing one does) before a plain HTTP
// request through the proxy is answered: the client gets a 502, and one
// warning names the node, what the server did and the likely reason, as
// for a CONNECT tunnel or a SOCKS5 connection.
TEST_F(DialSafety, AServerClosingBeforeAPlainHttpRequestIsAnsweredIsNamedInOneWarning) {
  koru_cli_test::ClosingServer closing;
  const std::uint16_t port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: ss-node, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: pass}}
rules:
  - MATCH,ss-node
)",
                                               dns_test::free_port(), closing.port()));
  ASSERT_NE(port, 0) << cli_->output();
  EXPECT_EQ(status_of(fmt::format("-x http://127.0.0.1:{}", port), "127.0.0.1", http_port_), "502");
  const std::string want = fmt::format(
      "127.0.0.1:{0} HTTP relay error using ss-node: the server closed the connection before sending "
      "anything "
      "back (after ",
      http_port_);
  EXPECT_TRUE(output_shows(want)) << cli_->output();
  const std::string out = cli_->output();
  EXPECT_EQ(occurrences(out, "relay error using ss-node"), 1u) << out;
  EXPECT_NE(
      out.find(fmt::format("wrong password or cipher, or the server cannot reach 127.0.0.1:{}?", http_port_)),
      std::string::npos)
      << out;
  EXPECT_EQ(cli_->terminate(), 0) << out;
}

// The warning at a relay's end names the member the connection was dialled
// through, although the group would use another one now (a round-robin
// group moves on with every dial), and gives the likely reason only where
// it fits: a server that closed by itself may have failed to reach or
// resolve the destination as well (ss-server here cannot: the destination's
// port is closed, its nameserver answers nothing), and REJECT ends its
// connections without any server's fault.
TEST_F(DialSafety, RelayWarningsNameTheMemberDialledAndTheLikelyReasons) {
  const auto ss_server = dns_test::find_program("ss-server");
  KORU_REQUIRE_PEER(ss_server, "ss-server is not installed (scripts/setup installs shadowsocks-libev)");
  const std::uint16_t ss_port = dns_test::free_port();
  const std::uint16_t no_nameserver = koru_test::free_port(koru_test::PortUse::Udp);
  auto ss = dns_test::Peer::start({*ss_server, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "ss-pass",
                                   "-m", "aes-256-gcm", "-d", fmt::format("127.0.0.1:{}", no_nameserver)},
                                  dir_.path() / "ss.log");
  ASSERT_TRUE(ss);
  ASSERT_TRUE(dns_test::accepting(ss_port));
  const std::uint16_t closed = dns_test::free_port();  // nobody listens here
  koru_cli_test::CountingServer probes;
  const std::uint16_t port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: one, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
  - {{name: two, type: ss, server: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: ss-pass}}
proxy-groups:
  - {{name: lb, type: load-balance, url: 'http://127.0.0.1:{}/', lazy: false, interval: 300, proxies: [one, two]}}
rules:
  - DOMAIN,rejected.test,REJECT
  - MATCH,lb
)",
                                               dns_test::free_port(), ss_port, ss_port, probes.port()));
  ASSERT_NE(port, 0) << cli_->output();
  const std::string socks = fmt::format("--socks5-hostname 127.0.0.1:{}", port);
  const std::string http = fmt::format("-x http://127.0.0.1:{}", port);
  // The health round the core started has tested both members (each dial
  // now goes to one member alone), and one connection has gone through one.
  ASSERT_EQ(probes.wait_accepted(2, 5s), 2);
  EXPECT_EQ(fetch_hello(socks, "127.0.0.1"), "hello");
  const std::string refused = fmt::format("127.0.0.1:{}", closed);
  // Round robin: the next connections go through two, one, two.
  struct Case {
    std::string proxy;
    std::string target;
    std::string line;  // the warning up to the bytes the client sent
    std::string hint;  // and after them
  } cases[] = {
      {socks, refused, fmt::format("Socks5 {} relay error using lb \u2192 two", refused),
       fmt::format(": wrong password or cipher, or the server cannot reach {}?", refused)},
      {socks, refused, fmt::format("Socks5 {} relay error using lb \u2192 one", refused),
       fmt::format(": wrong password or cipher, or the server cannot reach {}?", refused)},
      {socks, "nx.test", "Socks5 nx.test:80 relay error using lb \u2192 two",
       ": wrong password or cipher, or the server cannot reach nx.test:80?"},
  };
  const auto escaped = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.?()\[\]\\^$|*+{}])"), R"(\$&)");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(shell(fmt::format("curl -s -o /dev/null --max-time 10 {} http://{}/; echo $?", c.proxy, c.target)),
              "0");
    EXPECT_TRUE(output_shows(c.line)) << cli_->output();
    const std::regex whole(escaped(c.line) +
                           ": the server closed the connection before sending anything back \\(after [0-9]+ B from "
                           "the client\\)" +
                           escaped(c.hint) + " \\(up=");
    EXPECT_TRUE(std::regex_search(cli_->output(), whole)) << cli_->output();
  }
  EXPECT_EQ(occurrences(cli_->output(), "relay error using"), std::size(cases)) << cli_->output();
  // REJECT: no warning, no hint.
  for (const std::string& proxy : {socks, http})
    (void)shell(fmt::format("curl -s -o /dev/null --max-time 10 {} http://rejected.test/", proxy));
  EXPECT_EQ(cli_->terminate(), 0) << cli_->output();
  EXPECT_EQ(cli_->output().find("using REJECT:"), std::string::npos) << cli_->output();
}

// No dns block: DIRECT resolves names through the system (localhost from
// the hosts file), over SOCKS5 with the name and over HTTP.
TEST_F(DialSafety, WithoutADnsBlockNamesResolveAsTheSystemResolvesThem) {
  const std::uint16_t port = start(direct_document());
  ASSERT_NE(port, 0) << cli_->output();
  EXPECT_EQ(fetch_hello(fmt::format("--socks5-hostname 127.0.0.1:{}", port), "localhost"), "hello")
      << cli_->output();
  EXPECT_EQ(fetch_hello(fmt::format("-x http://127.0.0.1:{}", port), "localhost"), "hello") << cli_->output();
  EXPECT_EQ(cli_->terminate(), 0) << cli_->output();
}

}  // namespace
