// `koru-cli run` with a "hysteria2" node, as a new user would write it,
// against the Go test server (quic-go) on loopback: curl downloads a large
// file through the mixed port intact, with plain, salamander and gecko
// packets (the node's own gecko sizes apart from the server's), and with the
// QUIC packets through a dialer-proxy's UDP association (dante), also to a
// host name that the core's own resolution cannot place (the warning says
// so); UDP through the mixed port's SOCKS5 association to a socat echo,
// fragmented both ways; a server that holds its authentication answer back
// past the dial deadline: with fast open every request is answered by the
// one set-up, without it the first fails at the deadline and the next one is
// carried by the connection that set-up went on to finish; SOCKS5 UDP to
// such a server is answered once it authenticates, and ends at the set-up's
// own limit when it never does; and uploads to a server that never reads,
// whose streams are reset once their clients gave up, after which the node
// still answers; and uploads stuck behind a destination that never reads,
// after which new requests through the node are answered all the same, and
// during which the core stops cleanly; a server killed under live downloads
// ends them with an error within seconds (its host's ICMP errors), and a
// server restarted on its port, which knows nothing of the connection, is
// found out and replaced well before the idle timeout.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "cli_process.hpp"
#include "loopback_peers.hpp"
#include "socks_udp.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/require_peer.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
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
    std::vector<std::string> argv{KORU_HYSTERIA2_TEST_SERVER,
                                  "-listen",
                                  "127.0.0.1:0",
                                  "-cert",
                                  pki_.path("chain.pem").string(),
                                  "-key",
                                  pki_.path("leaf.key").string(),
                                  "-password",
                                  kPassword};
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

TEST_F(Hysteria2Run, CurlDownloadsALargeFileIntactWithPlainSalamanderAndGeckoPackets) {
  const std::string sha = koru_cli_test::write_random_file(dir_.path() / "www" / "big.bin", 100u << 20);
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string node;
  };
  const Case cases[] = {
      {"plain", {}, ""},
      {"salamander",
       {"-obfs", "salamander", "-obfs-password", "pepper"},
       ", obfs: salamander, obfs-password: pepper"},
      {"gecko",
       {"-obfs", "gecko", "-obfs-password", "pepper", "-gecko-min", "600", "-gecko-max", "1000"},
       ", obfs: gecko, obfs-password: pepper, obfs-min-packet-size: 400, obfs-max-packet-size: 900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.server);
    Cli cli(document(c.node, "debug"), dir_.path() / "home", dir_.path() / (std::string(c.name) + ".log"));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    EXPECT_EQ(
        shell(fmt::format("curl -sS --max-time 120 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/big.bin | "
                          "sha256sum | cut -d' ' -f1",
                          *port, http_port_)),
        sha)
        << cli.output();
    EXPECT_EQ(shell(fmt::format(
                  "curl -sS --max-time 10 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                  *port, http_port_)),
              "hello")
        << cli.output();
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    // Not in any line of the debug log.
    EXPECT_EQ(cli.output().find(kPassword), std::string::npos);
    server_.reset();
  }
}

TEST_F(Hysteria2Run, TheConnectionRidesADialerProxysUdpAssociation) {
  const auto danted = dns_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is needed (scripts/setup installs dante-server)");
  const std::string sha = koru_cli_test::write_random_file(dir_.path() / "www" / "mid.bin", 8u << 20);
  start_server({});
  const std::uint16_t socks_port = dns_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port, true);
  ASSERT_TRUE(dante && koru_test::accepting(socks_port));
  // The server by address, and by a host name that the front is asked for.
  for (const std::string server : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(server);
    const auto path = dir_.path() / "core.yaml";
    std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}, udp: true}}
  - {{name: hy, type: hysteria2, server: {}, port: {}, password: {}, sni: {},
     skip-cert-verify: true, dialer-proxy: dante}}
