// The Hysteria2 adapter's UDP against the Go test server (quic-go) on
// loopback: datagrams up to 4096 bytes to a loopback echo and back,
// fragmented both ways at the connection's datagram size, with plain and
// salamander packets and with the server's fragments reordered; a lost
// fragment loses its datagram only; a reset ends the sessions; a server
// without datagrams drops every send, and one that says UDP is off refuses
// the association; a dial whose connection is still being set up hands its
// session (or stream) over a quarter second before its deadline, on the
// pool's clock.

#include <gtest/gtest.h>

#include <fstream>

#include <openssl/rand.h>

#include <koru_common/dial.hpp>
#include <koru_common/log.hpp>
#include <koru_common/task.hpp>
#include <koru_common/time/clock.hpp>

#include "hysteria2/adapter.hpp"
#include "hysteria2/driver.hpp"
#include "hysteria2/udp_message.hpp"
#include "koru_test/require_peer.hpp"
#include "support/hysteria2_server.hpp"
#include "support/peers.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using namespace std::chrono_literals;
using koru_common::SocketAddr;
using koru_transport::testing::kServerName;
using koru_transport::testing::ServerProcess;
using koru_transport::testing::TestPki;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPassword = "udp over quic";

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), b.size());
  return b;
}

class Hysteria2UdpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(std::filesystem::exists(KORU_HYSTERIA2_TEST_SERVER),
                      "the Go test server was not built (golang and quic-go sources missing)");
    ASSERT_TRUE(pki_.ok());
    std::ofstream(pki_.path("chain.pem")) << pki_.text("leaf.pem") << pki_.text("inter.pem");
  }

  void start(std::vector<std::string> extra) {
    auto s = koru_proxy::hysteria2::testing::start_hysteria2_server(pki_.path("chain.pem"),
                                                                    pki_.path("leaf.key"), kPassword, extra);
    server_ = std::move(s.process);
    ASSERT_TRUE(server_->ready()) << server_->output();
    port_ = s.port;
  }

  std::shared_ptr<Hysteria2Adapter> adapter(bool salamander = false, std::string_view password = kPassword) {
    koru_proxy::Hysteria2Options o;
    o.server = "127.0.0.1";
    o.port = port_;
    o.password = std::string(password);
    o.sni = std::string(kServerName);
    o.quic_connections = 1;  // every dial on the same connection
    if (salamander) {
      o.obfs.kind = koru_proxy::Hysteria2ObfsKind::Salamander;
      o.obfs_password = "pepper";
    }
    auto a = Hysteria2Adapter::create("hy", o, nullptr);
    EXPECT_TRUE(a) << (a ? "" : a.error());
    if (!a) return nullptr;
    (*a)->pool()->driver_options().extra_roots.push_back(pki_.der("root.pem"));
    return *a;
  }

  static koru_common::Metadata udp_to(std::uint16_t port) {
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = port;
    return m;
  }

  static asio::awaitable<koru_common::Result<Bytes, koru_common::ProxyError>> round(
      koru_common::PacketConn& conn, SocketAddr to, Bytes payload) {
    auto sent = co_await conn.send_to(payload, to);
    if (!sent) co_return koru_common::fail(std::move(sent.error()));
    Bytes buf(65535);
    auto got = co_await conn.recv_from(buf);
    if (!got) co_return koru_common::fail(std::move(got.error()));
    if (got->from != to) co_return koru_common::fail(koru_common::ProxyError::proxy("echo from elsewhere"));
    buf.resize(got->size);
    co_return buf;
  }

  TestPki pki_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(Hysteria2UdpPeer, DatagramsRoundTripFragmentedBothWays) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool salamander;
  };
  const Case cases[] = {
      {"plain", {}, false},
      {"salamander", {"-obfs", "salamander", "-obfs-password", "pepper"}, true},
      {"replies reordered, cut at 1000", {"-udp-fault", "reorder", "-udp-max", "1000"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.flags);
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      // Made and dropped on the body's context, like everything it starts.
      auto a = adapter(c.salamander);
      CO_CHECK(a);
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      proxy_test::UdpEcho echo(io, asio::ip::make_address("127.0.0.1"));
      const SocketAddr to{asio::ip::make_address("127.0.0.1"), echo.port()};
      auto conn = co_await a->dial_udp(udp_to(echo.port()));
      CO_CHECK(conn, conn.error().message());
      for (std::size_t n :
           {std::size_t{0}, std::size_t{1}, std::size_t{1200}, std::size_t{3000}, std::size_t{4096}}) {
        const Bytes payload = random_bytes(n);
        auto back = co_await round(**conn, to, payload);
        CO_CHECK(back, n << " bytes: " << back.error().message());
        EXPECT_EQ(*back, payload) << n;
      }
      (void)(*conn)->close();
    });
    EXPECT_TRUE(finished) << server_->output();
    server_.reset();
  }
}

