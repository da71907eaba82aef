// The SOCKS5 outbound: its handshake against tables of server replies, the
// UDP association against a scripted server and relay, and dante-server on
// loopback (CONNECT, username/password, UDP ASSOCIATE).

#include <pwd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <koru_proxy/dialer_proxy.hpp>
#include "direct/adapter.hpp"
#include <koru_proxy/socks5/adapter.hpp>

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::Metadata;
using koru_common::SocketAddr;
using koru_proxy::Socks5Adapter;
using proxy_test::run_bounded;
using Bytes = std::vector<std::uint8_t>;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using proxy_test::to;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

struct Outcome {
  std::string result;  // "ok:<what the client reads next>" or the error text
  Bytes sent;          // everything the client wrote
};

// One CONNECT handshake over an in-memory pipe against a server that writes
// `reply` at once and records what the client sends until the client goes.
Outcome handshake(Socks5Adapter& socks, const Bytes& reply, const Metadata& metadata) {
  Outcome out{"hung", {}};
  run_bounded([&]() -> asio::awaitable<void> {
    auto [ours, theirs] = koru_common::duplex_pipe(co_await asio::this_coro::executor, 1 << 16);
    auto server = [](koru_common::ProxyStreamPtr peer, Bytes answer, Bytes* seen) -> asio::awaitable<void> {
      (void)co_await koru_common::write_all(*peer, answer);
      co_await peer->shutdown();
      std::array<std::uint8_t, 512> b{};
      for (;;) {
        auto n = co_await peer->read(b);
        if (!n || *n == 0) break;
        seen->insert(seen->end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, server(std::move(theirs), reply, &out.sent), asio::detached);
    auto r = co_await socks.connect_over(std::move(ours), metadata);
    if (!r) {
      out.result = r.error().message();
    } else {
      out.result = "ok:" + co_await proxy_test::read_to_end(**r);
    }
    // Let the server see the end of the client and finish its record.
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await settle.async_wait(asio::use_awaitable);
  });
  return out;
}

const Bytes kOkV4 = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38};

TEST(Socks5Adapter, Identity) {
  Socks5Adapter socks("s5", "127.0.0.1", 1080, std::nullopt, false, false, nullptr);
  EXPECT_EQ(socks.name(), "s5");
  EXPECT_EQ(socks.adapter_type(), koru_common::AdapterType::Socks5);
  EXPECT_EQ(socks.detail_text(), "127.0.0.1:1080");
  EXPECT_FALSE(socks.support_udp());
  EXPECT_TRUE(socks.udp_fail_closed(true));
  socks.set_udp(true);
  EXPECT_TRUE(socks.support_udp());
  Socks5Adapter no_udp("s5", "127.0.0.1", 1080, std::nullopt, false, false, nullptr);
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await no_udp.dial_udp(to("", kV4, 53, koru_common::NetworkType::Udp));
    EXPECT_EQ(r ? std::string("ok") : r.error().message(),
              "Not supported: socks5: UDP ASSOCIATE not enabled (set `udp: true`)");
  }));
}

