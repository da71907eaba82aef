// The kcptun client against Debian's kcptun-server forwarding to a local TCP
// echo: every crypt name the server knows, FEC 10/3 and off, the default key,
// and a relay that drops every 7th datagram. The dial's MTU arithmetic and
// refusals, and a silent peer on a clock the test drives.

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <openssl/sha.h>

#include <koru_common/log.hpp>

#include "koru_transport/kcptun/conn.hpp"
#include "koru_transport/kcptun/kcp.hpp"
#include "koru_transport/smux.hpp"
#include "koru_transport/snappy_stream.hpp"
#include "support/hash_sink.hpp"
#include "support/lossy_relay.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::kcptun;
using koru_transport::testing::hash_server;
using koru_transport::testing::length_head;
using koru_transport::testing::lossy_relay;
using koru_transport::testing::PortUse;
using koru_transport::testing::start_on_free_port;
using koru_transport::testing::run_bounded;
using koru_transport::testing::ServerProcess;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo_session(asio::ip::tcp::socket s) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [ec2, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (ec2) co_return;
  }
}

asio::awaitable<void> echo_server(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), echo_session(std::move(s)), asio::detached);
  }
}

std::unique_ptr<ServerProcess> start_server(std::uint16_t udp_port, std::uint16_t echo_port,
                                            const std::string& crypt, std::size_t ds, std::size_t ps,
                                            const std::optional<std::string>& key, bool compress) {
  std::vector<std::string> argv = {"kcptun-server",
                                   "-l",
                                   fmt::format("127.0.0.1:{}", udp_port),
                                   "-t",
                                   fmt::format("127.0.0.1:{}", echo_port),
                                   "--crypt",
                                   crypt,
                                   "--ds",
                                   std::to_string(ds),
                                   "--ps",
                                   std::to_string(ps),
                                   "--quiet"};
  if (!compress) argv.push_back("--nocomp");
  if (key) {
    argv.push_back("--key");
    argv.push_back(*key);
  }
  auto server = std::make_unique<ServerProcess>(argv, "key derivation done");
  // It binds its UDP port after that line, or ends when the port is taken.
  if (!server->ready() || !koru_test::holds_udp_port(server->pid(), udp_port)) return nullptr;
  return server;
}

// kcptun-server on a free UDP port (`port` set to it), tried on a second one
// when the first was taken in between; null when neither served.
std::unique_ptr<ServerProcess> start_server_on_free_port(std::uint16_t& port, std::uint16_t echo_port,
                                                         const std::string& crypt, std::size_t ds, std::size_t ps,
                                                         const std::optional<std::string>& key, bool compress) {
  return start_on_free_port(PortUse::Udp, [&](std::uint16_t p) {
    port = p;
    return start_server(p, echo_port, crypt, ds, ps, key, compress);
  });
}

struct EchoCase {
  const char* crypt;
  std::size_t ds, ps;
  std::optional<std::string> key;  // none: both sides on the built-in default
  int drop_every;                  // 0: a clean link
  std::size_t bytes;
  bool compress = false;  // Snappy framing on both ends
};

std::string case_name(const EchoCase& c) {
  return fmt::format("{} fec {}/{} key {} drop {} compress {}", c.crypt, c.ds, c.ps,
                     c.key ? *c.key : "default", c.drop_every, c.compress);
}

