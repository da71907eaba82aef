// Queries through a proxy outbound: which path each nameserver takes, the
// dial's metadata and scope, the source check of datagrams, truncation over
// the proxy and the outbound's failures.

#include <gtest/gtest.h>

#include "client/transport.hpp"
#include "koru_dns/client.hpp"
#include "support/dns_test_util.hpp"
#include "support/fake_outbound.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using client::DnsClient;
using dns_test::Bytes;
using message::Message;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

std::vector<Bytes> answer(const Bytes& raw) {
  const Message q = dns_test::decode_query(raw);
  return {dns_test::encode(dns_test::reply_to(
      q, {message::Record::a(q.questions[0].name, 60, asio::ip::make_address_v4("192.0.2.1"))}))};
}

class ClientViaProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    port = dns_test::free_port();
    udp = std::make_unique<dns_test::UdpServer>(io, answer, port);
    tcp = std::make_unique<dns_test::TcpServer>(io, answer, port);
    outbound->hosts["ns.test"] = "127.0.0.1";
  }
  client::ClientPtr make(bool tcp_transport, std::chrono::milliseconds timeout = 5000ms) {
    auto c = tcp_transport ? DnsClient::new_tcp({kLoopback, port}) : DnsClient::new_udp({kLoopback, port});
    c->set_proxy(outbound);
    c->set_timeout(timeout);
    return c;
  }
  std::string ask(client::ClientPtr c) {
    auto r = dns_test::run(io, client::lookup_name(std::move(c), "www.example", message::type::A));
    if (!r) return "hung";
    if (!*r) return "error: " + r->error().message();
    return (*r)->answers.at(0).address()->to_string();
  }

  asio::io_context io;
  std::uint16_t port = 0;
  std::unique_ptr<dns_test::UdpServer> udp;
  std::unique_ptr<dns_test::TcpServer> tcp;
  std::shared_ptr<dns_test::FakeOutbound> outbound = std::make_shared<dns_test::FakeOutbound>();
};

TEST_F(ClientViaProxy, PathByTransportUdpSupportAndHostName) {
  struct Case {
    const char* what;
    bool tcp_transport;
    bool outbound_udp;
    bool by_host_name;
    koru_common::NetworkType network;
  };
  const Case cases[] = {
      {"udp nameserver, outbound carries UDP", false, true, false, koru_common::NetworkType::Udp},
      {"udp nameserver, outbound without UDP", false, false, false, koru_common::NetworkType::Tcp},
      {"udp nameserver given by name", false, true, true, koru_common::NetworkType::Tcp},
      {"tcp nameserver", true, true, false, koru_common::NetworkType::Tcp},
  };
  for (const Case& c : cases) {
    outbound->dials.clear();
    outbound->udp = c.outbound_udp;
    auto ns = make(c.tcp_transport);
    if (c.by_host_name) ns->set_proxy_host("ns.test", port);
    EXPECT_EQ(ask(ns), "192.0.2.1") << c.what;
    ASSERT_EQ(outbound->dials.size(), 1u) << c.what;
    const auto& d = outbound->dials[0];
    EXPECT_EQ(d.metadata.network, c.network) << c.what;
    EXPECT_EQ(d.metadata.inbound_type, koru_common::InboundType::Inner) << c.what;
    EXPECT_TRUE(d.in_dns_proxy_dial) << c.what;
    EXPECT_EQ(d.metadata.destination_port, port) << c.what;
    if (c.by_host_name) {
      EXPECT_EQ(d.metadata.host.view(), "ns.test") << c.what;
      EXPECT_FALSE(d.metadata.destination_ip) << c.what;
    } else {
      EXPECT_EQ(d.metadata.host.view(), "127.0.0.1") << c.what;
      EXPECT_EQ(d.metadata.destination_ip, kLoopback) << c.what;
    }
  }
  // Connections through the outbound are never kept.
  EXPECT_EQ(make(true)->tcp_idle().size(), 0u);
}