TEST_F(Hysteria2UdpPeer, ALostFragmentLosesItsDatagramOnly) {
  start({"-udp-fault", "lose"});
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto a = adapter();
    CO_CHECK(a);
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::UdpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    const SocketAddr to{asio::ip::make_address("127.0.0.1"), echo.port()};
    auto conn = co_await a->dial_udp(udp_to(echo.port()));
    CO_CHECK(conn, conn.error().message());
    const Bytes lost = random_bytes(4096);
    auto sent = co_await (*conn)->send_to(lost, to);
    CO_CHECK(sent);
    // One datagram later, the next one that fits in one message arrives.
    const Bytes small = random_bytes(100);
    auto back = co_await round(**conn, to, small);
    CO_CHECK(back, back.error().message());
    EXPECT_EQ(*back, small);
  });
  EXPECT_TRUE(finished) << server_->output();
}

TEST_F(Hysteria2UdpPeer, WithoutDatagramsEverySendIsDropped) {
  start({"-no-datagrams"});
  koru_common::log::Capture logs;
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto a = adapter();
    CO_CHECK(a);
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::TcpEcho tcp_echo(io, asio::ip::make_address("127.0.0.1"));
    auto conn = co_await a->dial_udp(udp_to(9));
    CO_CHECK(conn, conn.error().message());
    const Bytes payload = random_bytes(10);
    auto sent = co_await (*conn)->send_to(payload, SocketAddr{asio::ip::make_address("127.0.0.1"), 9});
    CO_CHECK(sent);
    EXPECT_EQ(*sent, 10u);
    // A stream opened after it: the driver takes commands in order, so the
    // datagram has been handled once the stream is open.
    koru_common::Metadata m;
    m.destination_ip = asio::ip::make_address("127.0.0.1");
    m.destination_port = tcp_echo.port();
    auto stream = co_await a->dial_tcp(m);
    CO_CHECK(stream, stream.error().message());
  });
  EXPECT_TRUE(finished);
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug,
                            "hysteria2 udp: datagram dropped (datagrams unnegotiated or header over limit)"));
}

TEST_F(Hysteria2UdpPeer, AResetEndsTheSessionsOfItsConnections) {
  start({});
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto a = adapter();
    CO_CHECK(a);
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::UdpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    const SocketAddr to{asio::ip::make_address("127.0.0.1"), echo.port()};
    auto conn = co_await a->dial_udp(udp_to(echo.port()));
    CO_CHECK(conn, conn.error().message());
    auto back = co_await round(**conn, to, random_bytes(10));
    CO_CHECK(back, back.error().message());
    // The reset drops the connection without its driver's end: the
    // session's receive still ends, and so do its sends.
    a->reset();
    Bytes buf(100);
    auto ended = co_await (*conn)->recv_from(buf);
    CO_CHECK(!ended);
    EXPECT_EQ(ended.error().text(), "hysteria2 udp recv: closed");
    auto after = co_await (*conn)->send_to(buf, to);
    CO_CHECK(!after);
    EXPECT_EQ(after.error().text(), "hysteria2 udp: session closed");
  });
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2UdpPeer, AServerWithoutUdpRefusesTheAssociation) {
  start({"-udp=false"});
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto a = adapter();
    CO_CHECK(a);
    auto conn = co_await a->dial_udp(udp_to(9));
    CO_CHECK(!conn);
    EXPECT_EQ(conn.error().text(), "hysteria2 udp associate: protocol: UDP disabled by hysteria2 server");
  });
  EXPECT_TRUE(finished);
}

// A dial that gives up leaves its set-up running for the next dial; an
// adapter that goes then takes its pool and the set-up's driver with it at
// once, not when the server answers.
TEST_F(Hysteria2UdpPeer, AnAdapterThatGoesEndsTheSetUpItStarted) {
  start({"-auth-delay", "30s"});
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto a = adapter();
    CO_CHECK(a);
    std::weak_ptr<koru_proxy::hysteria2::Hysteria2ClientPool> pool = a->pool();
    auto dial = [](std::shared_ptr<koru_proxy::hysteria2::Hysteria2ClientPool> p) -> asio::awaitable<void> {
      auto op = p->get();
      auto got = co_await std::move(op);
      EXPECT_FALSE(got) << "the server never answered";
    };
    auto task = koru_common::task::spawn(ex, dial(a->pool()));
    while (koru_proxy::hysteria2::live_drivers() == 0) co_await asio::post(ex, asio::use_awaitable);
    task->abort();  // the caller's deadline
    (void)co_await task->join();
    EXPECT_EQ(koru_proxy::hysteria2::live_drivers(), 1u) << "the set-up goes on";
    a.reset();
    for (int i = 0; i < 20000 && !(pool.expired() && koru_proxy::hysteria2::live_drivers() == 0); ++i)
      co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(pool.expired());
    EXPECT_EQ(koru_proxy::hysteria2::live_drivers(), 0u);
  });
  EXPECT_TRUE(finished);
}