// One smux stream through a fresh session: `bytes` random bytes there and back.
void run_echo(const EchoCase& c) {
  SCOPED_TRACE(case_name(c));
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t echo_port = acc.local_endpoint().port();
  std::uint16_t server_port = 0;
  auto server = start_server_on_free_port(server_port, echo_port, c.crypt, c.ds, c.ps, c.key, c.compress);
  ASSERT_TRUE(server) << "kcptun-server did not serve a UDP port";

  std::atomic<int> dropped{0};
  bool done = false;
  std::string failure;
  std::vector<std::uint8_t> sent(c.bytes), got;
  std::mt19937 rng(7);
  // Compressed runs get text-like bytes, so that Snappy's compressed chunks appear.
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<std::uint8_t>(c.compress && (i / 4096) % 2 == 0 ? 'a' + (i / 16) % 7 : rng());

  asio::ip::udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
  const asio::ip::udp::endpoint server_ep(asio::ip::make_address("127.0.0.1"), server_port);
  asio::co_spawn(io, echo_server(acc), asio::detached);
  if (c.drop_every) {
    asio::co_spawn(io, lossy_relay(relay, server_ep, c.drop_every, &dropped), asio::detached);
  }

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
        udp.connect(c.drop_every ? relay.local_endpoint() : server_ep);
        KcptunOptions o;
        o.crypt = c.crypt;
        o.datashard = c.ds;
        o.parityshard = c.ps;
        if (c.key) o.key = *c.key;
        auto kcp = dial(io.get_executor(), std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)),
                        0x1234567u, o);
        if (!kcp) {
          failure = kcp.error().message();
          co_return;
        }
        KcpConn* raw = kcp->get();
        koru_common::ProxyStreamPtr carrier = std::move(*kcp);
        if (c.compress) carrier = snappy_stream::wrap(std::move(carrier));
        auto session = smux::Session::create(io.get_executor(), std::move(carrier), {});
        auto opening = smux::Session::open_stream(session);
        auto stream = co_await std::move(opening);
        if (!stream) {
          failure = stream.error().message();
          co_return;
        }
        auto& s = **stream;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto w = co_await koru_common::write_all(s, sent);
              if (!w) failure = "write: " + w.error().message();
            },
            asio::detached);
        std::array<std::uint8_t, 32768> buf{};
        while (got.size() < sent.size()) {
          auto n = co_await s.read(buf);
          if (!n || *n == 0) {
            failure = n ? "early end of stream" : "read: " + n.error().message();
            co_return;
          }
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        // Under loss with FEC on, some packets came back from the server's parity.
        if (c.drop_every && c.ds > 0) {
          EXPECT_GT(raw->stats().rebuilt, 0u);
        }
        EXPECT_LE(raw->stats().max_datagram, 1350u);
        done = true;
        session->close();
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && failure.empty() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(done) << "no echo in time";
  EXPECT_TRUE(got == sent);
  if (c.drop_every) {
    EXPECT_GT(dropped.load(), 0);
  }
}

TEST(KcptunServer, EchoesThroughEveryCipher) {
  KORU_REQUIRE_PEER(koru_transport::testing::have_program("kcptun-server"), "kcptun-server not installed");
  const std::vector<EchoCase> cases = {
      {"aes", 10, 3, std::nullopt, 0, 200000},
      {"aes-128", 10, 3, "k1", 0, 100000},
      {"aes-192", 10, 3, "k1", 0, 100000},
      {"salsa20", 10, 3, "k1", 0, 100000},
      {"blowfish", 10, 3, "k1", 0, 100000},
      {"twofish", 10, 3, "k1", 0, 100000},
      {"cast5", 10, 3, "k1", 0, 100000},
      {"3des", 10, 3, "k1", 0, 100000},
      {"tea", 10, 3, "k1", 0, 100000},
      {"xtea", 10, 3, "k1", 0, 100000},
      {"xor", 10, 3, "k1", 0, 100000},
      {"none", 10, 3, "k1", 0, 100000},
      {"aes", 0, 0, "no fec", 0, 200000},
      {"salsa20", 0, 0, std::nullopt, 0, 100000},
      {"aes", 10, 3, std::nullopt, 0, 300000, true},
      {"twofish", 0, 0, "k2", 0, 100000, true},
  };
  for (const auto& c : cases) run_echo(c);
}

// Every 7th datagram lost each way: FEC rebuilds most, KCP resends the rest.
TEST(KcptunServer, SurvivesLossWithAndWithoutFec) {
  KORU_REQUIRE_PEER(koru_transport::testing::have_program("kcptun-server"), "kcptun-server not installed");
  const std::vector<EchoCase> cases = {
      {"aes", 10, 3, "lossy", 7, 2000000},
      {"aes", 0, 0, "lossy", 7, 500000},
  };
  for (const auto& c : cases) run_echo(c);
}

