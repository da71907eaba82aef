// The connection driver against the Go test server (quic-go, Go's TLS) on
// loopback: authentication outcomes, TCP streams to a loopback echo server
// with and without packet obfuscation, packets that grow once the path is
// probed, a reader on another thread than the driver that falls behind, a
// rejected certificate, a server that goes silent or away under an idle
// stream (its end names why, long before the idle timeout), a set-up to a
// port nobody listens on, that set-ups and drops leave no driver or socket
// behind, and that a connection that can take no new stream (its send credit
// spent on streams the server does not read, or the server's stream limit
// reached) leaves its pool slot to a fresh one.

#include <gtest/gtest.h>

#include <dirent.h>

#include <array>
#include <fstream>
#include <functional>
#include <thread>

#include <openssl/rand.h>

#include <koru_common/deadline_read.hpp>
#include <koru_common/log.hpp>

#include "hysteria2/adapter.hpp"
#include "hysteria2/driver.hpp"
#include "hysteria2/tcp.hpp"
#include "koru_test/refusing_port.hpp"
#include "koru_test/require_peer.hpp"
#include "support/hysteria2_server.hpp"
#include "support/lossy_relay.hpp"
#include "support/peers.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using koru_proxy::Hysteria2ObfsKind;
using namespace std::chrono_literals;
using koru_transport::testing::kServerName;
using koru_transport::testing::ServerProcess;
using koru_transport::testing::TestPki;

constexpr std::string_view kPassword = "correct horse battery staple";

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

