// VMess and VLESS outbounds built with a stream transport in their chain,
// against Debian's v2ray on loopback: its WebSocket and HTTP/2 (over its own
// TLS, test certificate) inbounds directly. v2ray 4.34 has no gRPC or HTTP
// upgrade inbound, so those two run through a small bridge
// (data/transport_bridge.py) that ends the transport and hands the bytes to
// v2ray's bare VMess and VLESS inbounds.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <koru_proxy/outbound_builders.hpp>

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using proxy_test::run_bounded;

constexpr std::array<std::uint8_t, 16> kUuid = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                                0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};
constexpr const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";

enum class Net { Ws, H2, Grpc, HttpUpgrade };
constexpr Net kNets[] = {Net::Ws, Net::H2, Net::Grpc, Net::HttpUpgrade};
const char* name_of(Net n) {
  switch (n) {
    case Net::Ws: return "ws";
    case Net::H2: return "h2";
    case Net::Grpc: return "grpc";
    default: return "httpupgrade";
  }
}

class V2rayTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v2ray = proxy_test::find_program("v2ray");
    KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
    KORU_REQUIRE_PEER(proxy_test::self_signed_pem(dir_), "the openssl tool is needed for the test certificate");
    KORU_REQUIRE_PEER(koru_test::have_python_modules("grpc"), "python3-grpcio is needed for the gRPC bridge");
    std::set<std::uint16_t> used;
    auto port = [&] {
      std::uint16_t p = proxy_test::free_port();
      while (used.count(p)) p = proxy_test::free_port();
      used.insert(p);
      return p;
    };
    for (int proto = 0; proto < 2; ++proto) {
      for (Net n : kNets) ports_[proto][static_cast<int>(n)] = port();
      bare_[proto] = port();
    }
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string key = (dir_.path() / "key.pem").string();
    std::string inbounds;
    const char* protos[] = {"vmess", "vless"};
    for (int proto = 0; proto < 2; ++proto) {
      const std::string settings =
          proto == 0 ? fmt::format(R"({{"clients": [{{"id": "{}", "alterId": 0}}]}})", kUuidText)
                     : fmt::format(R"({{"clients": [{{"id": "{}"}}], "decryption": "none"}})", kUuidText);
      inbounds += fmt::format(R"(
    {{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {},
      "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/{}ws"}}}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {},
      "streamSettings": {{"network": "http", "httpSettings": {{"path": "/{}h2", "host": ["localhost"]}},
        "security": "tls", "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "{}", "settings": {}}},)",
                              ports_[proto][0], protos[proto], settings, protos[proto], ports_[proto][1],
                              protos[proto], settings, protos[proto], cert, key, bare_[proto], protos[proto],
                              settings);
    }
    inbounds.pop_back();
    const auto conf = dir_.write("config.json", fmt::format(R"({{
  "log": {{"loglevel": "warning"}},
  "inbounds": [{}
  ],
  "outbounds": [{{"protocol": "freedom"}}]
}})",
                                                            inbounds));
    v2ray_ = proxy_test::Peer::start({*v2ray, "-config", conf.string()}, dir_.path() / "v2ray.log");
    ASSERT_TRUE(v2ray_);
    for (int proto = 0; proto < 2; ++proto) {
      for (Net n : {Net::Grpc, Net::HttpUpgrade}) {
        bridges_.push_back(proxy_test::Peer::start(
            {"/usr/bin/python3", "data/transport_bridge.py", n == Net::Grpc ? "grpc" : "httpupgrade",
             std::to_string(ports_[proto][static_cast<int>(n)]), std::to_string(bare_[proto])},
            dir_.path() / fmt::format("bridge-{}-{}.log", proto, name_of(n))));
        ASSERT_TRUE(bridges_.back());
      }
    }
    for (int proto = 0; proto < 2; ++proto) {
      for (Net n : kNets) ASSERT_TRUE(proxy_test::accepting(ports_[proto][static_cast<int>(n)])) << name_of(n);
    }
  }

  koru_proxy::TransportChain chain(int proto, Net n) const {
    koru_proxy::TransportChain c;
    const std::string p = proto == 0 ? "vmess" : "vless";
    switch (n) {
      case Net::Ws: {
        koru_proxy::WsConfig ws;
        ws.path = "/" + p + "ws";
        ws.host_header = "127.0.0.1";
        c.push(ws);
        break;
      }
      case Net::H2: {
        koru_proxy::TlsOptions tls;
        tls.server_name = "localhost";
        tls.alpn = {"h2"};
        tls.skip_cert_verify = true;  // the test's self-signed certificate
        c.push(tls);
        c.push(koru_proxy::H2Layer{"/" + p + "h2", {"localhost"}});
        break;
      }
      case Net::Grpc:
        c.push(koru_proxy::GrpcLayer{"GunService", "127.0.0.1"});
        break;
      case Net::HttpUpgrade:
        c.push(koru_proxy::HttpUpgradeLayer{"/" + p + "up", {}, "127.0.0.1"});
        break;
    }
    return c;
  }

  koru_common::AdapterPtr build(int proto, Net n) const {
    koru_proxy::OutboundBuildContext ctx{fmt::format("{}-{}", proto, name_of(n)), nullptr};
    auto& registry = koru_proxy::OutboundBuilderRegistry::global();
    const std::uint16_t port = ports_[proto][static_cast<int>(n)];
    if (proto == 0) {
      koru_proxy::VmessOptions o;
      o.server = "127.0.0.1";
      o.port = port;
      o.uuid = kUuid;
      o.chain = chain(proto, n);
      auto a = registry.find(koru_common::AdapterType::Vmess)(koru_proxy::OutboundSpec(o), ctx);
      EXPECT_TRUE(a) << (a ? "" : a.error().text);
      return a ? *a : nullptr;
    }
    koru_proxy::VlessOptions o;
    o.server = "127.0.0.1";
    o.port = port;
    o.uuid = kUuid;
    o.chain = chain(proto, n);
    auto a = registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(o), ctx);
    EXPECT_TRUE(a) << (a ? "" : a.error().text);
    return a ? *a : nullptr;
  }

  proxy_test::TempDir dir_;
  std::uint16_t ports_[2][4] = {};
  std::uint16_t bare_[2] = {};
  std::unique_ptr<proxy_test::Peer> v2ray_;
  std::vector<std::unique_ptr<proxy_test::Peer>> bridges_;
};