rules:
  - MATCH,hy
)",
                                       dns_test::free_port(), socks_port, server, server_port_, kPassword,
                                       koru_transport::testing::kServerName);
    Cli cli(path, dir_.path() / "home", dir_.path() / "cli.log");
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    EXPECT_EQ(
        shell(fmt::format("curl -sS --max-time 60 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/mid.bin | "
                          "sha256sum | cut -d' ' -f1",
                          *port, http_port_)),
        sha)
        << cli.output() << koru_cli_test::read_file(dir_.path() / "danted.log");
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    // The QUIC packets went through dante's relay.
    const std::string dante_log = koru_cli_test::read_file(dir_.path() / "danted.log");
    EXPECT_NE(dante_log.find("udp/udpassociate"), std::string::npos) << dante_log;
  }
}

TEST_F(Hysteria2Run, AFrontGivenTheHostNameCarriesTheConnectionThatLocalResolutionCannotPlace) {
  const auto danted = dns_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is needed (scripts/setup installs dante-server)");
  start_server({});
  const std::uint16_t socks_port = dns_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port, true);
  ASSERT_TRUE(dante && koru_test::accepting(socks_port));
  // The core's own nameserver knows no "localhost" (NXDOMAIN); dante finds
  // it in the system's hosts file. The connection's peer address stays
  // unspecified, so only the front's association to the name carries it.
  asio::io_context dns_io;
  dns_test::UdpServer nameserver(dns_io, [](const koru_dns::message::Bytes& query) {
    return std::vector<koru_dns::message::Bytes>{
        dns_test::encode(dns_test::reply_to(dns_test::decode_query(query), {}, 3))};
  });
  auto work = asio::make_work_guard(dns_io);
  std::thread dns_thread([&] { dns_io.run(); });
  const auto path = dir_.path() / "core.yaml";
  std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
dns:
  enable: true
  use-hosts: false
  use-system-hosts: false
  nameserver: [udp://127.0.0.1:{}]
proxies:
  - {{name: dante, type: socks5, server: 127.0.0.1, port: {}, udp: true}}
  - {{name: hy, type: hysteria2, server: localhost, port: {}, password: {}, sni: {},
     skip-cert-verify: true, dialer-proxy: dante}}
rules:
  - MATCH,hy
)",
                                     dns_test::free_port(), nameserver.port(), socks_port, server_port_,
                                     kPassword, koru_transport::testing::kServerName);
  Cli cli(path, dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  EXPECT_EQ(
      shell(fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                        *port, http_port_)),
      "hello")
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
  EXPECT_NE(cli.output().find(fmt::format(
                "hysteria2: front bound localhost:{} but local resolution failed (resolve: localhost:{}: ",
                server_port_, server_port_)),
            std::string::npos)
      << cli.output();
  EXPECT_NE(cli.output().find(") — peer addr stays unspecified (inert on the bound conn)"), std::string::npos)
      << cli.output();
  EXPECT_GT(nameserver.queries(), 0u);
  work.reset();
  dns_io.stop();
  dns_thread.join();
}

using Bytes = std::vector<std::uint8_t>;
using koru_cli_test::exchange;
using koru_cli_test::socks_datagram;

TEST_F(Hysteria2Run, SocksUdpReachesASocatEchoInFragmentedDatagrams) {
  const auto socat = koru_test::find_program("socat");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  const std::uint16_t echo_port = dns_test::free_port();
  auto echo = koru_test::start_socat_udp_echo(*socat, dir_, echo_port);
  ASSERT_TRUE(echo);
  asio::io_context io;
  auto udp = koru_cli_test::timed_udp_socket(io);
  ASSERT_EQ(exchange(udp, {asio::ip::make_address("127.0.0.1"), echo_port}, Bytes{'?'}, 20), Bytes{'?'});

  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string node;
  };
  // Replies larger than 1200 bytes come back in fragments.
  const Case cases[] = {
      {"plain", {"-udp-max", "1200"}, ", udp: true"},
      {"salamander",
       {"-udp-max", "1200", "-obfs", "salamander", "-obfs-password", "pepper"},
       ", udp: true, obfs: salamander, obfs-password: pepper"},
      {"gecko",
       {"-udp-max", "1200", "-obfs", "gecko", "-obfs-password", "pepper"},
       ", udp: true, obfs: gecko, obfs-password: pepper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_server(c.server);
    Cli cli(document(c.node), dir_.path() / "home", dir_.path() / (std::string(c.name) + "-udp.log"));
    const auto port = cli.wait_announced("mixed tcp");
    ASSERT_TRUE(port) << cli.output();
    asio::ip::tcp::socket control(io);
    control.connect({asio::ip::make_address("127.0.0.1"), *port});
    const auto relay = koru_cli_test::udp_associate(control);
    ASSERT_TRUE(relay) << cli.output();
    for (const std::size_t size : {4u, 1100u, 3000u, 4096u}) {
      Bytes payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
      EXPECT_EQ(exchange(udp, *relay, socks_datagram(echo_port, payload)), socks_datagram(echo_port, payload))
          << size << cli.output();
    }
    EXPECT_EQ(cli.terminate(), 0) << cli.output();
    server_.reset();
  }
}

