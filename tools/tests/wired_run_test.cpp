// What a document asks for works through the one composition root, whichever
// door starts it: each case runs on `koru-cli run` and on the engine's
// embedded start (koru_engine_door), and is driven only from outside (dig,
// curl, real peers on loopback).

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::CountingServer;
using koru_cli_test::shell;

using koru_cli_test::Door;
using koru_cli_test::kDoors;

class Wired : public ::testing::TestWithParam<Door> {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(dns_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
    std::filesystem::create_directories(dir_.path() / "home");
  }

  // Starts the door on the document; its mixed port.
  std::optional<std::uint16_t> start(const std::string& document) {
    const auto path = dir_.write("core.yaml", document);
    cli_ = std::make_unique<Cli>(path, dir_.path() / "home", dir_.path() / "door.log", GetParam().program);
    auto port = cli_->wait_announced("mixed tcp");
    EXPECT_TRUE(port) << cli_->output();
    return port;
  }

  // unbound on loopback answering the zone "test." and these extra names.
  std::optional<std::uint16_t> start_unbound(const std::vector<std::string>& local_data) {
    const auto unbound = dns_test::find_program("unbound");
    if (!unbound) return std::nullopt;
    const std::uint16_t port = dns_test::free_port();
    std::string conf = dns_test::unbound_conf(dir_.path(), port);
    std::string extra;
    for (const auto& line : local_data) extra += fmt::format("  local-data: \"{}\"\n", line);
    conf.insert(conf.find("remote-control:"), extra);
    unbound_ = dns_test::Peer::start({*unbound, "-d", "-c", dir_.write("unbound.conf", conf).string()},
                                     dir_.path() / "unbound.log");
    if (!unbound_) return std::nullopt;
    for (int i = 0; i < 100; ++i) {
      if (shell(fmt::format("dig @127.0.0.1 -p {} +time=1 +tries=1 +short www.test A", port)) == "192.0.2.10")
        return port;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string stop_output() {
    EXPECT_EQ(cli_->terminate(), std::optional<int>(0)) << cli_->output();
    return cli_->output();
  }

  dns_test::TempDir dir_;
  std::unique_ptr<dns_test::Peer> unbound_;
  std::unique_ptr<Cli> cli_;
};

// A client that resolves through the core's fake-IP DNS and connects to the
// fake address: the connection takes the name back before routing, so a
// DOMAIN rule decides it, and DIRECT dials the name.
TEST_P(Wired, AFakeIpConnectionIsRoutedByItsName) {
  const auto upstream = start_unbound({"web.test. 300 IN A 127.0.0.1"});
  KORU_REQUIRE_PEER(upstream, "unbound is needed (scripts/setup installs it)");
  CountingServer web;
  const std::uint16_t dns_port = dns_test::free_port();
  const auto port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - 127.0.0.1:{}
rules:
  - DOMAIN,web.test,DIRECT
  - MATCH,REJECT
)",
                                      dns_test::free_port(), dns_port, *upstream));
  ASSERT_TRUE(port);
  const std::string fake = shell(fmt::format("dig @127.0.0.1 -p {} +time=3 +tries=1 +short web.test A", dns_port));
  ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake;
  // By address, over SOCKS5 and as an HTTP proxy: the core maps it back.
  for (const std::string& via : {fmt::format("--socks5 127.0.0.1:{}", *port), fmt::format("-x http://127.0.0.1:{}", *port)})
    EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 {} http://{}:{}/", via, fake, web.port())), "hello") << via;
  EXPECT_EQ(web.accepted(), 2);
  stop_output();
}

// Proxy server names resolve through the configured DNS: the hosts table
// and the nameserver policy answer them, where the system could not.
TEST_P(Wired, HostsAndNameserverPolicyResolveProxyServerNames) {
  const auto danted = dns_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is needed (scripts/setup installs dante-server)");
  const auto upstream = start_unbound({"socks.policy.test. 300 IN A 127.0.0.1"});
  KORU_REQUIRE_PEER(upstream, "unbound is needed (scripts/setup installs it)");
  const std::uint16_t socks_port = dns_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port);
  ASSERT_TRUE(dante && koru_test::accepting(socks_port));
  // The targets sit at 127.0.0.2: an address the core resolved a name to
  // (the nodes' 127.0.0.1) is dialled by that name again.
  CountingServer web("127.0.0.2");
  const std::uint16_t silent = dns_test::free_port();  // no nameserver answers here
  const auto port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
hosts:
  socks.hosts.test: 127.0.0.1
dns:
  enable: true
  nameserver:
    - 127.0.0.1:{}
  nameserver-policy:
    "+.policy.test": 127.0.0.1:{}