class Hysteria2Driver_ : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(std::filesystem::exists(KORU_HYSTERIA2_TEST_SERVER),
                      "the Go test server was not built (golang and quic-go sources missing)");
    ASSERT_TRUE(pki_.ok());
    std::ofstream chain(pki_.path("chain.pem"));
    chain << pki_.text("leaf.pem") << pki_.text("inter.pem");
  }

  // Starts the server with the password and `extra` flags.
  void start(std::vector<std::string> extra = {}) {
    auto s = koru_proxy::hysteria2::testing::start_hysteria2_server(pki_.path("chain.pem"),
                                                                    pki_.path("leaf.key"), kPassword, extra);
    server_ = std::move(s.process);
    ASSERT_TRUE(server_->ready()) << server_->output();
    port_ = s.port;
  }

  std::shared_ptr<ClientConfig> config(std::string password = std::string(kPassword)) {
    auto c = std::make_shared<ClientConfig>();
    c->name = "h2";
    c->server = "127.0.0.1";
    c->port = port_;
    c->address = "127.0.0.1:" + std::to_string(port_);
    c->password = std::move(password);
    c->down = 0;
    return c;
  }

  DriverOptions options(bool trusted = true) {
    DriverOptions o;
    if (trusted) o.extra_roots.push_back(pki_.der("root.pem"));
    o.deadline = std::chrono::steady_clock::now() + 10s;
    return o;
  }

  asio::awaitable<koru_common::Result<ClientPtr, Hysteria2Error>> spawn(std::shared_ptr<ClientConfig> c,
                                                                        DriverOptions o) {
    auto op = Hysteria2Driver::spawn(std::move(c), kServerName,
                                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                     nullptr, std::move(o));
    co_return co_await std::move(op);
  }

  // A new stream of `client` to the echo on 127.0.0.1:`port` carries "fresh"
  // there and back; false (a failure added) when it could not be opened.
  static asio::awaitable<bool> echoes_on_a_new_stream(const Hysteria2Client& client, std::uint16_t port) {
    auto fresh = co_await open(client, port);
    if (!fresh) {
      ADD_FAILURE() << "failed: fresh " << fresh.error().display();
      co_return false;
    }
    EXPECT_EQ(co_await proxy_test::echo_round(**fresh, "fresh"), "fresh");
    co_return true;
  }

  // Opens a stream to 127.0.0.1:`port` and waits for the server's answer.
  static asio::awaitable<koru_common::Result<std::unique_ptr<TcpStream>, Hysteria2Error>> open(
      const Hysteria2Client& client, std::uint16_t port, bool fast_open = false) {
    auto request = encode_tcp_request("127.0.0.1:" + std::to_string(port));
    auto [tx, rx] = OneShot<koru_common::Result<std::unique_ptr<TcpStream>, Hysteria2Error>>::make();
    DriverCommand command{OpenStream{std::move(*request), fast_open, std::move(tx)}};
    auto send = client.sender().send(std::move(command));
    if (!co_await std::move(send)) co_return koru_common::fail(Hysteria2Error::closed());
    auto got = co_await rx.receive();
    if (!got) co_return koru_common::fail(Hysteria2Error::closed());
    if (!*got) co_return koru_common::fail(std::move(got->error()));
    auto opened = co_await (**got)->wait_open(std::chrono::steady_clock::now() + 10s);
    if (!opened) co_return koru_common::fail(std::move(opened.error()));
    co_return std::move(**got);
  }

  TestPki pki_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(Hysteria2Driver_, StreamsCarryBytesBothWaysWithEveryObfuscation) {
  struct Case {
    const char* name;
    Hysteria2ObfsKind obfs;
    std::vector<std::string> flags;
    bool hop = false;  // a port set of the server's one port: every packet goes through the hop mapping
  };
  const Case cases[] = {
      {"plain", Hysteria2ObfsKind::None, {}},
      {"salamander", Hysteria2ObfsKind::Salamander, {"-obfs", "salamander", "-obfs-password", "pepper"}},
      {"gecko", Hysteria2ObfsKind::Gecko, {"-obfs", "gecko", "-obfs-password", "pepper"}},
      {"hop set", Hysteria2ObfsKind::None, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.flags);
    auto cfg = config();
    if (c.hop) {
      cfg->ports = std::to_string(port_);
      cfg->hop_min_seconds = 5;
      cfg->hop_max_seconds = 5;
    }
    cfg->obfs = c.obfs;
    cfg->obfs_password = "pepper";
    cfg->gecko_min = 512;
    cfg->gecko_max = 1200;
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
      auto op = spawn(cfg, options());
      auto client = co_await std::move(op);
      CO_CHECK(client, client.error().display());
      EXPECT_TRUE((*client)->server_udp());
      auto first = co_await open(**client, echo.port());
      CO_CHECK(first, first.error().display());
      auto second = co_await open(**client, echo.port(), true);
      CO_CHECK(second, second.error().display());
      EXPECT_EQ((*first)->id(), 4u);
      EXPECT_EQ((*second)->id(), 8u);
      // More than the credits and the reader queue hold, so both directions
      // wait on each other on the way.
      std::string payload(1 << 20, '\0');
      RAND_bytes(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
      EXPECT_EQ(co_await proxy_test::echo_round(**first, payload), payload);
      EXPECT_EQ(co_await proxy_test::echo_round(**second, "short"), "short");
      // Half-close: the echo server closes after what it echoed.
      TcpStream& tail = **second;
      auto wrote = co_await koru_common::write_all(tail, proxy_test::bytes("tail"));
      CO_CHECK(wrote);
      auto shut = co_await tail.shutdown();
      CO_CHECK(shut);
      EXPECT_EQ(co_await proxy_test::read_to_end(**second), "tail");
    });
    EXPECT_TRUE(finished);
    server_.reset();
  }
}

TEST_F(Hysteria2Driver_, PacketsGrowPastTheMinimumOnceThePathIsProbed) {
  start();
  // The client reaches the server through a relay that counts its
  // datagrams longer than QUIC's 1200-byte minimum.
  std::size_t longer = 0;
  asio::io_context io;
  asio::ip::udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io,
                 koru_transport::testing::lossy_relay(
                     relay, {asio::ip::make_address("127.0.0.1"), port_}, 0, nullptr,
                     [&](std::span<const std::uint8_t> datagram, bool from_server) {
                       if (!from_server && datagram.size() > 1200) ++longer;
                     }),
                 asio::detached);
  port_ = relay.local_endpoint().port();
  const bool finished = proxy_test::run_bounded(io, [&]() -> asio::awaitable<void> {
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    auto op = spawn(config(), options());
    auto client = co_await std::move(op);
    CO_CHECK(client, client.error().display());
    auto stream = co_await open(**client, echo.port());
    CO_CHECK(stream, stream.error().display());
    std::string payload(2 << 20, '\0');
    RAND_bytes(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
    EXPECT_EQ(co_await proxy_test::echo_round(**stream, payload), payload);
  });
  EXPECT_TRUE(finished);
  // 2 MiB go up in about 1,500 packets: most of them once a probe of the
  // path came back, not only the probes themselves.
  EXPECT_GT(longer, 500u);
}

