// `koru-cli run` with a VLESS node whose flow is xtls-rprx-vision, UDP on:
// a SOCKS5 client outside the process (UDP ASSOCIATE on the mixed port)
// exchanges datagrams with a socat echo on loopback. They ride a mux.cool
// session of their own inside Vision (the Mux command, not a bare UDP
// request, which strict servers refuse under this flow): the test's Vision
// server hands it to Debian's v2ray VLESS inbound, which speaks mux.cool.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio.hpp>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/peers.hpp"
#include "support/socks5_outbound.hpp"
#include "support/vision_server.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;

TEST(VlessVisionUdpRun, DatagramsRideMuxCoolThroughVision) {
  // The Vision server thread's writes may meet a client that already left.
  ::signal(SIGPIPE, SIG_IGN);
  const auto v2ray = dns_test::find_program("v2ray");
  const auto socat = dns_test::find_program("socat");
  const auto openssl = dns_test::find_program("openssl");
  KORU_REQUIRE_PEER(v2ray && socat && openssl, "v2ray, socat and openssl are needed (scripts/setup installs them)");
  proxy_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  ASSERT_TRUE(proxy_test::self_signed_pem(dir));

  const std::uint16_t vless_port = dns_test::free_port();
  auto v2 = koru_test::start_v2ray(*v2ray, dir, dns_test::free_port(), vless_port, vision_test::kUuidText);
  ASSERT_TRUE(v2);
  ASSERT_TRUE(dns_test::accepting(vless_port));
  const std::uint16_t udp = proxy_test::free_port(proxy_test::PortUse::Udp);
  auto echo = koru_test::start_socat_udp_echo(*socat, dir, udp);
  ASSERT_TRUE(echo);
  ASSERT_TRUE(proxy_test::udp_echo_ready(udp));

  vision_test::VisionServer server(dir.path() / "cert.pem", dir.path() / "key.pem", vless_port);
  ASSERT_TRUE(server.ok());

  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vl, type: vless, server: 127.0.0.1, port: {}, uuid: {}, flow: xtls-rprx-vision, network: tcp,
     tls: true, servername: localhost, skip-cert-verify: true, udp: true}}
rules:
  - MATCH,vl
)",
                                                           dns_test::free_port(), server.port(),
                                                           vision_test::kUuidText));
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  asio::io_context io;
  dns_test::Socks5Outbound socks({asio::ip::make_address("127.0.0.1"), *port});
  koru_common::Metadata m;
  m.network = koru_common::NetworkType::Udp;
  auto conn = dns_test::run(io, socks.dial_udp(m));
  ASSERT_TRUE(conn && *conn) << (conn ? conn->error().message() : "SOCKS5 UDP ASSOCIATE did not end");
  const koru_common::SocketAddr target{asio::ip::make_address("127.0.0.1"), udp};
  auto exchanged = dns_test::run(
      io,
      [](koru_common::PacketConn& c, koru_common::SocketAddr to) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> back;
        for (const std::string& text : std::vector<std::string>{"first datagram", std::string(1200, 'u'), "last"}) {
          if (!co_await c.send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to))
            co_return back;
          std::array<std::uint8_t, 2048> buf{};
          auto got = co_await c.recv_from(buf);
          if (!got) co_return back;
          back.emplace_back(reinterpret_cast<char*>(buf.data()), got->size);
        }
        co_return back;
      }(***conn, target),
      20s);
  ASSERT_TRUE(exchanged) << "the datagrams stopped coming\n" << cli.output();
  EXPECT_EQ(*exchanged, (std::vector<std::string>{"first datagram", std::string(1200, 'u'), "last"}))
      << cli.output() << read_file(dir.path() / "v2ray.log");
  (void)(**conn)->close();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
  // The association went to the server as the Mux command, not as UDP.
  EXPECT_EQ(server.finish().request_command, 3);
  EXPECT_EQ(cli.output().find("fell back to a bare Cmd::Udp request"), std::string::npos) << cli.output();
}

}  // namespace