// The server answers the authentication 2 s late (real time); the pool's
// clock is the test's. The dial waits on that clock until 250 ms before its
// 5 s deadline, then hands over what it has: the datagrams sent meanwhile
// go out once the connection is up and are answered, a refused
// authentication ends the session with the dial's error, and a stream
// carries its bytes once open.
TEST_F(Hysteria2UdpPeer, ADialHandsOverAQuarterSecondBeforeItsDeadlineOnThePoolsClock) {
  struct Case {
    const char* name;
    bool udp;
    std::string_view password;
  };
  const Case cases[] = {
      {"udp", true, kPassword},
      {"udp, authentication refused", true, "wrong"},
      {"tcp", false, kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({"-auth-delay", "2s"});
    koru_common::log::Capture logs;
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto a = adapter(false, c.password);
      CO_CHECK(a);
      auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
      a->pool()->set_time_source(clock);
      auto& io = static_cast<asio::io_context&>(ex.context());
      proxy_test::UdpEcho udp_echo(io, asio::ip::make_address("127.0.0.1"));
      proxy_test::TcpEcho tcp_echo(io, asio::ip::make_address("127.0.0.1"));
      std::optional<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> session;
      std::optional<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> stream;
      auto dial = [&]() -> asio::awaitable<void> {
        if (c.udp) {
          session = co_await koru_common::dial::dial_via("hy", a->dial_udp(udp_to(udp_echo.port())));
        } else {
          koru_common::Metadata m;
          m.destination_ip = asio::ip::make_address("127.0.0.1");
          m.destination_port = tcp_echo.port();
          stream = co_await koru_common::dial::dial_via("hy", a->dial_tcp(m));
        }
      };
      asio::co_spawn(ex, dial(), asio::detached);
      const auto dialed = [&] { return session.has_value() || stream.has_value(); };
      const auto settle = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) co_await asio::post(ex, asio::use_awaitable);
      };
      // The dial waits on the pool's clock.
      while (clock->waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
      // Its hand-over is 4.75 s on that clock (less the moments the dial
      // took on the steady one); the steady 5 s are far from over.
      clock->advance(4500ms);
      co_await settle();
      EXPECT_FALSE(dialed());
      EXPECT_FALSE(logs.contains(koru_common::log::Level::Debug, "handed over"));
      clock->advance(300ms);
      while (!dialed()) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, "handed over while the connection to"));
      if (!c.udp) {
        CO_CHECK(*stream, stream->error().message());
        EXPECT_EQ(co_await proxy_test::echo_round(***stream, "carried once open"), "carried once open");
        co_return;
      }
      CO_CHECK(*session, session->error().message());
      koru_common::PacketConn& conn = ***session;
      const SocketAddr to{asio::ip::make_address("127.0.0.1"), udp_echo.port()};
      // Answered at once: the connection is not there yet.
      const Bytes first = random_bytes(100), second = random_bytes(4096);
      for (const Bytes& payload : {first, second}) {
        auto sent = co_await conn.send_to(payload, to);
        CO_CHECK(sent, sent.error().message());
        EXPECT_EQ(*sent, payload.size());
      }
      Bytes buf(65535);
      if (c.password != kPassword) {
        auto got = co_await conn.recv_from(buf);
        CO_CHECK(!got);
        EXPECT_EQ(got.error().text(), "hysteria2 udp associate: auth: authentication status is not 233");
        auto after = co_await conn.send_to(first, to);
        CO_CHECK(!after);
        EXPECT_EQ(after.error().text(), "hysteria2 udp associate: auth: authentication status is not 233");
        co_return;
      }
      std::vector<Bytes> echoed;
      for (int i = 0; i < 2; ++i) {
        auto got = co_await conn.recv_from(buf);
        CO_CHECK(got, got.error().message());
        CO_CHECK(got->from == to);
        echoed.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
      }
      std::sort(echoed.begin(), echoed.end());
      std::vector<Bytes> sent{first, second};
      std::sort(sent.begin(), sent.end());
      EXPECT_EQ(echoed, sent);
      // Once there, the session is the connection's own.
      auto back = co_await round(conn, to, first);
      CO_CHECK(back, back.error().message());
      EXPECT_EQ(*back, first);
      (void)conn.close();
    });
    EXPECT_TRUE(finished) << server_->output();
    server_.reset();
  }
}

}  // namespace