TEST(Socks5Adapter, HandshakeReplies) {
  const std::optional<Socks5Adapter::Credentials> creds = Socks5Adapter::Credentials{"user", "pw"};
  const Bytes greet = {0x05, 0x01, 0x00};
  const Bytes greet_auth = {0x05, 0x02, 0x00, 0x02};
  const Bytes auth = cat({{0x01, 4}, text("user"), {2}, text("pw")});
  const Bytes req_host = cat({{0x05, 0x01, 0x00, 0x03, 11}, text("example.com"), {0x01, 0xbb}});
  struct Case {
    const char* what;
    std::optional<Socks5Adapter::Credentials> credentials;
    Bytes reply;
    Metadata metadata;
    std::string expect;
    std::optional<Bytes> sent;
  };
  const Metadata host = to("example.com", std::nullopt, 443);
  const std::vector<Case> cases = {
      {"no authentication", std::nullopt, cat({{0x05, 0x00}, kOkV4}), host, "ok:", cat({greet, req_host})},
      {"both methods offered, none chosen", creds, cat({{0x05, 0x00}, kOkV4}), host, "ok:", cat({greet_auth, req_host})},
      {"username and password", creds, cat({{0x05, 0x02, 0x01, 0x00}, kOkV4}), host, "ok:",
       cat({greet_auth, auth, req_host})},
      {"auth reply version byte ignored", creds, cat({{0x05, 0x02, 0x02, 0x00}, kOkV4}), host, "ok:", std::nullopt},
      {"auth refused", creds, {0x05, 0x02, 0x01, 0x01}, host, "proxy authentication failed", std::nullopt},
      {"method not offered (GSSAPI)", std::nullopt, {0x05, 0x01}, host,
       "Proxy error: socks5: server selected method 0x01, which was not offered", greet},
      {"method not offered (private)", creds, {0x05, 0x80}, host,
       "Proxy error: socks5: server selected method 0x80, which was not offered", greet_auth},
      {"password chosen without credentials", std::nullopt, {0x05, 0x02}, host,
       "Proxy error: socks5: server selected username/password authentication, but no credentials are configured",
       greet},
      {"no acceptable method", std::nullopt, {0x05, 0xff}, host, "SOCKS5: no acceptable authentication method",
       std::nullopt},
      {"wrong version", std::nullopt, {0x04, 0x00}, host, "Proxy error: socks5: unexpected version byte 0x04",
       std::nullopt},
      {"closed at once", std::nullopt, {}, host, "IO error: early eof", std::nullopt},
      {"reply code", std::nullopt, {0x05, 0x00, 0x05, 0x05, 0x00, 0x01}, host,
       "SOCKS5 connect failed with reply code 0x05", std::nullopt},
      {"unknown bound type", std::nullopt, {0x05, 0x00, 0x05, 0x00, 0x00, 0x07}, host,
       "Proxy error: socks5: unknown atyp 0x07 in response", std::nullopt},
      {"truncated bound address", std::nullopt, {0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 1, 2}, host,
       "IO error: early eof", std::nullopt},
      {"domain bound address, payload follows", std::nullopt,
       cat({{0x05, 0x00, 0x05, 0x00, 0x00, 0x03, 4}, text("abcd"), {0x00, 0x50}, text("payload")}), host,
       "ok:payload", std::nullopt},
      {"IPv6 bound address", std::nullopt, cat({{0x05, 0x00, 0x05, 0x00, 0x00, 0x04}, Bytes(18, 0)}), host, "ok:",
       std::nullopt},
      {"IP literal host goes as a name", std::nullopt, cat({{0x05, 0x00}, kOkV4}), to("10.0.0.1", std::nullopt, 80),
       "ok:", cat({greet, {0x05, 0x01, 0x00, 0x03, 8}, text("10.0.0.1"), {0x00, 0x50}})},
      {"IPv4 address", std::nullopt, cat({{0x05, 0x00}, kOkV4}), to("", asio::ip::make_address("10.0.0.1"), 80),
       "ok:", cat({greet, {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50}})},
      {"IPv6 address", std::nullopt, cat({{0x05, 0x00}, kOkV4}), to("", asio::ip::make_address("2001:db8::1"), 80),
       "ok:",
       cat({greet, {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50}})},
      {"no destination", std::nullopt, {0x05, 0x00}, to("", std::nullopt, 80),
       "Proxy error: socks5: no destination address in metadata", greet},
      {"255-byte host is sent", std::nullopt, cat({{0x05, 0x00}, kOkV4}), to(std::string(255, 'a'), std::nullopt, 1),
       "ok:", std::nullopt},
      {"256-byte host fails before anything is sent", std::nullopt, {0x05, 0x00},
       to(std::string(256, 'a'), std::nullopt, 1),
       "Proxy error: socks5: hostname too long (256 bytes, max 255 per protocol)", Bytes{}},
      {"256-byte user name", Socks5Adapter::Credentials{std::string(256, 'u'), "p"}, {0x05, 0x00}, host,
       "Proxy error: socks5: username too long (256 bytes, max 255 per RFC 1929)", Bytes{}},
      {"256-byte password", Socks5Adapter::Credentials{"u", std::string(256, 'p')}, {0x05, 0x00}, host,
       "Proxy error: socks5: password too long (256 bytes, max 255 per RFC 1929)", Bytes{}},
  };
  for (const Case& c : cases) {
    Socks5Adapter socks("s5", "127.0.0.1", 1080, c.credentials, false, false, nullptr);
    const Outcome got = handshake(socks, c.reply, c.metadata);
    EXPECT_EQ(got.result, c.expect) << c.what;
    if (c.sent) {
      EXPECT_EQ(hex(got.sent), hex(*c.sent)) << c.what;
    }
  }
}