TEST_F(Hysteria2Run, ASetUpPastTheDialDeadlineServesTheNextRequest) {
  // One connection slot: both requests meet the same set-up. Without fast
  // open a dial waits for the server's answer, so it cannot outlast its
  // deadline by handing its stream over.
  start_server({"-auth-delay", "6s"});
  Cli cli(document(", quic-connections: 1, fast-open: false"), dir_.path() / "home", dir_.path() / "cli.log");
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

TEST_F(Hysteria2Run, TheDefaultPoolAnswersEveryRequestOfAServerSlowerThanTheDialDeadline) {
  // Two slots (the default), a server that answers its authentication after
  // 6 s, past the tunnel's 5 s dial deadline.
  const auto accepted = dir_.path() / "connections.log";
  start_server({"-auth-delay", "6s", "-events-file", accepted.string()});
  Cli cli(document(""), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const std::string url = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  // Four at once on the empty pool, whichever slot each starts at: every one
  // is answered by the one set-up that the first started.
  EXPECT_EQ(shell(fmt::format("seq 4 | xargs -P 4 -I{{}} curl -s -o /dev/null -w '%{{http_code}} %{{size_download}}\\n' "
                              "--max-time 20 -x http://127.0.0.1:{} {} | sort | uniq -c | awk '{{print $1, $2, $3}}'",
                              *port, url)),
            "4 200 5")
      << cli.output();
  const auto connections = [&] {
    const std::string out = koru_cli_test::read_file(accepted);
    std::size_t n = 0;
    for (std::size_t at = out.find("connection from "); at != std::string::npos;
         at = out.find("connection from ", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(connections(), 1u) << koru_cli_test::read_file(accepted);
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} {}", *port, url)), "hello")
      << cli.output();
  // No dial failed and no set-up timed out.
  EXPECT_EQ(cli.output().find("dial error"), std::string::npos) << cli.output();
  EXPECT_EQ(cli.output().find("connect timeout"), std::string::npos) << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

TEST_F(Hysteria2Run, ASetUpThatNeverFinishesFailsItsRequestAtTheSetUpsOwnLimit) {
  // The server's answer would come after every limit of the client.
  start_server({"-auth-delay", "60s"});
  Cli cli(document(""), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // The request waits past the 5 s dial deadline for the set-ups (each slot's
  // in turn) and fails when their own 10 s have run out.
  const std::string took =
      shell(fmt::format("curl -s -o /dev/null -w '%{{time_total}}' --max-time 60 -x http://127.0.0.1:{} "
                        "http://127.0.0.1:{}/file/hello.txt",
                        *port, http_port_));
  EXPECT_GE(std::stod(took), 10.0) << took << cli.output();
  EXPECT_LT(std::stod(took), 60.0) << took << cli.output();
  // The warning names the limit that ran out.
  EXPECT_NE(cli.output().find("hysteria2: connection slot 0/2 failed: quic: connect timeout after 10s"),
            std::string::npos)
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

TEST_F(Hysteria2Run, SocksUdpThroughAServerSlowerThanTheDialDeadlineIsAnswered) {
  const auto socat = koru_test::find_program("socat");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  const std::uint16_t echo_port = dns_test::free_port();
  auto echo = koru_test::start_socat_udp_echo(*socat, dir_, echo_port);
  ASSERT_TRUE(echo);
  // Past the tunnel's 5 s dial deadline.
  start_server({"-auth-delay", "6s"});
  Cli cli(document(", udp: true", "debug"), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  asio::io_context io;
  auto udp = koru_cli_test::timed_udp_socket(io);
  asio::ip::tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), *port});
  const auto relay = koru_cli_test::udp_associate(control);
  ASSERT_TRUE(relay) << cli.output();
  // Two datagrams, each sent once, before any connection is up: both come
  // back once the server has authenticated.
  const std::vector<Bytes> sent{socks_datagram(echo_port, "first"), socks_datagram(echo_port, "second")};
  for (const Bytes& d : sent) udp.send_to(asio::buffer(d), *relay);
  std::vector<Bytes> answered;
  EXPECT_TRUE(koru_test::eventually(
      [&] {
        Bytes buf(65536);
        const ssize_t n = ::recv(udp.native_handle(), buf.data(), buf.size(), 0);
        if (n > 0) answered.emplace_back(buf.begin(), buf.begin() + n);
        return answered.size() == sent.size();
      },
      std::chrono::seconds(30)))
      << cli.output();
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, sent) << cli.output();
  EXPECT_NE(cli.output().find("Hysteria2 UDP session for 127.0.0.1:"), std::string::npos) << cli.output();
  EXPECT_NE(cli.output().find("handed over while the connection to"), std::string::npos) << cli.output();
  // No dial failed; the session goes on.
  EXPECT_EQ(cli.output().find("dial_udp via hy"), std::string::npos) << cli.output();
  EXPECT_EQ(exchange(udp, *relay, socks_datagram(echo_port, "third")), socks_datagram(echo_port, "third"))
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

TEST_F(Hysteria2Run, SocksUdpWhoseSetUpNeverFinishesEndsAtTheSetUpsOwnLimit) {
  const auto socat = koru_test::find_program("socat");
  KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
  const std::uint16_t echo_port = dns_test::free_port();
  auto echo = koru_test::start_socat_udp_echo(*socat, dir_, echo_port);
  ASSERT_TRUE(echo);
  // The server's answer would come after every limit of the client.
  start_server({"-auth-delay", "60s"});
  Cli cli(document(", udp: true", "debug"), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  asio::io_context io;
  auto udp = koru_cli_test::timed_udp_socket(io);
  asio::ip::tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), *port});
  const auto relay = koru_cli_test::udp_associate(control);
  ASSERT_TRUE(relay) << cli.output();
  const auto start = std::chrono::steady_clock::now();
  udp.send_to(asio::buffer(socks_datagram(echo_port, "never")), *relay);
  // The session outlives the 5 s dial deadline and ends when the set-ups'
  // own 10 s have run out, with the error that names that limit.
  const std::string ended = "hysteria2 udp associate: quic: connect timeout after 10s; next datagram re-dials";
  EXPECT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(ended) != std::string::npos; },
                              std::chrono::seconds(60)))
      << cli.output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(cli.output().find("handed over while the connection to"), std::string::npos) << cli.output();
  EXPECT_EQ(cli.output().find("dial_udp via hy"), std::string::npos) << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

// How many lines of `path` contain `what`.
std::size_t count_lines_with(const std::filesystem::path& path, std::string_view what) {
  const std::string text = koru_cli_test::read_file(path);
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(Hysteria2Run, UploadsAServerNeverReadsGoBackOnceTheirClientsGiveUp) {
  // The server answers the streams for this address and never reads them.
  const std::uint16_t sink = dns_test::free_port();
  const auto events = dir_.path() / "events.log";
  start_server({"-tcp-sink", fmt::format("127.0.0.1:{}", sink), "-events-file", events.string()});
  Cli cli(document("", "debug"), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // 100 clients each send an upload and close. 512 KiB goes whole into the
  // QUIC stream's buffer; 1 MiB and 32 KiB leaves some in the driver, whose
  // write credits therefore never all come back.
  constexpr int kClients = 100;
  const std::string uploads = shell(
      fmt::format("/usr/bin/python3 data/abandoned_uploads.py {} {} 60 524288:50 1081344:50", *port, sink));
  ASSERT_NE(uploads.find(fmt::format("gave up {}", kClients)), std::string::npos) << uploads << cli.output();
  EXPECT_NE(uploads.find(fmt::format("sent whole {}", kClients)), std::string::npos) << uploads;
  // The relay ends each connection a while after its client's end (the
  // server stays quiet), and the stream that can no longer move is reset:
  // the server sees every one of them end.
  EXPECT_TRUE(koru_test::eventually(
      [&] { return count_lines_with(events, "unread stream") == static_cast<std::size_t>(kClients); },
      std::chrono::seconds(120)))
      << count_lines_with(events, "unread stream") << "\n"
      << uploads;
  EXPECT_EQ(count_lines_with(dir_.path() / "cli.log", "its upload moved nothing"),
            static_cast<std::size_t>(kClients));
  // The node still answers.
  EXPECT_EQ(
      shell(fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                        *port, http_port_)),
      "hello")
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0);
}

TEST_F(Hysteria2Run, UploadsStuckBehindADestinationThatNeverReadsLeaveTheNodeAnswering) {
  // The server relays every stream to a destination that accepts and never
  // reads: what it cannot pass on stays unread in its QUIC streams, and
  // takes the connection's send credit with it.
  koru_cli_test::HoldingServer destination;
  ASSERT_NE(destination.port(), 0);
  start_server({});
  Cli cli(document("", "debug"), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // 50 uploads of 4 MiB beside 50 of 64 KiB, sent as long as they go in
  // and until nothing moves, then the clients go: the large ones' ends wait
  // behind bytes the core cannot pass on, and their relays stay meanwhile
  // (a client's end that never arrives keeps them for good).
  const std::string uploads =
      shell(fmt::format("/usr/bin/python3 data/abandoned_uploads.py --settle {} {} 60 4194304:50 65536:50",
                        *port, destination.port()));
  ASSERT_NE(uploads.find("gave up 100"), std::string::npos) << uploads << cli.output();
  // Each new request through the node is answered within its bound.
  const std::string url = fmt::format("http://127.0.0.1:{}/file/hello.txt", http_port_);
  EXPECT_EQ(
      shell(fmt::format("seq 6 | xargs -P 1 -I{{}} curl -s -o /dev/null -w '%{{http_code}}\\n' "
                        "--max-time 15 -x http://127.0.0.1:{} {} | sort | uniq -c | awk '{{print $1, $2}}'",
                        *port, url)),
      "6 200")
      << cli.output();
  // The stuck streams had spent their connections' send credit, which is
  // why those took no new stream.
  EXPECT_NE(
      cli.output().find("hysteria2 connection takes no new stream: the server gives no more send credit"),
      std::string::npos)
      << cli.output();
  EXPECT_NE(cli.output().find("takes no new stream; a new connection takes its place"), std::string::npos)
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

TEST_F(Hysteria2Run, ACoreStoppedWhileUploadsWaitOnADestinationThatNeverReadsEndsCleanly) {
  koru_cli_test::HoldingServer destination;
  ASSERT_NE(destination.port(), 0);
  start_server({});
  Cli cli(document(""), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const std::string uploads = shell(fmt::format(
      "/usr/bin/python3 data/abandoned_uploads.py {} {} 60 4194304:50 65536:50", *port, destination.port()));
  ASSERT_NE(uploads.find("gave up 100"), std::string::npos) << uploads << cli.output();
  // The relays still wait in their writes as the runtime ends.
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

// A loopback peer that answers every QUIC Initial with a Version Negotiation
// packet offering versions the client does not speak: its port, or 0.
std::uint16_t start_version_negotiation_peer(const koru_test::TempDir& dir,
                                             std::unique_ptr<koru_test::Peer>& peer) {
  const auto port_file = dir.path() / "vn.port";
  peer = koru_test::Peer::start({"/usr/bin/python3", "data/quic_version_negotiation.py", port_file.string()},
                                dir.path() / "vn.log");
  for (int i = 0; peer && i < 200 && koru_cli_test::read_file(port_file).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string port = peer ? koru_cli_test::read_file(port_file) : std::string();
  return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
}

TEST_F(Hysteria2Run, AVersionNegotiatingServerFreezesNothing) {
  std::unique_ptr<koru_test::Peer> vn;
  const std::uint16_t vn_port = start_version_negotiation_peer(dir_, vn);
  ASSERT_NE(vn_port, 0) << koru_cli_test::read_file(dir_.path() / "vn.log");
  start_server({});
  const auto path = dir_.path() / "core.yaml";
  std::ofstream(path) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: vn, type: hysteria2, server: 127.0.0.1, port: {}, password: {}, sni: {}, skip-cert-verify: true}}
  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, password: {}, sni: {}, skip-cert-verify: true}}
rules:
  - DOMAIN,vn.invalid,vn
  - DOMAIN,localhost,hy
  - MATCH,DIRECT
)",
                                     dns_test::free_port(), vn_port, kPassword,
                                     koru_transport::testing::kServerName, server_port_, kPassword,
                                     koru_transport::testing::kServerName);
  Cli cli(path, dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // 50 clients of the negotiating node at once, each bounded by curl.
  const std::string codes = shell(fmt::format(
      "seq 50 | xargs -P 50 -I{{}} curl -s -o /dev/null -w '%{{http_code}}\\n' --max-time 20 "
      "-x http://127.0.0.1:{} http://vn.invalid:{}/file/hello.txt | sort | uniq -c | awk '{{print $1, $2}}'",
      *port, http_port_));
  // Every one is answered with the failed dial.
  EXPECT_EQ(codes, "50 502") << codes << cli.output();
  // DIRECT and the other node still answer.
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 10 -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                              *port, http_port_)),
            "hello")
      << cli.output();
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 10 -x http://127.0.0.1:{} http://localhost:{}/file/hello.txt",
                              *port, http_port_)),
            "hello")
      << cli.output();
  // The failure says what the server did.
  EXPECT_NE(cli.output().find("version negotiation"), std::string::npos) << cli.output();
  // SIGTERM ends it (the bound is a guard: it ends at once).
  EXPECT_EQ(cli.terminate(SIGTERM, std::chrono::seconds(10)), 0) << cli.output();
}