// An upload of several megabytes over a link that loses every 7th datagram
// each way (acknowledgements too), FEC 10/3 against kcptun-server's own
// parity: the far end's SHA-256 equals ours. (The 50 MB run of the same road
// is the kcptun throughput benchmark.)
TEST(KcptunServer, LossyUploadArrivesWhole) {
  KORU_REQUIRE_PEER(koru_transport::testing::have_program("kcptun-server"), "kcptun-server not installed");
  constexpr std::size_t kBytes = 8 << 20;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t server_port = 0;
  auto server = start_server_on_free_port(server_port, acc.local_endpoint().port(), "aes", 10, 3, "upload", false);
  ASSERT_TRUE(server) << "kcptun-server did not serve a UDP port";
  asio::co_spawn(io, hash_server(acc), asio::detached);
  asio::ip::udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> dropped{0};
  asio::co_spawn(io,
                 lossy_relay(relay, {asio::ip::make_address("127.0.0.1"), server_port}, 7, &dropped),
                 asio::detached);

  std::vector<std::uint8_t> sent(kBytes);
  std::mt19937 rng(21);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
  std::array<std::uint8_t, 32> want{}, got{};
  SHA256(sent.data(), sent.size(), want.data());
  std::string failure;
  bool done = false;
  std::uint64_t rebuilt = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
        udp.connect(relay.local_endpoint());
        KcptunOptions o;
        o.key = "upload";
        auto kcp =
            dial(io.get_executor(), std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)), 77, o);
        if (!kcp) {
          failure = kcp.error().message();
          co_return;
        }
        KcpConn* raw = kcp->get();
        auto session = smux::Session::create(io.get_executor(), std::move(*kcp), {});
        auto opening = smux::Session::open_stream(session);
        auto stream = co_await std::move(opening);
        if (!stream) {
          failure = stream.error().message();
          co_return;
        }
        const auto head = length_head(kBytes);
        auto w = co_await koru_common::write_all(**stream, head);
        if (w) w = co_await koru_common::write_all(**stream, sent);
        if (!w) {
          failure = "write: " + w.error().message();
          co_return;
        }
        auto r = co_await koru_common::read_exact(**stream, got);
        if (!r) failure = "read: " + r.error().message();
        rebuilt = raw->stats().rebuilt;
        done = true;
        session->close();
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done && failure.empty() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(done) << "no digest in time";
  EXPECT_TRUE(got == want);
  EXPECT_GT(dropped.load(), 1000);
  EXPECT_GT(rebuilt, 0u);  // the server's parity rebuilt lost acknowledgement-carrying packets
}

// The dial's checks need no peer: a bound UDP socket is enough.
TEST(KcptunDial, MtuArithmeticAndRefusals) {
  struct Case {
    const char* crypt;
    std::size_t ds, ps;
    std::uint32_t mtu;
    std::size_t kcp_mtu, mss;  // 0: the dial fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"aes", 10, 3, 1350, 1322, 1298, ""},
      {"aes-128-gcm", 10, 3, 1350, 1314, 1290, ""},
      {"aes", 0, 3, 1500, 1480, 1456, ""},
      {"aes", 10, 3, 5000, 1472, 1448, ""},
      {"aes", 200, 100, 1500, 1480, 1456, ""},  // beyond 256 shards: FEC off
      {"null", 0, 0, 25, 25, 1, ""},
      {"null", 0, 0, 24, 0, 0, "invalid mtu 24"},
      {"aes-128-gcm", 10, 3, 36, 0, 0, "kcp: mtu 36 leaves no room for 36B overhead"},
      {"sm4", 10, 3, 1350, 0, 0, "kcptun: crypt=sm4 is not supported by this build"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}/{} mtu {}", c.crypt, c.ds, c.ps, c.mtu));
    asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
    udp.connect(udp.local_endpoint());
    KcptunOptions o;
    o.crypt = c.crypt;
    o.datashard = c.ds;
    o.parityshard = c.ps;
    o.mtu = c.mtu;
    auto conn =
        dial(io.get_executor(), std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)), 1, o);
    if (c.kcp_mtu == 0) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->stats().kcp_mtu, c.kcp_mtu);
    EXPECT_EQ((*conn)->stats().mss, c.mss);
  }
  io.run_for(std::chrono::milliseconds(0));
}

