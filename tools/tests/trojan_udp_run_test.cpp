// `koru-cli run` with a Trojan node as the MATCH target and UDP on: a SOCKS5
// client outside the process (UDP ASSOCIATE on the mixed port) streams DNS
// queries to an unbound on loopback, ten in flight before their replies
// come, and every one is answered through Debian's trojan server (with a
// self-signed certificate). The association's sends and its receive run at
// the same time on one Trojan stream.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include <asio.hpp>
#include <koru_dns/message.hpp>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/socks5_outbound.hpp"
#include "trojan_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using Bytes = std::vector<std::uint8_t>;
namespace message = koru_dns::message;

constexpr int kQueries = 50;
constexpr int kInFlight = 10;

Bytes query(std::uint16_t id) {
  return dns_test::encode(message::make_query(
      id, message::Question{dns_test::name("www.test"), message::type::A, message::kClassIn}));
}

// The ID of an answer naming www.test at 192.0.2.10, or none.
std::optional<std::uint16_t> answer_id(std::span<const std::uint8_t> datagram) {
  auto m = message::decode(datagram);
  if (!m || !m->header.qr || m->answers.empty()) return std::nullopt;
  const auto a = m->answers.front().address();
  if (!a || *a != asio::ip::make_address("192.0.2.10")) return std::nullopt;
  return m->header.id;
}

// Whether unbound on `port` answers, asking a few times (it listens a moment
// after it starts).
bool answers(std::uint16_t port) {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < 100; ++i) {
    asio::error_code ec;
    s.send_to(asio::buffer(query(1)), to, 0, ec);
    Bytes buf(512);
    for (int j = 0; j < 10 && !ec; ++j) {
      if (s.available(ec) > 0) {
        const std::size_t n = s.receive(asio::buffer(buf), 0, ec);
        if (!ec && answer_id(std::span(buf).first(n))) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  return false;
}

// Sends kQueries queries through `conn` to `server`, keeping kInFlight
// unanswered at a time, and collects the IDs of the answers.
asio::awaitable<std::set<std::uint16_t>> stream_queries(koru_common::PacketConnPtr conn,
                                                        koru_common::SocketAddr server) {
  std::set<std::uint16_t> answered;
  int sent = 0;
  for (; sent < kInFlight; ++sent) {
    auto s = co_await conn->send_to(query(static_cast<std::uint16_t>(100 + sent)), server);
    if (!s) co_return answered;
  }
  Bytes buf(2048);
  while (static_cast<int>(answered.size()) < kQueries) {
    auto got = co_await conn->recv_from(buf);
    if (!got) co_return answered;
    auto id = answer_id(std::span(buf).first(got->size));
    if (!id || !answered.insert(*id).second) continue;
    if (sent < kQueries) {
      auto s = co_await conn->send_to(query(static_cast<std::uint16_t>(100 + sent)), server);
      if (!s) co_return answered;
      ++sent;
    }
  }
  co_return answered;
}

TEST(TrojanUdpRun, DnsQueriesStreamThroughTheTrojanNode) {
  const auto trojan = dns_test::find_program("trojan");
  const auto openssl = dns_test::find_program("openssl");
  const auto unbound = dns_test::find_program("unbound");
  KORU_REQUIRE_PEER(trojan && openssl && unbound,
                        "trojan, openssl and unbound are needed (scripts/setup installs them)");
  dns_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");

  const std::uint16_t dns_port = dns_test::free_port();
  const auto unbound_conf = dir.write("unbound.conf", dns_test::unbound_conf(dir.path(), dns_port));
  auto dns = dns_test::Peer::start({*unbound, "-d", "-c", unbound_conf.string()}, dir.path() / "unbound.log");
  ASSERT_TRUE(dns);
  ASSERT_TRUE(answers(dns_port)) << read_file(dir.path() / "unbound.log");

  // The fallback for clients that are not Trojan's is never used here.
  auto tj = koru_cli_test::start_trojan(*trojan, *openssl, dir, "trojan-pass", dns_port);
  ASSERT_TRUE(tj);
  ASSERT_TRUE(dns_test::accepting(tj->port)) << read_file(dir.path() / "trojan.log");

  const auto document = dir.write("core.yaml", fmt::format(R"(mixed-port: {}
mode: rule
log-level: warning
proxies:
  - {{name: tj, type: trojan, server: 127.0.0.1, port: {}, password: trojan-pass, sni: localhost,
     skip-cert-verify: true, udp: true}}
rules:
  - MATCH,tj
)",
                                                           dns_test::free_port(), tj->port));
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();

  asio::io_context io;
  dns_test::Socks5Outbound socks({asio::ip::make_address("127.0.0.1"), *port});
  koru_common::Metadata m;
  m.network = koru_common::NetworkType::Udp;
  auto conn = dns_test::run(io, socks.dial_udp(m));
  ASSERT_TRUE(conn && *conn) << (conn ? conn->error().message() : "SOCKS5 UDP ASSOCIATE did not end");
  const koru_common::SocketAddr server{asio::ip::make_address("127.0.0.1"), dns_port};
  auto answered = dns_test::run(io, stream_queries(**conn, server), 30s);
  ASSERT_TRUE(answered) << "the answers stopped coming\n" << cli.output();
  EXPECT_EQ(answered->size(), static_cast<std::size_t>(kQueries))
      << cli.output() << read_file(dir.path() / "trojan.log");

  // The trojan server carried the association to unbound.
  const std::string trojan_log = read_file(dir.path() / "trojan.log");
  EXPECT_NE(trojan_log.find(fmt::format("requested UDP associate to 127.0.0.1:{}", dns_port)),
            std::string::npos)
      << trojan_log;
  (void)(**conn)->close();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