TEST_F(Hysteria2Driver_, AReaderThatStopsOrGivesUpHoldsBackOnlyItsOwnStream) {
  start();
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    auto op = spawn(config(), options());
    auto client = co_await std::move(op);
    CO_CHECK(client, client.error().display());
    auto stalled = co_await open(**client, echo.port());
    CO_CHECK(stalled);
    // A read given up at a deadline leaves the stream whole.
    std::array<std::uint8_t, 16> probe{};
    auto early = koru_common::read_some_until(**stalled, probe, std::chrono::steady_clock::now());
    auto timed_out = co_await std::move(early);
    CO_CHECK(!timed_out);
    EXPECT_EQ(timed_out.error().kind(), koru_common::IoErrorKind::TimedOut);
    // Far more than its reader queue holds comes back unread.
    std::string big(3 << 20, 'x');
    auto wrote = co_await koru_common::write_all(**stalled, proxy_test::bytes(big));
    CO_CHECK(wrote);
    auto other = co_await open(**client, echo.port());
    CO_CHECK(other, other.error().display());
    EXPECT_EQ(co_await proxy_test::echo_round(**other, "still moving"), "still moving");
    // And the stalled stream gives all of it back once read.
    std::string back(big.size(), '\0');
    auto read = co_await koru_common::read_exact(
        **stalled, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
    CO_CHECK(read);
    EXPECT_EQ(back, big);
  });
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Driver_, AReaderOnAnotherThreadThatFallsBehindGetsEveryByteInOrder) {
  // The driver runs on a thread of its own and the reader here reads in
  // small pieces, so the reader queue fills again and again: each time the
  // driver holds bytes back until a read makes room and wakes it across
  // threads. A wake-up lost between the two stalls the stream.
  start();
  asio::io_context driver_io(1);
  auto work = asio::make_work_guard(driver_io);
  std::thread runner([&] { driver_io.run_for(30s); });
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    auto client = co_await asio::co_spawn(driver_io, spawn(config(), options()), asio::use_awaitable);
    CO_CHECK(client, client.error().display());
    auto stream = co_await open(**client, echo.port());
    CO_CHECK(stream, stream.error().display());
    std::string payload(3 << 20, '\0');
    RAND_bytes(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
    auto wrote = co_await koru_common::write_all(**stream, proxy_test::bytes(payload));
    CO_CHECK(wrote);
    std::string back;
    back.reserve(payload.size());
    std::array<std::uint8_t, 3000> piece{};
    while (back.size() < payload.size()) {
      auto n = co_await (*stream)->read(piece);
      CO_CHECK(n && *n > 0, (n ? std::string("an early end") : n.error().message()));
      back.append(reinterpret_cast<const char*>(piece.data()), *n);
      co_await asio::post(io, asio::use_awaitable);  // the driver's thread runs ahead meanwhile
    }
    EXPECT_TRUE(back == payload);
    stream->reset();
    client->reset();
  });
  work.reset();
  driver_io.stop();  // what the driver left goes with its context
  runner.join();
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Driver_, AStreamsFailureNamesWhatTheServerAnswered) {
  koru_test::RefusingPort refusing;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string reason;  // in the open's error and in the fast-open read's
  };
  const Case cases[] = {
      {"refused by the server", {}, "protocol: remote TCP error: dial tcp 127.0.0.1:"},
      {"invalid status", {"-tcp-fault", "status"}, "protocol: invalid TCP response status"},
      {"message length 2^31", {"-tcp-fault", "huge-message"}, "protocol: invalid TCP response message length"},
      {"padding length 2^31", {"-tcp-fault", "huge-padding"}, "protocol: invalid TCP response padding length"},
      {"truncated response", {"-tcp-fault", "truncated"}, "protocol: truncated TCP response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.flags);
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      auto op = spawn(config(), options());
      auto client = co_await std::move(op);
      CO_CHECK(client, client.error().display());
      auto waited = co_await open(**client, refusing.port());
      CO_CHECK(!waited);
      EXPECT_NE(waited.error().display().find(c.reason), std::string::npos) << waited.error().display();
      // With fast open the stream is handed over at once; its read tells why.
      auto fast = co_await open(**client, refusing.port(), true);
      CO_CHECK(fast, fast.error().display());
      std::array<std::uint8_t, 64> buf{};
      auto read = co_await (*fast)->read(buf);
      CO_CHECK(!read);
      EXPECT_EQ(read.error().message().rfind("hysteria2 stream error: " + c.reason, 0), 0u)
          << read.error().message();
    });
    EXPECT_TRUE(finished);
    server_.reset();
  }
}

