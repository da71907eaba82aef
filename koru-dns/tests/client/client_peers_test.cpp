// The client against real nameservers on loopback: unbound (UDP, TCP, a
// restart between queries) and dnsmasq (hosts, a TXT answer too large for a
// plain datagram, so TC and then TCP), and unbound behind dante's SOCKS5
// (UDP associate and CONNECT) and tinyproxy's HTTP CONNECT (no UDP). Skipped where a program is missing.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "client/transport.hpp"
#include "koru_dns/client.hpp"
#include "support/dns_test_util.hpp"
#include "support/http_connect_outbound.hpp"
#include "support/peer_process.hpp"
#include "support/socks5_outbound.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using client::DnsClient;
using dns_test::accepting;
using resolver::FamilySlot;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

class ClientPeers : public ::testing::Test {
 protected:
  // Waits (bounded) until the peer answers a query for `host`.
  bool ready(client::ClientPtr c, const char* host) {
    // A peer still starting refuses at once; poll it for up to about 5 s.
    c->set_timeout(100ms);
    for (int i = 0; i < 500; ++i) {
      auto r = dns_test::run(io, client::lookup_name(c, host, message::type::A), 2s);
      if (r && *r) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::unique_ptr<dns_test::Peer> start_unbound(std::uint16_t port) {
    auto bin = dns_test::find_program("unbound");
    if (!bin) return nullptr;
    const auto conf = dir.write("unbound.conf", dns_test::unbound_conf(dir.path(), port));
    return dns_test::Peer::start({*bin, "-d", "-c", conf.string()}, dir.path() / "unbound.log");
  }

  asio::io_context io;
  dns_test::TempDir dir;
};

std::string show(const client::ClientResult<client::FamilyAnswers>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& a : r->addresses) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

TEST_F(ClientPeers, UnboundOverUdpAndPooledTcpSurvivingARestart) {
  KORU_REQUIRE_PEER(dns_test::find_program("unbound"), "unbound is not installed");
  const std::uint16_t port = dns_test::free_port();
  auto peer = start_unbound(port);
  ASSERT_TRUE(peer);
  auto udp = DnsClient::new_udp({kLoopback, port});
  ASSERT_TRUE(ready(udp, "www.test"));
  udp->set_timeout(client::kQueryTimeout);

  auto both = dns_test::run(io, client::exchange_with_timeout(udp, "WWW.Test", true));
  ASSERT_TRUE(both);
  EXPECT_EQ(show(*both), "192.0.2.10 2001:db8::10");
  auto missing = dns_test::run(io, client::exchange_with_timeout(udp, "nope.test", true));
  ASSERT_TRUE(missing && *missing) << (missing && !*missing ? missing->error().message() : "");
  EXPECT_EQ((*missing)->v4.kind, FamilySlot::Kind::NxDomain);
  EXPECT_EQ((*missing)->ttl, std::chrono::seconds(120));

  auto tcp = DnsClient::new_tcp({kLoopback, port});
  auto first = dns_test::run(io, client::exchange_with_timeout(tcp, "www.test", true));
  ASSERT_TRUE(first);
  EXPECT_EQ(show(*first), "192.0.2.10 2001:db8::10");
  EXPECT_GE(tcp->tcp_idle().size(), 1u);

  // The peer goes away and comes back: the idle connections are dead, the
  // next query still succeeds on a fresh one.
  peer->stop();
  peer = start_unbound(port);
  ASSERT_TRUE(peer);
  auto probe = DnsClient::new_udp({kLoopback, port});
  ASSERT_TRUE(ready(probe, "www.test"));
  auto after = dns_test::run(io, client::exchange_with_timeout(tcp, "www.test", false));
  ASSERT_TRUE(after);
  EXPECT_EQ(show(*after), "192.0.2.10");
}

TEST_F(ClientPeers, DnsmasqHostsAndATruncatedAnswerFetchedOverTcp) {
  auto bin = dns_test::find_program("dnsmasq");
  KORU_REQUIRE_PEER(bin, "dnsmasq is not installed");
  const std::uint16_t port = dns_test::free_port();
  const std::string a(250, 'a'), b(250, 'b'), c(250, 'c');
  auto peer =
      dns_test::Peer::start({*bin, "-k", "-C", "/dev/null", "-u", "root", fmt::format("--port={}", port),
                             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                             "--pid-file=", "--host-record=host.test,192.0.2.20,2001:db8::20",
                             fmt::format("--txt-record=big.test,{},{},{}", a, b, c)},
                            dir.path() / "dnsmasq.log");
  ASSERT_TRUE(peer);
  auto udp = DnsClient::new_udp({kLoopback, port});
  ASSERT_TRUE(ready(udp, "host.test"));
  udp->set_timeout(client::kQueryTimeout);

  auto hosts = dns_test::run(io, client::exchange_with_timeout(udp, "host.test", true));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(show(*hosts), "192.0.2.20 2001:db8::20");

  // Without EDNS the 750-byte answer does not fit a datagram: TC, then TCP.
  auto big = dns_test::run(io, client::lookup_name(udp, "big.test", message::type::TXT));
  ASSERT_TRUE(big && *big) << (big && !*big ? big->error().message() : "");
  EXPECT_FALSE((*big)->header.tc);
  ASSERT_EQ((*big)->answers.size(), 1u);
  EXPECT_EQ((*big)->answers[0].rdata.size(), 3u * 251u);
}

TEST_F(ClientPeers, UnboundThroughDanteOverUdpAndTcp) {
  auto danted = dns_test::find_program("danted");
  KORU_REQUIRE_PEER(danted && dns_test::find_program("unbound"), "danted or unbound is not installed");
  const std::uint16_t port = dns_test::free_port();
  auto ns_peer = start_unbound(port);
  ASSERT_TRUE(ns_peer);
  ASSERT_TRUE(ready(DnsClient::new_udp({kLoopback, port}), "www.test"));

  const std::uint16_t socks_port = dns_test::free_port();
  auto socks = koru_test::start_dante(*danted, dir, socks_port, true);
  ASSERT_TRUE(socks);
  auto outbound = std::make_shared<dns_test::Socks5Outbound>(koru_common::SocketAddr{kLoopback, socks_port});

  struct Case {
    const char* what;
    client::ClientPtr ns;
  };
  std::vector<Case> cases = {
      {"udp nameserver: UDP associate", DnsClient::new_udp({kLoopback, port})},
      {"tcp nameserver: CONNECT", DnsClient::new_tcp({kLoopback, port})},
      {"udp nameserver by name: CONNECT to the name",
       DnsClient::new_udp({asio::ip::make_address("192.0.2.1"), port})},
  };
  cases[2].ns->set_proxy_host("localhost", port);
  ASSERT_TRUE(accepting(socks_port));
  for (Case& c : cases) {
    c.ns->set_proxy(outbound);
    auto r = dns_test::run(io, client::exchange_with_timeout(c.ns, "www.test", true));
    const std::string got = r ? show(*r) : "hung";
    EXPECT_EQ(got, "192.0.2.10 2001:db8::10") << c.what;
  }
}

TEST_F(ClientPeers, UnboundThroughTinyproxyOverTcpOnly) {
  auto tinyproxy = dns_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy && dns_test::find_program("unbound"), "tinyproxy or unbound is not installed");
  const std::uint16_t port = dns_test::free_port();
  auto ns_peer = start_unbound(port);
  ASSERT_TRUE(ns_peer);
  ASSERT_TRUE(ready(DnsClient::new_udp({kLoopback, port}), "www.test"));
  const std::uint16_t proxy_port = dns_test::free_port();
  const auto conf =
      dir.write("tinyproxy.conf", fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\n"
                                              "Timeout 60\nAllow 127.0.0.1\nMaxClients 20\n",
                                              proxy_port));
  auto relay = dns_test::Peer::start({*tinyproxy, "-d", "-c", conf.string()}, dir.path() / "tinyproxy.log");
  ASSERT_TRUE(relay);
  ASSERT_TRUE(accepting(proxy_port));

  // A UDP nameserver behind an outbound without UDP is asked over TCP.
  auto ns = DnsClient::new_udp({kLoopback, port});
  ns->set_proxy(
      std::make_shared<dns_test::HttpConnectOutbound>(koru_common::SocketAddr{kLoopback, proxy_port}));
  auto r = dns_test::run(io, client::exchange_with_timeout(ns, "www.test", true));
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), "192.0.2.10 2001:db8::10");
  EXPECT_EQ(ns->label(), fmt::format("udp://127.0.0.1:{} via http", port));
}

}  // namespace