// A SOCKS5 server for one UDP association: answers the greeting with "no
// authentication", the associate request with `reply`, then keeps the control
// connection until `close_control` is set (checked every millisecond).
struct AssociateServer {
  AssociateServer(asio::io_context& io, Bytes reply)
      : server(io, [this, reply](koru_common::ProxyStreamPtr control) -> asio::awaitable<void> {
          std::array<std::uint8_t, 3> greeting{};
          std::array<std::uint8_t, 10> request{};
          if (!co_await koru_common::read_exact(*control, greeting)) co_return;
          Bytes choice(2, 0x00);
          choice[0] = 0x05;
          (void)co_await koru_common::write_all(*control, choice);
          if (!co_await koru_common::read_exact(*control, request)) co_return;
          {
            std::lock_guard lock(mu);
            associate_bytes.assign(request.begin(), request.end());
          }
          (void)co_await koru_common::write_all(*control, reply);
          asio::steady_timer tick(co_await asio::this_coro::executor);
          while (!close_control) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
          }
        }) {}
  std::atomic<bool> close_control{false};  // set from the test's thread
  // The ASSOCIATE request as the server read it (on the server's thread).
  Bytes associate() {
    std::lock_guard lock(mu);
    return associate_bytes;
  }
  std::mutex mu;
  Bytes associate_bytes;
  proxy_test::ScriptedServer server;
};

Bytes v4_reply(std::uint8_t code, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return {0x05, code, 0x00, 0x01, ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port)};
}

TEST(Socks5Adapter, AssociateReplies) {
  struct Case {
    const char* what;
    Bytes reply;
    std::string expect;
  };
  const Case cases[] = {
      {"port 0", v4_reply(0, {0, 0, 0, 0}, 0),
       "Proxy error: socks5: server advertised unusable relay Server { port: 0, v6: false }"},
      {"refused", v4_reply(1, {0, 0, 0, 0}, 0), "SOCKS5 connect failed with reply code 0x01"},
      {"empty domain", {0x05, 0x00, 0x00, 0x03, 0x00}, "Proxy error: socks5: empty domain in UDP associate reply"},
      {"non-UTF-8 domain", {0x05, 0x00, 0x00, 0x03, 0x02, 0xff, 0xfe, 0x00, 0x35},
       "Proxy error: socks5: non-utf8 bound domain"},
      {"unknown type", {0x05, 0x00, 0x00, 0x09}, "Proxy error: socks5: unknown atyp 0x09 in response"},
      {"closed mid-reply", {0x05, 0x00, 0x00, 0x01, 127}, "IO error: early eof"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    AssociateServer server(io, c.reply);
    server.close_control = true;
    std::thread runner([&] { io.run_for(std::chrono::seconds(10)); });
    std::string got = "hung";
    run_bounded([&]() -> asio::awaitable<void> {
      Socks5Adapter socks("s5", "127.0.0.1", server.server.port(), std::nullopt, false, false, nullptr);
      socks.set_udp(true);
      auto r = co_await socks.dial_udp(to("", kV4, 53, koru_common::NetworkType::Udp));
      got = r ? std::string("ok") : r.error().message();
    });
    io.stop();
    runner.join();
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

// The association end to end against a scripted relay: datagram headers both
// ways, the relay given as 0.0.0.0 (the server's own host), malformed
// datagrams skipped, and sends that fail once the server closed the control
// connection.
TEST(Socks5Adapter, AssociationOverAScriptedRelay) {
  asio::io_context io;
  asio::ip::udp::socket relay(io, {kV4, 0});
  const std::uint16_t relay_port = relay.local_endpoint().port();
  AssociateServer server(io, v4_reply(0, {0, 0, 0, 0}, relay_port));
  const Bytes expect_query = cat({{0, 0, 0, 0x03, 8}, text("dns.test"), {0, 53}, text("query")});
  const std::vector<Bytes> replies = {Bytes{0, 0, 1, 1, 1, 2, 3, 4, 0, 1, 'x'}, Bytes{0, 0},
                                      Bytes{0, 0, 0, 3, 1, 'a', 0, 1}, Bytes{0, 0, 0, 1, 1, 2, 3, 4},
                                      cat({{0, 0, 0, 1, 192, 0, 2, 7, 0x12, 0x34}, text("answer")})};
  std::thread runner([&] { io.run_for(std::chrono::seconds(15)); });
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    Socks5Adapter socks("s5", "127.0.0.1", server.server.port(), std::nullopt, false, false, nullptr);
    socks.set_udp(true);
    // A flow to a name: every datagram carries the name, whatever the target.
    auto conn = co_await socks.dial_udp(to("dns.test", std::nullopt, 53, koru_common::NetworkType::Udp));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    EXPECT_EQ(hex(server.associate()), "05030001000000000000");
    auto sent = co_await (*conn)->send_to(proxy_test::bytes("query"), SocketAddr{kV4, 9});
    EXPECT_EQ(sent.value_or(0), 5u);
    std::array<std::uint8_t, 1500> buf{};
    asio::ip::udp::endpoint client;
    const std::size_t n = relay.receive_from(asio::buffer(buf), client);
    EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))), hex(expect_query));
    // A fragment, a short datagram and an unsupported type are skipped; the
    // next good one comes through with its header's address as the source.
    for (const Bytes& d : replies) relay.send_to(asio::buffer(d), client);
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), "answer");
    EXPECT_EQ(got->from, (SocketAddr{asio::ip::make_address("192.0.2.7"), 0x1234}));

    // The server ends the association: sends fail from then on.
    server.close_control = true;
    bool failed = false;
    std::string why;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !failed; ++i) {
      auto r = co_await (*conn)->send_to(proxy_test::bytes("late"), SocketAddr{kV4, 9});
      failed = !r;
      if (!r) why = r.error().message();
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(why, "Proxy error: socks5 udp: the server closed the control connection; the association is over");
  }));
  io.stop();
  runner.join();
}