TEST_F(Hysteria2Driver_, AnUploadShutAndLetGoArrivesWholeAtAServerThatReadsSlowly) {
  // 16 KiB every 5 ms: far slower than the client hands the bytes over.
  start({"-tcp-slow-read", "5ms"});
  const bool finished = proxy_test::run_bounded(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto& io = static_cast<asio::io_context&>(ex.context());
        std::optional<std::string> arrived;
        proxy_test::ScriptedServer target(io, [&](koru_common::ProxyStreamPtr s) -> asio::awaitable<void> {
          arrived = co_await proxy_test::read_to_end(*s);
        });
        auto op = spawn(config(), options());
        auto client = co_await std::move(op);
        CO_CHECK(client, client.error().display());
        auto stream = co_await open(**client, target.port());
        CO_CHECK(stream, stream.error().display());
        // More than the QUIC stream's buffer and the write credits hold.
        std::string payload(3 << 20, '\0');
        RAND_bytes(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
        auto wrote = co_await koru_common::write_all(**stream, proxy_test::bytes(payload));
        CO_CHECK(wrote);
        // The shutdown does not wait for the server, and the handle goes at once.
        auto shut = co_await (*stream)->shutdown();
        CO_CHECK(shut);
        stream->reset();
        while (!arrived) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_EQ(arrived->size(), payload.size());
        EXPECT_TRUE(*arrived == payload);
      },
      60s);
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Driver_, AnOpenPastThePeersStreamLimitWaitsForAPlace) {
  // Two streams at once; the authentication stream's place comes back
  // once it is done.
  start({"-max-streams", "2"});
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(ex.context());
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    auto op = spawn(config(), options());
    auto client = co_await std::move(op);
    CO_CHECK(client, client.error().display());
    auto a = co_await open(**client, echo.port());
    CO_CHECK(a, a.error().display());
    auto b = co_await open(**client, echo.port());
    CO_CHECK(b, b.error().display());
    std::optional<koru_common::Result<std::unique_ptr<TcpStream>, Hysteria2Error>> c;
    auto third = [&]() -> asio::awaitable<void> {
      auto o = open(**client, echo.port());
      c = co_await std::move(o);
    };
    asio::co_spawn(ex, third(), asio::detached);
    EXPECT_EQ(co_await proxy_test::echo_round(**b, "b works"), "b works");
    EXPECT_FALSE(c) << (c && !*c ? c->error().display()
                                 : "");  // it waits for the peer to allow another stream
    // The first stream ends both ways; its place goes to the third.
    auto shut = co_await (*a)->shutdown();
    CO_CHECK(shut);
    EXPECT_EQ(co_await proxy_test::read_to_end(**a), "");
    a->reset();
    while (!c) co_await asio::post(ex, asio::use_awaitable);
    CO_CHECK(*c, c->error().display());
    EXPECT_EQ((**c)->id(), 12u);
    EXPECT_EQ(co_await proxy_test::echo_round(***c, "c works"), "c works");
  });
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Driver_, AuthenticationOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string password;
    std::optional<std::string> error;  // display; none: authenticated
    bool udp = true;
  };
  const Case cases[] = {
      {"accepted without UDP", {"-udp=false"}, std::string(kPassword), std::nullopt, false},
      {"wrong password", {}, "wrong", "auth: authentication status is not 233"},
      {"200 instead of 233",
       {"-fault", "status200"},
       std::string(kPassword),
       "auth: authentication status is not 233"},
      {"DATA before HEADERS",
       {"-fault", "data-first"},
       std::string(kPassword),
       "http3: unexpected auth frame"},
      {"a response of 65537 bytes",
       {"-fault", "huge"},
       std::string(kPassword),
       "auth: authentication response too large"},
      {"server closes with an error", {"-fault", "close"}, std::string(kPassword), "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.flags);
    koru_common::log::set_level(koru_common::log::Level::Trace);
    koru_common::log::Capture capture;
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      auto op = spawn(config(c.password), options());
      auto client = co_await std::move(op);
      if (c.error) {
        CO_CHECK(!(client));
        EXPECT_EQ(client.error().display(), *c.error);
      } else {
        CO_CHECK(client, client.error().display());
        EXPECT_EQ((*client)->server_udp(), c.udp);
        EXPECT_TRUE((*client)->live());
      }
    });
    EXPECT_TRUE(finished);
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.message.find(c.password), std::string::npos) << r.message;
      for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find(c.password), std::string::npos) << name;
    }
    koru_common::log::set_level(koru_common::log::Level::Info);
    server_.reset();
  }
}