TEST_F(V2rayTransports, VmessAndVlessOverEachTransport) {
  asio::io_context echo_io;
  proxy_test::TcpEcho echo(echo_io, asio::ip::make_address("127.0.0.1"));
  std::thread runner([&] { echo_io.run_for(std::chrono::seconds(60)); });
  std::string big(200000, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  for (int proto = 0; proto < 2; ++proto) {
    for (Net n : kNets) {
      const std::string what = fmt::format("{} over {}", proto == 0 ? "vmess" : "vless", name_of(n));
      EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
        // Built and dropped inside the loop: pooled layers keep their
        // connection on it.
        auto adapter = build(proto, n);
        if (!adapter) co_return;
        koru_common::Metadata m;
        m.destination_ip = asio::ip::make_address("127.0.0.1");
        m.destination_port = echo.port();
        // Two streams: pooled transports (h2, gRPC) carry the second on the
        // connection of the first.
        for (int round = 0; round < 2; ++round) {
          auto stream = co_await adapter->dial_tcp(m);
          EXPECT_TRUE(stream) << what << ": " << (stream ? "" : stream.error().message());
          if (!stream) co_return;
          EXPECT_EQ(co_await proxy_test::echo_round(**stream, what), what);
          EXPECT_EQ(co_await proxy_test::echo_round(**stream, big), big) << what;
        }
        adapter.reset();
      }, std::chrono::seconds(15))) << what;
    }
  }
  echo_io.stop();
  runner.join();
}

}  // namespace