// dante-server on loopback.
class DantePeer : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "koru-socks-test";
  static constexpr const char* kPassword = "koru-test-pass";

  void start(bool with_auth) {
    auto danted = proxy_test::find_program("danted");
    KORU_REQUIRE_PEER(danted, "danted (dante-server) is not installed (scripts/setup installs it)");
    port_ = proxy_test::free_port();
    const auto conf = dir_.write("danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: 127.0.0.1
socksmethod: {}
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }}
socks pass {{ from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }}
)",
                                                            port_, with_auth ? "username" : "none"));
    peer_ = proxy_test::Peer::start({*danted, "-f", conf.string(), "-N", "1"}, dir_.path() / "danted.log");
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(proxy_test::accepting(port_));
  }

  // Runs `body` with echo servers on their own thread.
  void with_echoes(std::function<asio::awaitable<void>(std::uint16_t tcp, std::uint16_t udp)> body) {
    asio::io_context io;
    proxy_test::TcpEcho tcp(io, kV4);
    proxy_test::UdpEcho udp(io, kV4, "echo:");
    std::thread runner([&] { io.run_for(std::chrono::seconds(15)); });
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await body(tcp.port(), udp.port()); }));
    io.stop();
    runner.join();
  }

  proxy_test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<proxy_test::Peer> peer_;
};

TEST_F(DantePeer, ConnectAndUdpAssociate) {
  start(false);
  if (IsSkipped()) return;
  Socks5Adapter socks("dante", "127.0.0.1", port_, std::nullopt, false, false, nullptr);
  socks.set_udp(true);
  with_echoes([&](std::uint16_t tcp, std::uint16_t udp) -> asio::awaitable<void> {
    auto stream = co_await socks.dial_tcp(to("127.0.0.1", std::nullopt, tcp));
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
    if (stream) {
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over dante"), "over dante");
    }

    auto conn = co_await socks.dial_udp(to("", kV4, udp, koru_common::NetworkType::Udp));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    auto sent = co_await (*conn)->send_to(proxy_test::bytes("datagram"), SocketAddr{kV4, udp});
    EXPECT_EQ(sent.value_or(0), 8u);
    std::array<std::uint8_t, 1500> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    if (!got) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), "echo:datagram");
    EXPECT_EQ(got->from, (SocketAddr{kV4, udp}));
    EXPECT_TRUE((*conn)->close());
  });
}