TEST_F(Hysteria2Driver_, SpawnRefusalsBeforeAnyPacket) {
  start();
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a port set that does not parse", [](ClientConfig& c) { c.ports = "443,,444"; },
       "config: invalid hop ports '443,,444'"},
      {"a fingerprint of 63 digits", [](ClientConfig& c) { c.fingerprint = std::string(63, 'a'); },
       "config: pin-sha256/fingerprint must be a SHA-256 hex digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      auto cfg = config();
      c.change(*cfg);
      auto op = spawn(cfg, options());
      auto client = co_await std::move(op);
      CO_CHECK(!client);
      EXPECT_EQ(client.error().display(), c.error);
      EXPECT_EQ(live_drivers(), 0u);
    });
    EXPECT_TRUE(finished);
  }
}

TEST_F(Hysteria2Driver_, AServerThatGoesSilentOrAwayEndsTheStreamsNamingWhy) {
  struct Case {
    const char* name;
    bool close_path;  // the relay's port closes (ICMP errors) rather than dropping all
    std::string error;
  };
  const Case cases[] = {
      {"silent", false, "gave no answer for"},
      {"gone", true, "unreachable (3 ICMP port-unreachable reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    asio::io_context io;
    asio::ip::udp::socket relay(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::atomic<bool> mute{false};
    asio::co_spawn(io,
                   koru_transport::testing::lossy_relay(relay, {asio::ip::make_address("127.0.0.1"), port_}, 0,
                                                        nullptr, {}, &mute),
                   asio::detached);
    port_ = relay.local_endpoint().port();
    const bool finished = proxy_test::run_bounded(io, [&]() -> asio::awaitable<void> {
      proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
      auto op = spawn(config(), options());
      auto client = co_await std::move(op);
      CO_CHECK(client, client.error().display());
      auto stream = co_await open(**client, echo.port());
      CO_CHECK(stream, stream.error().display());
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "a"), "a");
      // Nothing of ours waits for an answer now: the stream only reads.
      if (c.close_path)
        relay.close();
      else
        mute = true;
      const auto from = std::chrono::steady_clock::now();
      std::array<std::uint8_t, 16> buf{};
      auto read = co_await (*stream)->read(buf);
      const auto took = std::chrono::steady_clock::now() - from;
      CO_CHECK(!read);
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
      EXPECT_NE(read.error().message().find("server 127.0.0.1:"), std::string::npos) << read.error().message();
      // Well before the 30 s idle timeout.
      EXPECT_LT(took, 20s);
      EXPECT_FALSE((*client)->live());
    });
    EXPECT_TRUE(finished);
    server_.reset();
  }
}