proxies:
  - {{name: by-hosts, type: socks5, server: socks.hosts.test, port: {}}}
  - {{name: by-policy, type: socks5, server: socks.policy.test, port: {}}}
rules:
  - DST-PORT,{},by-policy
  - MATCH,by-hosts
)",
                                      dns_test::free_port(), silent, *upstream, socks_port, socks_port,
                                      web.port()));
  ASSERT_TRUE(port);
  CountingServer other("127.0.0.2");
  // The first rule sends web's port through the node found by the policy,
  // everything else through the one found in hosts.
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 --socks5 127.0.0.1:{} http://127.0.0.2:{}/", *port,
                              web.port())),
            "hello")
      << cli_->output();
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 --socks5 127.0.0.1:{} http://127.0.0.2:{}/", *port,
                              other.port())),
            "hello")
      << cli_->output();
  EXPECT_EQ(web.accepted(), 1);
  EXPECT_EQ(other.accepted(), 1);
  // Both reached the target through dante.
  const std::string dante_log = koru_cli_test::read_file(dir_.path() / "danted.log");
  EXPECT_NE(dante_log.find(fmt::format("127.0.0.2.{}", web.port())), std::string::npos) << dante_log;
  EXPECT_NE(dante_log.find(fmt::format("127.0.0.2.{}", other.port())), std::string::npos) << dante_log;
  stop_output();
}

// A group that is not lazy checks its members at start and on every
// interval, with no connection asking for it; a lazy one does not.
TEST_P(Wired, GroupsThatAreNotLazyCheckOnTheirInterval) {
  CountingServer eager, lazy;
  const auto port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxy-groups:
  - {{name: eager, type: url-test, proxies: [DIRECT], url: "http://127.0.0.1:{}/", interval: 1, lazy: false}}
  - {{name: idle, type: url-test, proxies: [DIRECT], url: "http://127.0.0.1:{}/", interval: 1}}
rules:
  - MATCH,DIRECT
)",
                                      dns_test::free_port(), eager.port(), lazy.port()));
  ASSERT_TRUE(port);
  EXPECT_GE(eager.wait_accepted(3, 10s), 3) << "a probe at start and one per second";
  EXPECT_EQ(lazy.accepted(), 0);
  stop_output();
}

// A proxy provider's enabled health check probes its members every
// interval, with no group or connection asking; without it nothing probes.
TEST_P(Wired, ProviderHealthChecksProbeTheirMembersOnTheirInterval) {
  CountingServer probed, unprobed;
  std::filesystem::create_directories(dir_.path() / "home" / "koru");
  std::ofstream(dir_.path() / "home" / "koru" / "members.yaml") << "proxies:\n  - {name: m, type: direct}\n";
  std::ofstream(dir_.path() / "home" / "koru" / "quiet.yaml") << "proxies:\n  - {name: q, type: direct}\n";
  const auto port = start(fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxy-providers:
  members:
    type: file
    path: members.yaml
    health-check: {{enable: true, url: "http://127.0.0.1:{}/", interval: 1}}
  quiet:
    type: file
    path: quiet.yaml
    health-check: {{enable: false, url: "http://127.0.0.1:{}/", interval: 1}}
proxy-groups:
  - {{name: via, type: select, use: [members, quiet]}}
rules:
  - MATCH,DIRECT
)",
                                      dns_test::free_port(), probed.port(), unprobed.port()));
  ASSERT_TRUE(port);
  EXPECT_GE(probed.wait_accepted(3, 10s), 3) << "a probe at start and one per second";
  EXPECT_EQ(unprobed.accepted(), 0);
  stop_output();
}

// A listener that anyone who reaches it may use is named in the log.
TEST_P(Wired, AnOpenListenerIsWarnedAbout) {
  const auto port = start(fmt::format(R"(mixed-port: {}
allow-lan: true
bind-address: "*"
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
)",
                                      dns_test::free_port()));
  ASSERT_TRUE(port);
  const std::string out = stop_output();
  EXPECT_NE(out.find("is an open proxy: it has neither lan-allowed-ips nor authentication"), std::string::npos)
      << out;
}

TEST_P(Wired, ALanListWithAUserTableIsNotAnOpenListener) {
  const auto port = start(fmt::format(R"(mixed-port: {}
allow-lan: true
bind-address: "*"
lan-allowed-ips: [127.0.0.0/8]
authentication: ["user:pass"]
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
)",
                                      dns_test::free_port()));
  ASSERT_TRUE(port);
  const std::string out = stop_output();
  EXPECT_EQ(out.find("is an open proxy"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(BothDoors, Wired, ::testing::ValuesIn(kDoors), koru_cli_test::door_name);

}  // namespace
