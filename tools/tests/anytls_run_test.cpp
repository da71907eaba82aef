// `koru-cli run` (and the engine's door) with an "anytls" node, as a new
// user would write it, against the AnyTLS test server on loopback: curl
// downloads a large file through the mixed port intact; fifty sequential
// requests share one TLS session; the node as the second hop of a relay
// group after dante gets a session of its own over the first hop; UDP
// through SOCKS5 UDP ASSOCIATE on the mixed port reaches a socat echo as
// UDP-over-TCP inside an AnyTLS stream. Against a faulty server: a version 1
// server that goes silent loses its pooled session within the 60 s timeout
// and the next request gets a new one; a flood of Syns leaves a log of a few
// lines; a bad entry is refused with its own text. A paused download holds
// none of its session's other streams back.

#include <gtest/gtest.h>

#include <fstream>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "socks_udp.hpp"
#include "koru_test/require_peer.hpp"
#include "paused_download.hpp"
#include "vmess_mux_peers.hpp"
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
class AnyTlsRunFaults : public koru_cli_test::HelloPeerTest {
 protected:
  std::filesystem::path document(std::uint16_t server_port, std::string_view password = "anytls-pass") {
    const auto path = dir_.path() / "core.yaml";
    std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: at, type: anytls, server: 127.0.0.1, port: {}, password: {}, sni: {}, skip-cert-verify: true}}
rules:
  - MATCH,at
)",
                                       dns_test::free_port(), server_port, password,
                                       koru_transport::testing::kServerName);
    return path;
  }
  std::string hello(std::uint16_t port, int max_time = 10) {
    return shell(fmt::format("curl -sS --max-time {} -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt 2>&1",
                             max_time, port, http_port_));
  }
};
class AnyTlsRunPaused : public koru_cli_test::HelloPeerTest {
 protected:
  std::string hello_through(std::uint16_t port) {
    return shell(
        fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt 2>&1",
                    port, http_port_));
  }
  // A core whose every connection goes to the AnyTLS server at `server_port`.
  std::filesystem::path core_through(std::uint16_t server_port) {
    const auto document = dir_.path() / "core.yaml";
    std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: info
proxies:
  - {{name: at, type: anytls, server: 127.0.0.1, port: {}, password: anytls-pass, sni: {}, skip-cert-verify: true}}
rules:
  - MATCH,at
)",
                                           dns_test::free_port(), server_port, koru_transport::testing::kServerName);
    return document;
  }
};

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
using koru_cli_test::exchange;
using koru_cli_test::socks_datagram;

TEST_F(AnyTlsRunUdp, SocksUdpReachesASocatEchoThroughTheNode) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  const auto socat = koru_test::find_program("socat");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::AnyTlsServer server(pki, {});
  const std::uint16_t echo_port = dns_test::free_port();
  auto echo = koru_test::start_socat_udp_echo(*socat, dir_, echo_port);
  ASSERT_TRUE(echo);
  asio::io_context io;
  auto udp = koru_cli_test::timed_udp_socket(io);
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
  const auto relay = koru_cli_test::udp_associate(control);
  ASSERT_TRUE(relay) << cli.output();
  for (const std::string_view payload : {"ping", "again", "third"}) {
    EXPECT_EQ(exchange(udp, *relay, socks_datagram(echo_port, payload)), socks_datagram(echo_port, payload))
        << payload << cli.output();
  }
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

// The server answers the first request, then goes silent (as a dead server,
// to the session it holds). The next request meets the pooled session; with
// no heartbeat from a version 1 server, the silence while that request waits
// ends the session within the 60 s timeout, well before curl's own limit,
// and the request after it gets a new session that answers.
TEST_F(AnyTlsRunFaults, ASilentVersionOneServerLosesItsSessionWithinTheTimeout) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::ServerOptions options;
  options.version = 1;
  anytls_test::AnyTlsServer server(pki, options);
  Cli cli(document(server.port()), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  ASSERT_EQ(hello(*port), "hello") << cli.output();
  EXPECT_EQ(server.handshakes(), 1u);

  server.set_silent(true);
  // The status (000 for none, 502 from the proxy) and curl's exit code, of
  // which 28 is its own time limit: the session never ended.
  const std::string silent =
      shell(fmt::format("curl -sS -o /dev/null -w '%{{http_code}}' --max-time 85 -x http://127.0.0.1:{} "
                        "http://127.0.0.1:{}/file/hello.txt 2>/dev/null; echo \" $?\"",
                        *port, http_port_));
  EXPECT_TRUE(silent == "502 0" || silent == "000 52" || silent == "000 56") << silent << "\n" << cli.output();
  EXPECT_NE(cli.output().find("No answer from the server while streams wait; closing session"), std::string::npos)
      << cli.output();

  server.set_silent(false);
  EXPECT_EQ(hello(*port), "hello") << cli.output();
  EXPECT_EQ(server.handshakes(), 2u) << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

// A server that sends 200,000 Syns (the client's side never takes one) right
// after the client's Settings: the requests are answered, and the log the
// core wrote holds a few lines, not a line per frame.
TEST_F(AnyTlsRunFaults, AFloodOfSynsLeavesTheLogBounded) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::ServerOptions options;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    const auto syn = anytls_test::AnyTlsServer::frame(1, 0x10000 + i, {});
    options.after_settings.insert(options.after_settings.end(), syn.begin(), syn.end());
  }
  anytls_test::AnyTlsServer server(pki, options);
  Cli cli(document(server.port()), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hello(*port, 30), "hello") << i << cli.output().substr(0, 4000);
  EXPECT_EQ(server.handshakes(), 1u);
  const std::string log = cli.output();
  EXPECT_LT(log.size(), 16u * 1024) << log.substr(0, 4000);
  EXPECT_NE(log.find("Received SYN on client side (unexpected)"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(cli.terminate(), 0) << log.substr(0, 4000);
}

// Bad TLS options of an entry, as `koru-cli check` reports them: each with
// the text that names the node and what is wrong; the ignored options are
// named with the node.
TEST_F(AnyTlsRunFaults, EntryTextsNameTheNodeAndTheFault) {
  struct Case {
    std::string options;
    std::string want;
  };
  const Case cases[] = {
      {"sni: '[[]]'", "anytls[at]: SNI cannot be empty"},
      {"fingerprint: chrome",
       "Config error: anytls[at]: 'fingerprint' is a TLS certificate pin (SHA-256 hex), not a ClientHello profile name"},
      {"fingerprint: abcd", "Config error: anytls[at]: fingerprint must be a SHA-256 hash (32 bytes), got 2"},
      {"name-cert-verify: '[]'", "anytls[at]: name-cert-verify cannot be empty"},
      {"disable-reuse: true, idle-session-timeout: 30",
       "anytls[at]: ignoring options not supported by the koru core: idle-session-timeout, disable-reuse"},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / "entry.yaml";
    std::ofstream(path) << fmt::format(R"(mixed-port: {}
proxies:
  - {{name: at, type: anytls, server: 127.0.0.1, port: 443, password: pw, {}}}
rules:
  - MATCH,at
)",
                                       dns_test::free_port(), c.options);
    const std::string out = shell(fmt::format("{} check {} 2>&1", KORU_CLI_PATH, path.string()));
    EXPECT_NE(out.find(c.want), std::string::npos) << c.options << "\n" << out;
  }
}