// A send window wider than the session's base queue (512 datagrams): once
// the peer announces room for it, one write puts the whole window on the
// wire at once, none of it dropped before the socket. The clock stands
// still, so nothing is a retransmission.
TEST(KcpConn, AWideWindowLeavesInOneBurst) {
  asio::io_context io;
  asio::ip::udp::socket peer(io, {asio::ip::make_address("127.0.0.1"), 0});
  peer.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp.connect(peer.local_endpoint());
  const auto conn_ep = udp.local_endpoint();
  KcptunOptions o;
  o.crypt = "null";
  o.datashard = o.parityshard = 0;
  o.sndwnd = 1024;
  auto still = std::make_shared<koru_common::time::ManualTimeSource>();
  still->advance(std::chrono::milliseconds(5000));
  auto conn = dial(io.get_executor(), std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)), 3, o, still);
  ASSERT_TRUE(conn);
  // The peer's window announcement: a WINS segment with room for 2048.
  KcpSegment wins;
  wins.conv = 3;
  wins.cmd = Kcp::kCmdWins;
  wins.wnd = 2048;
  std::vector<std::uint8_t> announce;
  wins.encode(announce);
  peer.send_to(asio::buffer(announce), conn_ep);
  const std::size_t mss = (*conn)->stats().mss;
  std::vector<std::uint8_t> data(1024 * mss, 0x61);
  bool wrote = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Let the announcement arrive first.
        while ((*conn)->stats().datagrams_received == 0) co_await asio::post(io, asio::use_awaitable);
        auto w = co_await koru_common::write_all(**conn, data);
        EXPECT_TRUE(w);
        wrote = true;
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!wrote || (*conn)->stats().datagrams_sent < 1024) && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(20));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(wrote);
  EXPECT_EQ((*conn)->stats().datagrams_sent, 1024u);
}

TEST(KcptunDial, SessionKeyIsKcptuns) {
  // Both ends derive the same key from the same password; different ones differ.
  EXPECT_EQ(session_key("it's a secrect"), session_key(std::string(kDefaultKey)));
  EXPECT_NE(session_key("a"), session_key("b"));
}

// A peer that never answers: on a clock the test moves, the twentieth resend
// closes the session (the link-dead line says why): a read then sees the end
// of the stream, a write the closed stream.
TEST(KcpConn, SilentPeerEndsWithLinkDead) {
  koru_common::log::Capture log;
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp.connect(silent.local_endpoint());
  auto now = std::make_shared<koru_common::time::ManualTimeSource>();
  now->advance(std::chrono::milliseconds(1000));
  KcptunOptions o;
  auto conn = dial(io.get_executor(), std::make_unique<koru_common::ConnectedUdpSocket>(std::move(udp)), 9, o,
                   now);
  ASSERT_TRUE(conn);
  std::string read_error, write_error;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::uint8_t byte[1] = {42};
        auto w = co_await (*conn)->write(byte);
        EXPECT_TRUE(w);
        for (int step = 0; step < 200; ++step) {
          now->advance(std::chrono::milliseconds(61000));
          (*conn)->poke();
          for (int i = 0; i < 8; ++i) co_await asio::post(io, asio::use_awaitable);
        }
        std::array<std::uint8_t, 16> buf{};
        auto r = co_await (*conn)->read(buf);
        read_error = !r ? r.error().message() : *r == 0 ? "end of stream" : "bytes";
        auto w2 = co_await (*conn)->write(byte);
        write_error = w2 ? "no error" : w2.error().message();
        done = true;
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  EXPECT_EQ(read_error, "end of stream");
  EXPECT_EQ(write_error, "kcp: stream closed");
  EXPECT_TRUE(log.contains(koru_common::log::Level::Debug, "kcp: link dead (resend limit exceeded)"));
}

}  // namespace