TEST_F(DantePeer, UsernameAndPassword) {
  KORU_REQUIRE_PEER(::getpwnam(kUser) != nullptr,
                    "the system user " << kUser << " that dante checks passwords against is missing "
                                       << "(scripts/setup creates it when run as root)");
  start(true);
  if (IsSkipped()) return;
  struct Case {
    const char* what;
    std::optional<Socks5Adapter::Credentials> credentials;
    std::string expect;
  };
  const Case cases[] = {
      {"right password", Socks5Adapter::Credentials{kUser, kPassword}, "with auth"},
      {"wrong password", Socks5Adapter::Credentials{kUser, "wrong"}, "proxy authentication failed"},
      {"no credentials", std::nullopt, "SOCKS5: no acceptable authentication method"},
  };
  for (const Case& c : cases) {
    Socks5Adapter socks("dante", "127.0.0.1", port_, c.credentials, false, false, nullptr);
    with_echoes([&](std::uint16_t tcp, std::uint16_t) -> asio::awaitable<void> {
      auto stream = co_await socks.dial_tcp(to("127.0.0.1", std::nullopt, tcp));
      std::string got;
      if (stream) {
        got = co_await proxy_test::echo_round(**stream, "with auth");
      } else {
        got = stream.error().message();
      }
      EXPECT_EQ(got, c.expect) << c.what;
    });
  }
}

}  // namespace

namespace {

// The association's datagrams on a chained carrier: the entry's dialer is a
// dialer-proxy whose front is DIRECT, so the relay is reached through the
// front's packet connection.
TEST_F(DantePeer, UdpOverAChainedCarrier) {
  start(false);
  if (IsSkipped()) return;
  auto registry = std::make_shared<koru_common::ProxyRegistry>();
  registry->insert("front", std::make_shared<koru_proxy::DirectAdapter>(koru_common::AdapterType::Direct, nullptr));
  Socks5Adapter socks("dante", "127.0.0.1", port_, std::nullopt, false, false,
                      std::make_shared<koru_proxy::DialerProxyDialer>("front", registry));
  socks.set_udp(true);
  EXPECT_TRUE(socks.support_udp());
  with_echoes([&](std::uint16_t, std::uint16_t udp) -> asio::awaitable<void> {
    auto conn = co_await socks.dial_udp(to("", kV4, udp, koru_common::NetworkType::Udp));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    auto sent = co_await (*conn)->send_to(proxy_test::bytes("chained"), SocketAddr{kV4, udp});
    EXPECT_EQ(sent.value_or(0), 7u);
    std::array<std::uint8_t, 1500> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), "echo:chained");
    }
  });
}

// stunnel4 in front of dante for the `tls` option.
TEST_F(DantePeer, OverTlsWithStunnelInFront) {
  start(false);
  if (IsSkipped()) return;
  auto stunnel = proxy_test::find_stunnel();
  KORU_REQUIRE_PEER(stunnel, "stunnel4 is not installed (scripts/setup installs it)");
  auto pem = proxy_test::self_signed_pem(dir_);
  KORU_REQUIRE_PEER(pem, "the openssl tool is needed to make the test certificate");
  std::uint16_t tls_port = 0;
  auto front = proxy_test::start_stunnel(*stunnel, dir_, *pem, port_, tls_port);
  ASSERT_TRUE(front);
  Socks5Adapter socks("tls", "127.0.0.1", tls_port, std::nullopt, true, true, nullptr);
  EXPECT_EQ(socks.tls_server_name().value_or(""), "127.0.0.1");
  with_echoes([&](std::uint16_t tcp, std::uint16_t) -> asio::awaitable<void> {
    auto stream = co_await socks.dial_tcp(to("127.0.0.1", std::nullopt, tcp));
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
    if (stream) {
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over tls"), "over tls");
    }
  });
}

}  // namespace