// A stream the server answers with a failure: the warning names what it
// said or did, with the dial's answer awaited and with fast open (where the
// relay's read meets it).
TEST_F(Hysteria2Run, AStreamsFailureNamesWhatTheServerAnswered) {
  // Nothing listens on the refused port: the server's dial of it fails.
  const std::uint16_t refused = dns_test::free_port();
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string reason;
  } cases[] = {
      {"refused by the server",
       {},
       fmt::format("protocol: remote TCP error: dial tcp 127.0.0.1:{}", refused)},
      {"invalid status", {"-tcp-fault", "status"}, "protocol: invalid TCP response status"},
      {"message length 2^31",
       {"-tcp-fault", "huge-message"},
       "protocol: invalid TCP response message length"},
      {"padding length 2^31",
       {"-tcp-fault", "huge-padding"},
       "protocol: invalid TCP response padding length"},
      {"truncated response", {"-tcp-fault", "truncated"}, "protocol: truncated TCP response"},
  };
  for (const auto& c : cases) {
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? ", fast open" : ""));
      start_server(c.flags);
      Cli cli(document(fast ? ", fast-open: true" : ", fast-open: false"), dir_.path() / "home",
              dir_.path() / "cli.log");
      const auto port = cli.wait_announced("mixed tcp");
      ASSERT_TRUE(port) << cli.output();
      (void)shell(
          fmt::format("curl -s --max-time 10 -p -x http://127.0.0.1:{} http://127.0.0.1:{}/ -o /dev/null",
                      *port, refused));
      const std::string want =
          fast ? "hysteria2 stream error: " + c.reason : "hysteria2 tcp connect: " + c.reason;
      EXPECT_TRUE(cli.wait_output([&](const std::string& out) {
        return out.find(want) != std::string::npos;
      })) << want
          << "\n"
          << cli.output();
      EXPECT_EQ(cli.terminate(), 0) << cli.output();
      server_.reset();
    }
  }
}