// A download whose reader pauses after the response head, and a live one
// beside it on the same session: the live one finishes in its own time (the
// session's receive task never waits for the paused reader, so no SYN-ACK
// watchdog or heartbeat sees a dead server either), then the paused one
// resumes and arrives whole.
TEST_F(AnyTlsRunPaused, PausedDownloadHoldsNoSiblingBack) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::AnyTlsServer server(pki, {});
  constexpr std::size_t kPausedBytes = 12u << 20;
  const auto paused_file = dir_.path() / "www" / "paused.bin";
  koru_cli_test::write_random_file(paused_file, kPausedBytes);
  const std::string want = read_file(paused_file);
  const std::string live_sha = koru_cli_test::write_random_file(dir_.path() / "www" / "live.bin", 20u << 20);

  Cli cli(core_through(server.port()), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  koru_cli_test::PausedDownload paused(*port, http_port_, "/file/paused.bin");
  const auto length = paused.head(std::chrono::seconds(20));
  ASSERT_TRUE(length) << paused.error() << cli.output();
  EXPECT_EQ(*length, kPausedBytes);
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 60 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/live.bin | "
                              "sha256sum | cut -d' ' -f1",
                              *port, http_port_)),
            live_sha)
      << cli.output();
  // A new request after the live one meets no closed session either.
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                              *port, http_port_)),
            "hello")
      << cli.output();
  const auto body = paused.resume(std::chrono::seconds(60));
  ASSERT_TRUE(body) << paused.error() << cli.output();
  EXPECT_TRUE(*body == want) << "the paused download's bytes differ";
  EXPECT_EQ(server.handshakes(), 1u) << "the downloads did not share one session";
  const std::string out = cli.output();
  EXPECT_EQ(out.find("Retiring stream"), std::string::npos) << out;
  EXPECT_EQ(out.find("No SYNACK"), std::string::npos) << out;
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

// Six downloads whose readers pause after the response head hold more than
// the session's bound between them; a live download and a new request on
// the same session are still answered whole: the paused streams give way.
TEST_F(AnyTlsRunPaused, PausedDownloadsPastTheSessionsBoundLeaveALiveOneWhole) {
  KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
  koru_transport::testing::TestPki pki;
  ASSERT_TRUE(pki.ok());
  anytls_test::AnyTlsServer server(pki, {});
  koru_cli_test::write_random_file(dir_.path() / "www" / "many.bin", 40u << 20);
  const std::string live_sha = koru_cli_test::write_random_file(dir_.path() / "www" / "live.bin", 20u << 20);
  Cli cli(core_through(server.port()), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // The first request makes the session the paused downloads then share.
  ASSERT_EQ(hello_through(*port), "hello") << cli.output();
  std::vector<std::unique_ptr<koru_cli_test::PausedDownload>> paused;
  for (int i = 0; i < 6; ++i) {
    paused.push_back(std::make_unique<koru_cli_test::PausedDownload>(*port, http_port_, "/file/many.bin"));
    ASSERT_TRUE(paused.back()->head(std::chrono::seconds(20))) << paused.back()->error() << cli.output();
  }
  ASSERT_TRUE(cli.wait_output([](const std::string& out) {
    return koru_cli_test::count_of(out, "Retiring stream") >= 4;
  })) << cli.output();
  EXPECT_EQ(
      shell(fmt::format("curl -sS --max-time 60 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/live.bin | "
                        "sha256sum | cut -d' ' -f1",
                        *port, http_port_)),
      live_sha)
      << cli.output();
  EXPECT_EQ(hello_through(*port), "hello") << cli.output();
  EXPECT_EQ(server.handshakes(), 1u) << "the downloads did not share one session";
  EXPECT_EQ(cli.output().find("(0 bytes undelivered)"), std::string::npos) << cli.output();
  paused.clear();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(BothDoors, AnyTlsRun, ::testing::ValuesIn(koru_cli_test::kDoors), koru_cli_test::door_name);

}  // namespace
