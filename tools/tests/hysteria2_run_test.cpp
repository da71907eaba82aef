// `koru-cli run` with a "hysteria2" node, as a new user would write it,
// against the Go test server (quic-go) on loopback: curl downloads a large
// file through the mixed port intact, with plain and salamander packets;
// and a server that holds its authentication answer back past the dial
// deadline: the first request fails at the deadline, the next one is
// carried by the connection that set-up went on to finish; and SOCKS5 UDP
// through the mixed port to a socat echo, in datagrams up to 4096 bytes that
// both sides cut into fragments at 1200 bytes, with plain and salamander
// packets.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <openssl/rand.h>

#include "cli_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peers.hpp"
#include "support/socks5_outbound.hpp"
#include "support/tls_peer.hpp"

namespace {

using koru_cli_test::Cli;
using koru_cli_test::shell;
using koru_transport::testing::ServerProcess;
using koru_transport::testing::TestPki;

constexpr const char* kPassword = "h2-run-secret";

class Hysteria2Run : public koru_cli_test::HelloPeerTest {
 protected:
  void SetUp() override {
    HelloPeerTest::SetUp();
    KORU_REQUIRE_PEER(std::filesystem::exists(KORU_HYSTERIA2_TEST_SERVER),
                      "the Go test server was not built (golang and quic-go sources missing)");
    KORU_REQUIRE_PEER(koru_test::find_program("openssl"), "openssl is needed for the test certificates");
    ASSERT_TRUE(pki_.ok());
    std::ofstream(pki_.path("chain.pem")) << pki_.text("leaf.pem") << pki_.text("inter.pem");
  }

  void start_server(std::vector<std::string> extra) {
    std::vector<std::string> argv{KORU_HYSTERIA2_TEST_SERVER, "-listen", "127.0.0.1:0", "-cert",
                                  pki_.path("chain.pem").string(), "-key", pki_.path("leaf.key").string(),
                                  "-password", kPassword};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(argv, "listening ");
    ASSERT_TRUE(server_->ready()) << server_->output();
    const auto at = server_->output().find("listening ");
    server_port_ = static_cast<std::uint16_t>(std::stoi(server_->output().substr(at + 10)));
  }

  // The core's document with one hysteria2 node (`extra`: more of its keys).
  std::filesystem::path document(const std::string& extra, const std::string& level = "warning") {
    const auto path = dir_.path() / "core.yaml";
    std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: {}
proxies:
  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, password: {}, sni: {},
     skip-cert-verify: true{}}}
rules:
  - MATCH,hy
)",
                                       dns_test::free_port(), level, server_port_, kPassword,
                                       koru_transport::testing::kServerName, extra);
    return path;
  }

  TestPki pki_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t server_port_ = 0;
};

TEST_F(Hysteria2Run, CurlDownloadsALargeFileIntactWithPlainAndSalamanderPackets) {
  const std::string sha = koru_cli_test::write_random_file(dir_.path() / "www" / "big.bin", 100u << 20);
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string node;
  };
  const Case cases[] = {
      {"plain", {}, ""},
      {"salamander", {"-obfs", "salamander", "-obfs-password", "pepper"}, ", obfs: salamander, obfs-password: pepper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.server);
    Cli cli(document(c.node, "debug"), dir_.path() / "home", dir_.path() / (std::string(c.name) + ".log"));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    EXPECT_EQ(shell(fmt::format("curl -sS --max-time 120 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | "
                                "sha256sum | cut -d' ' -f1",
                                *port, http_port_)),
              sha)
        << cli.output();
    EXPECT_EQ(shell(fmt::format("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                                *port, http_port_)),
              "hello")
        << cli.output();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    // Not in any line of the debug log.
    EXPECT_EQ(cli.output().find(kPassword), std::string::npos);
    server_.reset();
  }
}

TEST_F(Hysteria2Run, ASetUpPastTheDialDeadlineServesTheNextRequest) {
  // One connection slot: both requests meet the same set-up.
  start_server({"-auth-delay", "6s"});
  Cli cli(document(", quic-connections: 1"), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const std::string url = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  // The dial gives up at its 5 s deadline while the set-up goes on.
  EXPECT_NE(shell(fmt::format("curl -s --max-time 20 -x http://127.0.0.1:{} {}", *port, url)), "hello")
      << cli.output();
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} {}", *port, url)), "hello")
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

TEST_F(Hysteria2Run, SocksUdpReachesASocatEchoInFragmentsWithPlainAndSalamanderPackets) {
  using Bytes = std::vector<std::uint8_t>;
  const auto socat = koru_test::find_program("socat");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  const std::uint16_t echo_port = dns_test::free_port();
  auto echo = koru_test::Peer::start(
      {*socat, "UDP4-RECVFROM:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "PIPE"},
      dir_.path() / "socat.log");
  ASSERT_TRUE(echo);
  ASSERT_TRUE(proxy_test::udp_echo_ready(echo_port)) << koru_cli_test::read_file(dir_.path() / "socat.log");
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string node;
  };
  const Case cases[] = {
      {"plain", {"-udp-max", "1200"}, ", udp: true"},
      {"salamander",
       {"-udp-max", "1200", "-obfs", "salamander", "-obfs-password", "pepper"},
       ", udp: true, obfs: salamander, obfs-password: pepper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.server);
    Cli cli(document(c.node), dir_.path() / "home", dir_.path() / (std::string(c.name) + "-udp.log"));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();

    asio::io_context io;
    dns_test::Socks5Outbound socks({asio::ip::make_address("127.0.0.1"), *port});
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    auto conn = dns_test::run(io, socks.dial_udp(m));
    ASSERT_TRUE(conn && *conn) << (conn ? conn->error().message() : "SOCKS5 UDP ASSOCIATE did not end");
    const koru_common::SocketAddr to{asio::ip::make_address("127.0.0.1"), echo_port};
    for (std::size_t n : {std::size_t{1}, std::size_t{1200}, std::size_t{3000}, std::size_t{4096}}) {
      Bytes payload(n);
      RAND_bytes(payload.data(), payload.size());
      auto back = dns_test::run(io, [&]() -> asio::awaitable<koru_common::Result<Bytes, koru_common::ProxyError>> {
        auto sent = co_await (**conn)->send_to(payload, to);
        if (!sent) co_return koru_common::fail(std::move(sent.error()));
        Bytes buf(65535);
        auto got = co_await (**conn)->recv_from(buf);
        if (!got) co_return koru_common::fail(std::move(got.error()));
        buf.resize(got->size);
        co_return buf;
      }());
      ASSERT_TRUE(back) << n << " bytes: no echo\n" << cli.output();
      ASSERT_TRUE(*back) << back->error().message();
      EXPECT_EQ(**back, payload) << n;
    }
    (void)(**conn)->close();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    server_.reset();
  }
}

}  // namespace