// How many times `needle` is in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Hysteria2Run, AKilledServerEndsTheLiveDownloadsWithAnErrorWithinSeconds) {
  using namespace std::chrono;
  koru_cli_test::write_random_file(dir_.path() / "www" / "big.bin", 64u << 20);
  start_server({});
  const std::uint16_t server_port = server_port_;
  Cli cli(document(""), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  // Two downloads at 2 MB/s: half a minute each, had the server stayed.
  std::string results[2];
  std::thread downloads[2];
  for (int i = 0; i < 2; ++i)
    downloads[i] = std::thread([&, i] {
      results[i] = shell(fmt::format(
          "curl -s --limit-rate 2M --max-time 60 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/big.bin "
          "-o {} -w '%{{size_download}}'; echo \" rc=$?\"",
          *port, http_port_, (dir_.path() / fmt::format("got{}", i)).string()));
    });
  const auto size = [&](int i) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(dir_.path() / fmt::format("got{}", i), ec);
    return ec ? 0 : n;
  };
  EXPECT_TRUE(koru_test::eventually([&] { return size(0) > (1u << 20) && size(1) > (1u << 20); }))
      << cli.output();
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  const auto killed = steady_clock::now();
  for (auto& d : downloads) d.join();
  const auto ended = duration_cast<milliseconds>(steady_clock::now() - killed);
  // Far from the idle timeout's 30 s: the ICMP errors of the probe end them.
  EXPECT_LT(ended, seconds(10)) << ended.count() << " ms\n" << cli.output();
  for (const auto& r : results) {
    // Cut short (a reset, or an end before the whole body), never a whole download.
    EXPECT_TRUE(r.find(" rc=56") != std::string::npos || r.find(" rc=18") != std::string::npos) << r;
  }
  const std::string gone = fmt::format("hysteria2 node 'hy': connection ended: server 127.0.0.1:{} unreachable",
                                       server_port);
  EXPECT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(gone) != std::string::npos; }))
      << cli.output();
  EXPECT_EQ(count_of(cli.output(), gone), 1u) << cli.output();  // once for the connection, not per stream

  // A request while the server is away fails at once rather than at a limit.
  const auto asked = steady_clock::now();
  EXPECT_NE(shell(fmt::format("curl -s --max-time 20 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                              *port, http_port_)),
            "hello");
  EXPECT_LT(steady_clock::now() - asked, seconds(5)) << cli.output();

  // Back on its port, the server answers the next request.
  server_.reset();
  start_server({"-listen", fmt::format("127.0.0.1:{}", server_port)});
  ASSERT_EQ(server_port_, server_port);
  EXPECT_EQ(shell(fmt::format("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                              *port, http_port_)),
            "hello")
      << cli.output();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

TEST_F(Hysteria2Run, AServerRestartedOnItsPortIsFoundOutAndTheNextRequestAnswered) {
  using namespace std::chrono;
  start_server({});
  const std::uint16_t server_port = server_port_;
  // One slot, so that every request meets the connection the restart left behind.
  Cli cli(document(", quic-connections: 1", "debug"), dir_.path() / "home", dir_.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const std::string hello = fmt::format(
      "curl -s --max-time 8 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt", *port, http_port_);
  ASSERT_EQ(shell(hello), "hello") << cli.output();
  // A new process on the same port: the connection's packets reach a server
  // that drops them, and no ICMP error comes back.
  server_.reset();
  start_server({"-listen", fmt::format("127.0.0.1:{}", server_port)});
  ASSERT_EQ(server_port_, server_port);
  const auto restarted = steady_clock::now();
  // The first request rides the old connection (fast open answered it at
  // once). Once that one is seen answering nothing, the next request is
  // answered on a new connection while the first still waits; the first
  // ends when the old one is given up.
  std::string first;
  std::thread first_request([&] {
    first = shell(fmt::format("curl -s --max-time 25 --socks5-hostname 127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt",
                              *port, http_port_));
  });
  EXPECT_TRUE(cli.wait_output(
      [](const std::string& out) { return out.find("takes no new stream: the server has answered nothing") != std::string::npos; },
      10s))
      << cli.output();
  EXPECT_EQ(shell(hello), "hello") << cli.output();
  EXPECT_LT(steady_clock::now() - restarted, 8s) << cli.output();
  const std::string ended = fmt::format("connection ended: server 127.0.0.1:{} gave no answer for", server_port);
  EXPECT_TRUE(cli.wait_output([&](const std::string& out) { return out.find(ended) != std::string::npos; }, 20s))
      << cli.output();
  first_request.join();
  EXPECT_NE(first, "hello");
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