TEST_F(ClientViaProxy, MappedAddressesAreDialledAsIpv4) {
  auto ns = DnsClient::new_tcp({asio::ip::make_address("::ffff:127.0.0.1"), port});
  ns->set_proxy(outbound);
  EXPECT_EQ(ask(ns), "192.0.2.1");
  ASSERT_EQ(outbound->dials.size(), 1u);
  EXPECT_EQ(outbound->dials[0].metadata.host.view(), "127.0.0.1");
  EXPECT_TRUE(outbound->dials[0].metadata.destination_ip->is_v4());
}

TEST_F(ClientViaProxy, DatagramSourcesAreCheckedUnlessUnreported) {
  // A relay that reports no source: accepted, the ID and question still decide.
  outbound->rewrite_source = [](koru_common::SocketAddr) {
    return koru_common::SocketAddr{asio::ip::address_v4::any(), 0};
  };
  EXPECT_EQ(ask(make(false)), "192.0.2.1");
  // A mapped form of the server's address is the server.
  outbound->rewrite_source = [](koru_common::SocketAddr a) {
    return koru_common::SocketAddr{asio::ip::make_address("::ffff:127.0.0.1"), a.port};
  };
  EXPECT_EQ(ask(make(false)), "192.0.2.1");
  // Another port is someone else: ignored until the timeout.
  outbound->rewrite_source = [](koru_common::SocketAddr a) {
    return koru_common::SocketAddr{a.ip, static_cast<std::uint16_t>(a.port + 1)};
  };
  EXPECT_EQ(ask(make(false, 50ms)), "error: query timed out after 50ms");
}

TEST_F(ClientViaProxy, TruncatedDatagramIsAskedAgainOverTcpThroughTheOutbound) {
  udp.reset();
  udp = std::make_unique<dns_test::UdpServer>(
      io,
      [](const Bytes& raw) {
        Message tc = dns_test::reply_to(dns_test::decode_query(raw));
        tc.header.tc = true;
        return std::vector<Bytes>{dns_test::encode(tc)};
      },
      port);
  EXPECT_EQ(ask(make(false)), "192.0.2.1");
  ASSERT_EQ(outbound->dials.size(), 2u);
  EXPECT_EQ(outbound->dials[0].metadata.network, koru_common::NetworkType::Udp);
  EXPECT_EQ(outbound->dials[1].metadata.network, koru_common::NetworkType::Tcp);
  EXPECT_EQ(tcp->connections(), 1u);
}

TEST_F(ClientViaProxy, OutboundFailuresCarryTheirContext) {
  struct Case {
    bool tcp_transport;
    koru_common::ProxyError error;
    const char* text;
    koru_common::IoErrorKind kind;
  };
  const Case cases[] = {
      {true, koru_common::ProxyError::proxy("upstream refused"),
       "error: io: dns-via-proxy dial: Proxy error: upstream refused", koru_common::IoErrorKind::Other},
      {false, koru_common::ProxyError::not_supported("no udp"),
       "error: io: dns-via-proxy UDP dial: Not supported: no udp", koru_common::IoErrorKind::Unsupported},
      {true,
       koru_common::ProxyError::io(
           koru_common::IoError(koru_common::IoErrorKind::ConnectionRefused, "refused")),
       "error: io: dns-via-proxy dial: IO error: refused", koru_common::IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    outbound->fail_with = c.error;
    auto ns = make(c.tcp_transport);
    EXPECT_EQ(ask(ns), c.text);
    auto r = dns_test::run(io, client::lookup_name(ns, "www.example", message::type::A));
    ASSERT_TRUE(r && !*r && (*r).error().io_error());
    EXPECT_EQ((*r).error().io_error()->kind(), c.kind) << c.text;
  }
}

TEST_F(ClientViaProxy, RcodeClientNeverDials) {
  auto ns = DnsClient::new_rcode(message::rcode::NxDomain);
  ns->set_proxy(outbound);
  auto r = dns_test::run(io, client::lookup_name(ns, "www.example", message::type::A));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->header.rcode, message::rcode::NxDomain);
  EXPECT_TRUE(outbound->dials.empty());
  EXPECT_EQ(ns->label(), "rcode://NXDOMAIN via relay");
}

}  // namespace
