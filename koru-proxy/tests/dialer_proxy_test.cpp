// Dialer-proxy chaining: a SOCKS5 entry reached through an HTTP CONNECT
// proxy named by "dialer-proxy" (tinyproxy and dante-server on loopback), the
// hop limit, registry failures, traffic charged to the leaf, and UDP through
// a dialer-proxy.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_common/traffic_sink.hpp>
#include <koru_proxy/dialer_proxy.hpp>
#include "direct/adapter.hpp"
#include <koru_proxy/http/adapter.hpp>
#include <koru_proxy/socks5/adapter.hpp>

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::AdapterType;
using koru_common::Metadata;
using koru_common::ProxyRegistry;
using koru_common::SocketAddr;
using koru_proxy::DialerProxyDialer;
using proxy_test::run_bounded;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");

class MapSink final : public koru_common::TrafficSink {
 public:
  koru_common::TrafficCountersPtr counters_for(std::string_view name) override {
    auto& c = by_name[std::string(name)];
    if (!c) c = std::make_shared<koru_common::TrafficCounters>();
    return c;
  }
  std::map<std::string, koru_common::TrafficCountersPtr> by_name;
};

TEST(DialerProxy, TargetsAndIdentity) {
  auto registry = std::make_shared<ProxyRegistry>();
  DialerProxyDialer dialer("front", registry);
  EXPECT_TRUE(dialer.is_chained());
  EXPECT_FALSE(dialer.supports_udp()) << "the name is not registered";
  EXPECT_EQ(dialer.leaf_outbound("h", 1), nullptr);
  const Metadata name = koru_proxy::dialer_proxy::metadata_for_target("example.com", 80, true);
  EXPECT_EQ(name.host.view(), "example.com");
  EXPECT_FALSE(name.destination_ip);
  EXPECT_TRUE(name.skip_process_lookup);
  EXPECT_EQ(name.inbound_type, koru_common::InboundType::Inner);
  const Metadata literal = koru_proxy::dialer_proxy::metadata_for_target("1.2.3.4", 80, false);
  EXPECT_EQ(literal.host.view(), "");
  EXPECT_EQ(literal.destination_ip, asio::ip::make_address("1.2.3.4"));
  registry->insert("front", std::make_shared<koru_proxy::DirectAdapter>(AdapterType::Direct, nullptr));
  EXPECT_TRUE(dialer.supports_udp());
  EXPECT_EQ(dialer.leaf_outbound("h", 1), nullptr) << "DIRECT is a built-in kind";
}

TEST(DialerProxy, RegistryFailuresAndTheHopLimit) {
  auto registry = std::make_shared<ProxyRegistry>();
  // "loop" reaches its server through itself.
  auto loop = std::make_shared<koru_proxy::Socks5Adapter>(
      "loop", "127.0.0.1", 1080, std::nullopt, false, false, std::make_shared<DialerProxyDialer>("loop", registry));
  loop->set_udp(true);
  registry->insert("loop", loop);
  EXPECT_FALSE(loop->support_udp()) << "the UDP question through a cycle ends";
  std::weak_ptr<const ProxyRegistry> gone;
  {
    auto old = std::make_shared<ProxyRegistry>();
    gone = old;
  }
  struct Case {
    const char* what;
    std::shared_ptr<DialerProxyDialer> dialer;
    std::string expect;
  };
  const Case cases[] = {
      {"a chain into itself", std::make_shared<DialerProxyDialer>("loop", registry),
       "dialer-proxy 'loop': chain exceeds 16 hops; a provider member or group is routing the dial back into itself"},
      {"name not registered", std::make_shared<DialerProxyDialer>("nobody", registry),
       "dialer-proxy 'nobody' is not in the proxy registry"},
      {"registry of a replaced configuration", std::make_shared<DialerProxyDialer>("front", gone),
       "dialer-proxy 'front': registry generation dropped (config reloaded mid-dial)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto r = co_await c.dialer->connect_host("example.com", 443, false);
      EXPECT_FALSE(r) << c.what;
      if (!r) {
        EXPECT_EQ(r.error().message(), c.expect) << c.what;
        EXPECT_EQ(r.error().kind(), koru_common::IoErrorKind::Other) << c.what;
      }
      const int* hops = co_await koru_proxy::dialer_proxy::kDialHopCount.get();
      EXPECT_EQ(hops, nullptr) << "the caller's count is unchanged";
    }));
  }
}