TEST_F(Hysteria2Driver_, ASetUpToAPortNobodyListensOnFailsAsUnreachable) {
  // A port that was just free: the host answers with ICMP port unreachable.
  port_ = [] {
    asio::io_context io;
    asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }();
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    const auto from = std::chrono::steady_clock::now();
    auto op = spawn(config(), options());
    auto client = co_await std::move(op);
    CO_CHECK(!client);
    EXPECT_NE(client.error().display().find("unreachable"), std::string::npos) << client.error().display();
    // Before the dial's own deadline, not at the set-up's 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - from, 5s);
  });
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Driver_, RejectedCertificateEndsSetUpWithTheVerificationFailure) {
  start();
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto op = spawn(config(), options(false));
    auto client = co_await std::move(op);
    CO_CHECK(!client);
    EXPECT_EQ(client.error().kind(), Hysteria2Error::Kind::Tls) << client.error().display();
    EXPECT_NE(client.error().display().find("certificate"), std::string::npos) << client.error().display();
    EXPECT_EQ(client.error().display().find(kPassword), std::string::npos);
  });
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Driver_, SetUpsAndDropsLeaveNoDriverOrSocketBehind) {
  start();
  const std::size_t fds_before = open_fds();
  const bool finished = proxy_test::run_bounded(
      [&]() -> asio::awaitable<void> {
        auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
        proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
        for (int i = 0; i < 100; ++i) {
          auto op = spawn(config(), options());
          auto client = co_await std::move(op);
          CO_CHECK(client, client.error().display());
          if (i % 10 == 0) {
            // Some with a stream still open when the client goes.
            auto s = co_await open(**client, echo.port());
            CO_CHECK(s, s.error().display());
            client->reset();
            std::array<std::uint8_t, 16> buf{};
            auto r = co_await (*s)->read(buf);
            EXPECT_FALSE(r && *r > 0);
          }
        }
        // The dropped drivers unwind on their strands.
        for (int i = 0; i < 10000 && live_drivers() != 0; ++i) co_await asio::post(io, asio::use_awaitable);
      },
      60s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(live_drivers(), 0u);
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace

namespace {

using koru_proxy::hysteria2::ClientPtr;
using koru_proxy::hysteria2::ClientResult;
using koru_proxy::hysteria2::Hysteria2ClientPool;
using koru_proxy::hysteria2::live_drivers;

// The pool's slots against the same server, its answer held back a little
// so that the dials meet a set-up on its way.
class Hysteria2Pool : public Hysteria2Driver_ {
 protected:
  std::shared_ptr<Hysteria2ClientPool> pool(std::size_t slots) {
    auto p = std::make_shared<Hysteria2ClientPool>(config(), slots, nullptr);
    p->driver_options().extra_roots.push_back(pki_.der("root.pem"));
    return p;
  }
};

TEST_F(Hysteria2Pool, DialsMeetingOneSetUpShareItsConnection) {
  start({"-auth-delay", "300ms"});
  // One slot, and two: the second dial starts at the other slot and waits
  // for the first one's set-up instead of starting its own.
  for (const std::size_t slots : {1u, 2u}) {
    SCOPED_TRACE(slots);
    auto p = pool(slots);
    const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      std::optional<ClientResult> a, b;
      auto first = [&]() -> asio::awaitable<void> {
        auto op = p->get();
        a = co_await std::move(op);
      };
      asio::co_spawn(ex, first(), asio::detached);
      auto op = p->get();
      b = co_await std::move(op);
      while (!a) co_await asio::post(ex, asio::use_awaitable);
      CO_CHECK(*a && *b,
               (*a ? std::string() : a->error().display()) + (*b ? std::string() : b->error().display()));
      EXPECT_EQ(**a, **b);
      EXPECT_EQ(live_drivers(), 1u);
      // A live connection is reused.
      auto again = p->get();
      auto c = co_await std::move(again);
      CO_CHECK(c);
      EXPECT_EQ(*c, **a);
      p->reset();
      for (int i = 0; i < 10000 && live_drivers() != 0; ++i) co_await asio::post(ex, asio::use_awaitable);
    });
    EXPECT_TRUE(finished);
  }
}

TEST_F(Hysteria2Pool, AResetEndsTheSetUpAndTheDialConnectsAgain) {
  start({"-auth-delay", "500ms"});
  auto p = pool(1);
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<ClientResult> got;
    auto dial = [&]() -> asio::awaitable<void> {
      auto op = p->get();
      got = co_await std::move(op);
    };
    asio::co_spawn(ex, dial(), asio::detached);
    // The set-up is under way (its driver exists), then the reset.
    while (live_drivers() == 0) co_await asio::post(ex, asio::use_awaitable);
    p->reset();
    while (!got) co_await asio::post(ex, asio::use_awaitable);
    CO_CHECK(*got, got->error().display());
    EXPECT_TRUE((**got)->live());
    EXPECT_EQ(p->generation(), 1u);
    // The first set-up's driver went with the reset.
    for (int i = 0; i < 10000 && live_drivers() != 1; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(live_drivers(), 1u);
    p->reset();
  });
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Pool, AConnectionThatCanTakeNoNewStreamLeavesItsSlotToAFreshOne) {
  // The server answers the streams to this address and never reads them:
  // what they send stays unread and spends the connection's send credit.
  const std::string sink = "127.0.0.1:9";
  start({"-tcp-sink", sink});
  auto p = pool(1);
  const bool finished = proxy_test::run_bounded(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto& io = static_cast<asio::io_context&>(ex.context());
        proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
        auto first = p->get();
        auto a = co_await std::move(first);
        CO_CHECK(a, a.error().display());
        EXPECT_TRUE((*a)->takes_streams());
        // Streams opened while there is credit, then 1 MiB on each: more
        // than the server lets the connection send unread.
        std::vector<std::unique_ptr<TcpStream>> stuck;
        for (int i = 0; i < 32; ++i) {
          auto request = encode_tcp_request(sink);
          auto [tx, rx] = OneShot<koru_common::Result<std::unique_ptr<TcpStream>, Hysteria2Error>>::make();
          auto send =
              (*a)->sender().send(DriverCommand{OpenStream{std::move(*request), false, std::move(tx)}});
          CO_CHECK(co_await std::move(send));
          auto got = co_await rx.receive();
          CO_CHECK(got && *got);
          auto opened = co_await (**got)->wait_open(std::chrono::steady_clock::now() + 10s);
          CO_CHECK(opened, opened.error().display());
          stuck.push_back(std::move(**got));
        }
        const std::string mib(1 << 20, 'u');
        for (auto& s : stuck) {
          auto wrote = co_await koru_common::write_all(*s, proxy_test::bytes(mib));
          CO_CHECK(wrote);
        }
        while ((*a)->takes_streams()) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_FALSE(p->live_client());
        // The next dial gets a fresh connection; the first lives on for its
        // streams.
        auto second = p->get();
        auto b = co_await std::move(second);
        CO_CHECK(b, b.error().display());
        EXPECT_NE(*b, *a);
        EXPECT_TRUE((*b)->takes_streams());
        EXPECT_TRUE((*a)->live());
        EXPECT_EQ(live_drivers(), 2u);
        const bool echoed = co_await echoes_on_a_new_stream(**b, echo.port());
        if (!echoed) co_return;
        auto again = p->get();
        auto c = co_await std::move(again);
        CO_CHECK(c);
        EXPECT_EQ(*c, *b);
        // Its streams gone, the first connection is let go by the next dial.
        stuck.clear();
        while (!(*a)->carries_nothing()) co_await asio::post(ex, asio::use_awaitable);
        auto last = p->get();
        auto d = co_await std::move(last);
        CO_CHECK(d);
        EXPECT_EQ(*d, *b);
        EXPECT_EQ(a->use_count(), 1);
        a->reset();
        while (live_drivers() != 1) co_await asio::post(ex, asio::use_awaitable);
        p->reset();
      },
      60s);
  EXPECT_TRUE(finished);
}

