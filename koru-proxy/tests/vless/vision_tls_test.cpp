// XTLS Vision end to end with real inner TLS: `openssl s_server` is the
// destination behind a Vision server written here from the server side of
// the wire format (outer TLS with BoringSSL, VLESS header, Vision frames,
// raw switch). The server proves self-consistency with this reading of the
// format, not interop with another server. With TLS 1.3 inside, both
// directions switch to raw TCP below the outer TLS; with TLS 1.2 neither does.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "vless/adapter.hpp"

#include "support/peers.hpp"
#include "support/vision_server.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using proxy_test::run_bounded;
using vision_test::kUuid;
using vision_test::VisionLog;
using vision_test::VisionServer;

// A VLESS node with Vision over TLS to the test's server on `port`; its
// self-signed certificate goes unchecked.
auto vision_adapter(std::uint16_t port, bool udp) {
  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.port = port;
  vl.uuid = kUuid;
  vl.vision = true;
  vl.udp = udp;
  koru_proxy::TlsOptions outer;
  outer.server_name = "localhost";
  outer.skip_cert_verify = true;
  vl.chain.push(outer);
  koru_proxy::OutboundBuildContext bctx{"vision", nullptr};
  return koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Vless)(
      koru_proxy::OutboundSpec(vl), bctx);
}

class VisionInnerTls : public ::testing::TestWithParam<const char*> {};

TEST_P(VisionInnerTls, SwitchesToDirectOnlyOverTls13) {
  const std::string version = GetParam();
  // The server thread's TLS writes may meet a client that already left.
  ::signal(SIGPIPE, SIG_IGN);
  auto openssl = proxy_test::find_program("openssl");
  proxy_test::TempDir dir;
  KORU_REQUIRE_PEER(openssl && proxy_test::self_signed_pem(dir), "the openssl tool is needed");
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  const std::uint16_t inner_port = proxy_test::free_port();
  auto s_server = proxy_test::Peer::start({*openssl, "s_server", "-accept", fmt::format("127.0.0.1:{}", inner_port),
                                           "-cert", cert, "-key", key, "-" + version, "-rev", "-quiet"},
                                          dir.path() / "s_server.log");
  ASSERT_TRUE(s_server);
  ASSERT_TRUE(proxy_test::accepting(inner_port));

  VisionServer server(cert, key);
  ASSERT_TRUE(server.ok());
  auto adapter = vision_adapter(server.port(), false);
  ASSERT_TRUE(adapter) << adapter.error().text;
  koru_transport::tls::TlsOptions inner_opts;
  inner_opts.sni = "localhost";
  inner_opts.skip_cert_verify = true;
  auto inner_layer = koru_transport::tls::TlsLayer::create(inner_opts);
  ASSERT_TRUE(inner_layer);

  std::string reply;
  koru_common::log::Capture logs;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    koru_common::Metadata m;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = inner_port;
    auto vision = co_await (*adapter)->dial_tcp(m);
    EXPECT_TRUE(vision) << (vision ? "" : vision.error().message());
    if (!vision) co_return;
    auto tls = co_await (*inner_layer)->wrap(std::move(*vision));
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().message());
    if (!tls) co_return;
    // The reversing echo of s_server: the first round rides in the last
    // padded frames, the later ones below the outer TLS (over TLS 1.3).
    for (const char* line : {"first round\n", "second round\n", "third round\n"}) {
      (void)co_await koru_common::write_all(**tls, proxy_test::bytes(line));
      (void)co_await (*tls)->flush();
      std::string got;
      std::array<std::uint8_t, 256> buf{};
      while (got.find('\n') == std::string::npos) {
        auto n = co_await (*tls)->read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      reply += got;
    }
    (void)co_await (*tls)->shutdown();
  }, std::chrono::seconds(20)));
  const VisionLog& seen = server.finish();

  EXPECT_EQ(reply, "dnuor tsrif\ndnuor dnoces\ndnuor driht\n");
  if (version == "tls1_3") {
    EXPECT_TRUE(seen.tls13_seen);
    EXPECT_EQ(seen.client_last_command, 2);
    EXPECT_EQ(seen.server_last_command, 2);
    EXPECT_GT(seen.raw_from_client, 0u);
    EXPECT_GT(seen.raw_to_client, 0u);
    EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "direct write passthrough enabled"));
    EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "direct passthrough enabled"));
  } else {
    EXPECT_FALSE(seen.tls13_seen);
    EXPECT_EQ(seen.client_last_command, 1);
    EXPECT_EQ(seen.server_last_command, 1);
    EXPECT_EQ(seen.raw_from_client, 0u);
    EXPECT_EQ(seen.raw_to_client, 0u);
    EXPECT_FALSE(logs.contains(koru_common::log::Level::Debug, "passthrough enabled"));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, VisionInnerTls, ::testing::Values("tls1_3", "tls1_2"));

}  // namespace

namespace {

// Vision's UDP rides a mux.cool session of its own: the Mux command goes
// through Vision to the server, which hands the mux.cool frames to v2ray's
// VLESS inbound; v2ray sends the datagrams to a socat echo.
TEST(VisionUdp, RidesItsOwnMuxCoolSession) {
  ::signal(SIGPIPE, SIG_IGN);
  auto openssl = proxy_test::find_program("openssl");
  auto v2ray = proxy_test::find_program("v2ray");
  auto socat = proxy_test::find_program("socat");
  proxy_test::TempDir dir;
  KORU_REQUIRE_PEER(openssl && proxy_test::self_signed_pem(dir), "the openssl tool is needed");
  KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  const std::uint16_t vless_port = proxy_test::free_port();
  auto v2 = koru_test::start_v2ray(*v2ray, dir, proxy_test::free_port(), vless_port, vision_test::kUuidText);
  ASSERT_TRUE(v2);
  ASSERT_TRUE(proxy_test::accepting(vless_port));
  const std::uint16_t udp = proxy_test::free_port(proxy_test::PortUse::Udp);
  auto echo = koru_test::start_socat_udp_echo(*socat, dir, udp);
  ASSERT_TRUE(echo);
  ASSERT_TRUE(proxy_test::udp_echo_ready(udp));

  VisionServer server(dir.path() / "cert.pem", dir.path() / "key.pem", vless_port);
  ASSERT_TRUE(server.ok());
  auto adapter = vision_adapter(server.port(), true);
  ASSERT_TRUE(adapter) << adapter.error().text;

  koru_common::log::Capture logs;
  const koru_common::SocketAddr target{asio::ip::make_address("127.0.0.1"), udp};
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = target.ip;
    m.destination_port = udp;
    auto conn = co_await (*adapter)->dial_udp(m);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    for (const std::string text : {"first datagram", "second", "third"}) {
      auto sent = co_await (*conn)->send_to(proxy_test::bytes(text), target);
      EXPECT_EQ(sent.value_or(0), text.size());
      std::array<std::uint8_t, 1500> buf{};
      auto got = co_await (*conn)->recv_from(buf);
      EXPECT_TRUE(got) << (got ? "" : got.error().message());
      if (!got) co_return;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), text);
      EXPECT_EQ(got->from, target);
    }
  }, std::chrono::seconds(20)));
  EXPECT_EQ(server.finish().request_command, 3);
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "VLESS vision UDP (Mux.Cool) connecting to"));
  EXPECT_FALSE(logs.contains(koru_common::log::Level::Warn, "fell back to a bare Cmd::Udp request"));
}

}  // namespace