TEST(DialerProxy, UdpThroughADirectFront) {
  asio::io_context io;
  proxy_test::UdpEcho echo(io, kV4, "u:");
  auto registry = std::make_shared<ProxyRegistry>();
  auto sink = std::make_shared<MapSink>();
  registry->set_traffic_sink(sink);
  registry->insert("front", std::make_shared<koru_proxy::DirectAdapter>(AdapterType::Direct, nullptr));
  DialerProxyDialer dialer("front", registry);
  std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // The name is the IPv4 literal: the flow goes to that address.
    auto conn = co_await dialer.dial_packet(koru_common::DialTarget::domain("127.0.0.1", echo.port()), false);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    auto sent = co_await (*conn)->send_to(proxy_test::bytes("dgram"), SocketAddr{kV4, echo.port()});
    EXPECT_TRUE(sent);
    std::array<std::uint8_t, 64> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got && std::string(reinterpret_cast<const char*>(buf.data()), got->size) == "u:dgram");

    auto socket = co_await dialer.bind_datagram(SocketAddr{kV4, echo.port()});
    EXPECT_TRUE(socket);
    if (!socket) co_return;
    EXPECT_EQ((*socket)->max_datagram_size(), 1280u);
    EXPECT_TRUE(co_await (*socket)->send(proxy_test::bytes("again")));
    auto n = co_await (*socket)->recv(buf);
    EXPECT_TRUE(n && std::string(reinterpret_cast<const char*>(buf.data()), *n) == "u:again");
  }));
  io.stop();
  runner.join();
  EXPECT_TRUE(sink->by_name.empty()) << "a built-in leaf is charged nothing";
}

// The whole road: a SOCKS5 entry (dante) whose "dialer-proxy" is an HTTP
// proxy entry (tinyproxy): tinyproxy connects to dante, dante to the echo.
TEST(DialerProxy, SocksEntryThroughAnHttpFront) {
  auto tinyproxy = proxy_test::find_program("tinyproxy");
  auto danted = proxy_test::find_program("danted");
  KORU_REQUIRE_PEER(tinyproxy && danted, "tinyproxy and danted are needed (scripts/setup installs them)");
  proxy_test::TempDir dir;
  const std::uint16_t http_port = proxy_test::free_port();
  const auto http_conf = dir.write("tinyproxy.conf", fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\n"
                                                                 "Timeout 60\nAllow 127.0.0.1\nMaxClients 20\n",
                                                                 http_port));
  auto http_peer = proxy_test::Peer::start({*tinyproxy, "-d", "-c", http_conf.string()}, dir.path() / "tp.log");
  const std::uint16_t socks_port = proxy_test::free_port();
  auto socks_peer = koru_test::start_dante(*danted, dir, socks_port);
  ASSERT_TRUE(http_peer && socks_peer);
  ASSERT_TRUE(proxy_test::accepting(http_port));
  ASSERT_TRUE(proxy_test::accepting(socks_port));

  auto registry = std::make_shared<ProxyRegistry>();
  auto sink = std::make_shared<MapSink>();
  registry->set_traffic_sink(sink);
  registry->insert("front", std::make_shared<koru_proxy::HttpAdapter>("front", "127.0.0.1", http_port, std::nullopt,
                                                                      false, false, koru_proxy::HttpAdapter::Headers{},
                                                                      nullptr));
  koru_proxy::Socks5Adapter entry("entry", "127.0.0.1", socks_port, std::nullopt, false, false,
                                  std::make_shared<DialerProxyDialer>("front", registry));
  EXPECT_FALSE(entry.support_udp()) << "udp is off for this entry";

  EXPECT_EQ(proxy_test::echo_through(entry, "two hops"), "two hops");
  ASSERT_TRUE(sink->by_name.count("front"));
  const auto& charged = *sink->by_name.at("front");
  // The front's connection carried the SOCKS5 handshake and the payload.
  EXPECT_GE(charged.upload.load(), 8u + 3u);
  EXPECT_GE(charged.download.load(), 8u + 2u);
}

}  // namespace
