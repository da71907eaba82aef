// `koru-cli run` (and the engine's door) with an "anytls" node, as a new
// user would write it, against the AnyTLS test server on loopback: curl
// downloads a large file through the mixed port intact; fifty sequential
// requests share one TLS session; the node as the second hop of a relay
// group after dante gets a session of its own over the first hop; UDP
// through SOCKS5 UDP ASSOCIATE on the mixed port reaches a socat echo as
// UDP-over-TCP inside an AnyTLS stream.

#include <gtest/gtest.h>

#include <fstream>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/anytls_server.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/tls_peer.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::Door;
using koru_cli_test::read_file;
using koru_cli_test::shell;

class AnyTlsRun : public koru_cli_test::HelloPeerTest, public ::testing::WithParamInterface<Door> {};
class AnyTlsRunUdp : public koru_cli_test::HelloPeerTest {};

TEST_P(AnyTlsRun, CurlDownloadsThroughPooledSessionsAndARelayHop) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  const auto danted = dns_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is needed (scripts/setup installs dante-server)");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::ServerOptions options;
  options.password = "at-pass";
  anytls_test::AnyTlsServer server(pki, options);

  const std::size_t bytes = std::string_view(GetParam().name) == "koru_cli" ? 100u << 20 : 16u << 20;
  const std::string sha = koru_cli_test::write_random_file(dir_.path() / "www" / "big.bin", bytes);
  const std::uint16_t socks_port = dns_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port);
  ASSERT_TRUE(dante && koru_test::accepting(socks_port));

  const auto document = dir_.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: at, type: anytls, server: 127.0.0.1, port: {}, password: at-pass, sni: {}, skip-cert-verify: true}}
  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}}}
proxy-groups:
  - {{name: chain, type: relay, proxies: [dante, at]}}
rules:
  - DOMAIN,localhost,chain
  - MATCH,at
)",
                                         dns_test::free_port(), server.port(), koru_transport::testing::kServerName,
                                         socks_port);
  Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log", GetParam().program);
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | "
                              "sha256sum | cut -d' ' -f1",
                              *port, http_port_)),
            sha)
      << cli.output();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(shell(fmt::format("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                                *port, http_port_)),
              "hello")
        << i << cli.output();
  }
  // One TLS handshake carried the download and the fifty requests.
  EXPECT_EQ(server.handshakes(), 1u);

  // The relay hop: dante first, then a private AnyTLS session over it, which
  // carries the name on to the server.
  EXPECT_EQ(shell(fmt::format("curl -sS --noproxy '' --max-time 10 -x http://127.0.0.1:{} http://localhost:{}/file/hello.txt",
                              *port, http_port_)),
            "hello")
      << cli.output();
  EXPECT_EQ(server.handshakes(), 2u) << cli.output();
  const std::string dante_log = read_file(dir_.path() / "danted.log");
  EXPECT_NE(dante_log.find(fmt::format("127.0.0.1.{}", server.port())), std::string::npos) << dante_log;
  EXPECT_EQ(server.authenticated(), 2u);
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

using Bytes = std::vector<std::uint8_t>;

Bytes socks_datagram(std::uint16_t port, std::string_view payload) {
  Bytes d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// One datagram out and its answer back, waiting at most 2 s for it (several tries).
Bytes exchange(asio::ip::udp::socket& s, const asio::ip::udp::endpoint& to, const Bytes& d, int tries = 5) {
  for (int i = 0; i < tries; ++i) {
    asio::error_code ec;
    s.send_to(asio::buffer(d), to, 0, ec);
    Bytes buf(2048);
    // recv itself: asio's own receive would wait on past the socket's timeout.
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) return Bytes(buf.begin(), buf.begin() + n);
  }
  return {};
}

TEST_F(AnyTlsRunUdp, SocksUdpReachesASocatEchoThroughTheNode) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  const auto socat = koru_test::find_program("socat");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::AnyTlsServer server(pki, {});
  const std::uint16_t echo_port = dns_test::free_port();
  auto echo = koru_test::Peer::start(
      {*socat, "UDP4-RECVFROM:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "PIPE"},
      dir_.path() / "socat.log");
  ASSERT_TRUE(echo);
  asio::io_context io;
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  timeval tv{0, 400000};
  ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(exchange(udp, {asio::ip::make_address("127.0.0.1"), echo_port}, Bytes{'?'}, 20), Bytes{'?'});

  const auto document = dir_.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: at, type: anytls, server: 127.0.0.1, port: {}, password: anytls-pass, sni: {}, skip-cert-verify: true,
     udp: true}}
rules:
  - MATCH,at
)",
                                         dns_test::free_port(), server.port(), koru_transport::testing::kServerName);
  Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  asio::ip::tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), *port});
  asio::write(control, asio::buffer(Bytes{5, 1, 0}));
  Bytes hello(2);
  asio::read(control, asio::buffer(hello));
  ASSERT_EQ(hello, (Bytes{5, 0}));
  asio::write(control, asio::buffer(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  Bytes reply(10);
  asio::read(control, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0) << cli.output();
  const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"),
                                      static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
  for (const std::string_view payload : {"ping", "again", "third"}) {
    EXPECT_EQ(exchange(udp, relay, socks_datagram(echo_port, payload)), socks_datagram(echo_port, payload))
        << payload << cli.output();
  }
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(BothDoors, AnyTlsRun, ::testing::ValuesIn(koru_cli_test::kDoors), koru_cli_test::door_name);

}  // namespace