TEST_F(Hysteria2Pool, AConnectionAtThePeersStreamLimitLeavesItsSlotToAFreshOne) {
  // Two streams at once, the authentication stream's place among them
  // until it is done.
  start({"-max-streams", "2"});
  auto p = pool(1);
  const bool finished = proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(ex.context());
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    auto first = p->get();
    auto a = co_await std::move(first);
    CO_CHECK(a, a.error().display());
    std::vector<std::unique_ptr<TcpStream>> held;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await open(**a, echo.port());
      CO_CHECK(s, s.error().display());
      held.push_back(std::move(*s));
    }
    while ((*a)->takes_streams()) co_await asio::post(ex, asio::use_awaitable);
    auto second = p->get();
    auto b = co_await std::move(second);
    CO_CHECK(b, b.error().display());
    EXPECT_NE(*b, *a);
    const bool echoed = co_await echoes_on_a_new_stream(**b, echo.port());
    if (!echoed) co_return;
    // The first connection's streams still work.
    EXPECT_EQ(co_await proxy_test::echo_round(*held[0], "held"), "held");
    p->reset();
  });
  EXPECT_TRUE(finished);
}

}  // namespace

namespace {

TEST_F(Hysteria2Pool, AHundredSetUpsAndResetsLeaveNoTaskOrSocketBehind) {
  start();
  auto p = pool(2);
  const std::size_t fds_before = open_fds();
  const bool finished = proxy_test::run_bounded(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 100; ++i) {
          auto op = p->get();
          auto client = co_await std::move(op);
          CO_CHECK(client, client.error().display());
          client->reset();
          p->reset();
        }
        for (int i = 0; i < 10000 && live_drivers() != 0; ++i) co_await asio::post(ex, asio::use_awaitable);
      },
      60s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(live_drivers(), 0u);
  EXPECT_EQ(p->generation(), 100u);
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace
