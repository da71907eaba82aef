// The Shadowsocks outbound over its built-in WebSocket and KCP plugins,
// ss-server (shadowsocks-libev) at the far end of each: behind Debian's
// kcptun-server, behind ss-v2ray-plugin in server mode (plain and TLS, with
// mux.cool), behind a python3-websockets TLS bridge for gost-plugin and
// unmuxed v2ray-plugin, and behind a BoringSSL server holding ECH keys in front of
// that bridge for ech-tls-tunnel; UDP over one kcptun stream into a server
// made of the protocol's primitives. Also what each plugin refuses.

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shadowsocks/protocol.hpp"
#include "shadowsocks/adapter.hpp"

#include "support/ech_front.hpp"
#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
using koru_common::Metadata;
using koru_proxy::ShadowsocksPlugin;
using koru_transport::testing::EchFront;
using koru_transport::testing::EchKeys;
using proxy_test::run_bounded;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
constexpr std::string_view kPassword = "plugin-pass";
constexpr std::string_view kMethod = "aes-256-gcm";

using proxy_test::to;

std::shared_ptr<koru_proxy::ShadowsocksAdapter> adapter_for(const ShadowsocksPlugin& plugin,
                                                            std::uint16_t port, bool udp = false) {
  return std::make_shared<koru_proxy::ShadowsocksAdapter>(
      "node", "127.0.0.1", port, *ss::ServerConfig::create(std::string(kMethod), std::string(kPassword)),
      plugin, udp, nullptr);
}

// ss-server on a free port, with its log in `dir`.
struct SsServer {
  std::uint16_t port = proxy_test::free_port();
  std::unique_ptr<proxy_test::Peer> peer;
  explicit SsServer(const proxy_test::TempDir& dir) {
    if (auto program = proxy_test::find_program("ss-server")) {
      peer = proxy_test::Peer::start({*program, "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                      std::string(kPassword), "-m", std::string(kMethod)},
                                     dir.path() / "ss.log");
    }
  }
};

struct Echoed {
  std::string small = "hung", big;
  bool done = false;
};

// A short text and 200 kB through a fresh dial_tcp to a local echo, on `io`
// (kcptun's pooled sessions live on the context they were made on), for at
// most 20 s.
asio::awaitable<void> echo_task(asio::io_context& io, std::shared_ptr<koru_common::OutboundAdapter> adapter,
                                std::shared_ptr<Echoed> out) {
  {
    proxy_test::TcpEcho echo(io, kV4);
    auto stream = co_await adapter->dial_tcp(to("", kV4, echo.port()));
    if (!stream) {
      out->small = stream.error().message();
      out->done = true;
      co_return;
    }
    out->small = co_await proxy_test::echo_round(**stream, "through the plugin");
    out->big = co_await proxy_test::echo_round(**stream, std::string(200000, 'q'));
  }
  out->done = true;
}

Echoed echo_through(asio::io_context& io, std::shared_ptr<koru_common::OutboundAdapter> adapter) {
  auto out = std::make_shared<Echoed>();
  asio::co_spawn(io, echo_task(io, std::move(adapter), out), asio::detached);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!out->done && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(out->done) << "no echo in time";
  return *out;
}

Echoed echo_through(std::shared_ptr<koru_common::OutboundAdapter> adapter) {
  asio::io_context io;
  return echo_through(io, std::move(adapter));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShadowsocksPlugins, OptionTextsAndRefusals) {
  struct Bad {
    const char* name;
    const char* opts;
    const char* error;
  };
  const Bad bad[] = {
      {"kcptun", "crypt=sm4", "kcptun: crypt=sm4 is not supported by this build"},
      {"v2ray-plugin", "mode=quic", "v2ray-plugin: unsupported mode 'quic' (only 'websocket' is supported)"},
      {"gost-plugin", "mode=grpc", "gost-plugin: unsupported mode 'grpc' (only 'websocket' is supported)"},
      {"gost-plugin", "tls;certificate=-----BEGIN CERTIFICATE-----;private-key=k.pem",
       "gost-plugin: certificate and private-key must both be inline PEM or both be files"},
      {"ech-tls-tunnel", "mode=client;sni=a;path=/", "ech-tls-tunnel: missing 'ech_config' opt"},
  };
  for (const auto& c : bad) {
    auto p = ShadowsocksPlugin::parse(c.name, c.opts, "127.0.0.1", 1);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error);
  }
  auto escape = ShadowsocksPlugin::parse("gost-plugin", "tls;certificate=../../c.crt;private-key=../../c.key",
                                         "127.0.0.1", 1);
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().starts_with("gost-plugin: ")) << escape.error();

  // Each kind: its label, UDP support with udp on, the relay-stream and UDP
  // answers, and the fail-closed answer.
  struct Good {
    const char* name;
    const char* opts;
    bool udp;
    std::string over, udp_error;
  };
  const std::string relay =
      "Not supported: ss: gost-plugin transport does not yet support terminating on a "
      "relay-supplied stream";
  const EchKeys ech;
  const std::string ech_opts = "mode=client;sni=a.example;path=/;ech_config=" + ech.base64();
  const Good good[] = {
      {"v2ray-plugin", "path=/x", false, "dialed", "Not supported: v2ray-plugin does not support UDP relay"},
      {"gost-plugin", "path=/x", false, relay, "Not supported: gost-plugin does not support UDP relay"},
      {"ech-tls-tunnel", ech_opts.c_str(), false, "dialed",
       "Not supported: ech-tls-tunnel does not support UDP relay"},
      {"kcptun", "key=k", true,
       "Not supported: ss: kcptun is a UDP transport; it cannot terminate on a relay-supplied stream",
       "Not supported: ss kcptun: cannot carry domain UDP target dns.example"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.name);
    auto p = ShadowsocksPlugin::parse(c.name, c.opts, "127.0.0.1", 1);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->label(), c.name);
    auto adapter = adapter_for(*p, 1, true);
    EXPECT_EQ(adapter->support_udp(), c.udp);
    EXPECT_EQ(adapter->udp_fail_closed(false), c.udp);
    std::string over, udp;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
      // The far end shuts at once: a plugin that wraps the stream fails in
      // its handshake, after having dialed.
      co_await b->shutdown();
      auto o = co_await adapter->connect_over(std::move(a), to("example.com", std::nullopt, 443));
      over = o ? "ok" : o.error().message();
      auto u = co_await adapter->dial_udp(to("dns.example", std::nullopt, 53, koru_common::NetworkType::Udp));
      udp = u ? "ok" : u.error().message();
    }));
    if (c.over == "dialed") {
      EXPECT_NE(over, "ok");
      EXPECT_FALSE(over.starts_with("Not supported")) << over;
    } else {
      EXPECT_EQ(over, c.over);
    }
    EXPECT_EQ(udp, c.udp_error);
  }
}

// kcptun-server in front of ss-server: Shadowsocks inside smux streams of a
// pooled KCP session (aes, FEC 10/3, Snappy framing: both ends' defaults);
// the adapter's reset empties the pool and the next dial builds afresh.
TEST(SsServerKcptun, TcpThroughKcptunServer) {
  auto kcptun = proxy_test::find_program("kcptun-server");
  KORU_REQUIRE_PEER(kcptun && proxy_test::find_program("ss-server"), "kcptun-server and ss-server are needed");
  proxy_test::TempDir dir;
  SsServer ss(dir);
  ASSERT_TRUE(proxy_test::accepting(ss.port));
  std::uint16_t port = 0;
  auto peer = proxy_test::start_kcptun_server(*kcptun, dir, ss.port, {"--key", "kcp-key", "--quiet"}, port);
  ASSERT_TRUE(peer) << "kcptun-server did not serve a UDP port";
  auto plugin = ShadowsocksPlugin::parse("kcptun", "key=kcp-key", "127.0.0.1", port);
  ASSERT_TRUE(plugin) << plugin.error();
  asio::io_context io;
  auto adapter = adapter_for(*plugin, port);
  for (int round = 0; round < 2; ++round) {
    const Echoed got = echo_through(io, adapter);
    EXPECT_EQ(got.small, "through the plugin") << read_file(dir.path() / fmt::format("kcptun-{}.log", port));
    EXPECT_TRUE(got.big == std::string(200000, 'q')) << got.big.size();
    EXPECT_EQ(plugin->kcptun->pool_size(), 1u);
    adapter->reset();
    EXPECT_EQ(plugin->kcptun->pool_size(), 0u);
  }
}

// The far end of UDP over a kcptun stream: a Shadowsocks server made of the
// protocol's primitives that expects the UDP-over-TCP destination, reads one
// datagram frame and answers it with a frame from the same address whose
// payload is "echo:" and the datagram.
using Bytes = std::vector<std::uint8_t>;

asio::awaitable<std::optional<Bytes>> read_n(asio::ip::tcp::socket& s, std::size_t n) {
  Bytes b(n);
  asio::error_code ec;
  co_await asio::async_read(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return b;
}

asio::awaitable<void> uot_server_session(asio::ip::tcp::socket s, std::shared_ptr<std::string> seen) {
  const auto method = *ss::parse_method(kMethod);
  const Bytes key = ss::password_key(kPassword, ss::key_size(method));
  auto salt = co_await read_n(s, key.size());
  if (!salt) co_return;
  ss::AeadCipher reader(method, ss::session_subkey(key, *salt));
  Bytes plain;
  // The header and the first frame: 1 + 1 + 20 + 2 address bytes, then a
  // frame of 9 bytes and its payload.
  auto complete = [&] {
    return plain.size() >= 24 + 9 &&
           plain.size() >= 24 + 9 + static_cast<std::size_t>((plain[24 + 7] << 8) | plain[24 + 8]);
  };
  while (!complete()) {
    auto len = co_await read_n(s, 2 + ss::kTagSize);
    if (!len) co_return;
    std::array<std::uint8_t, 2> n{};
    if (!reader.open(*len, n.data())) co_return;
    auto chunk = co_await read_n(s, ((n[0] << 8) | n[1]) + ss::kTagSize);
    if (!chunk) co_return;
    Bytes piece(chunk->size() - ss::kTagSize);
    if (!reader.open(*chunk, piece.data())) co_return;
    plain.insert(plain.end(), piece.begin(), piece.end());
  }
  *seen =
      std::string(plain.begin() + 2, plain.begin() + 22) + fmt::format(":{}", (plain[22] << 8) | plain[23]);
  Bytes frame(plain.begin() + 24, plain.begin() + 24 + 7);
  const std::string reply = "echo:" + std::string(plain.begin() + 24 + 9, plain.end());
  frame.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(reply.size()));
  frame.insert(frame.end(), reply.begin(), reply.end());
  Bytes out(key.size(), 0x42);
  ss::AeadCipher writer(method, ss::session_subkey(key, out));
  writer.seal(Bytes{static_cast<std::uint8_t>(frame.size() >> 8), static_cast<std::uint8_t>(frame.size())},
              out);
  writer.seal(frame, out);
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  // Hold the connection until the client goes.
  std::array<std::uint8_t, 64> rest{};
  while (!ec) co_await s.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> uot_server(std::shared_ptr<asio::ip::tcp::acceptor> acc,
                                 std::shared_ptr<std::string> seen) {
  for (;;) {
    asio::error_code ec;
    auto s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), uot_server_session(std::move(s), seen), asio::detached);
  }
}

asio::awaitable<void> uot_round(std::shared_ptr<koru_common::OutboundAdapter> adapter,
                                std::shared_ptr<Echoed> out) {
  const koru_common::SocketAddr dns{asio::ip::make_address("192.0.2.53"), 53};
  auto conn = co_await adapter->dial_udp(to("", dns.ip, dns.port, koru_common::NetworkType::Udp));
  if (!conn) {
    out->small = conn.error().message();
  } else if (auto sent = co_await (*conn)->send_to(proxy_test::bytes("query"), dns); !sent) {
    out->small = sent.error().message();
  } else {
    std::array<std::uint8_t, 256> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    out->small =
        got ? std::string(reinterpret_cast<const char*>(buf.data()), got->size) : got.error().message();
    if (got) out->big = got->from.to_string();
  }
  out->done = true;
}

// UDP through kcptun: one smux stream of the pooled session carries the
// Shadowsocks request to the UDP-over-TCP destination and the datagram frames.
TEST(SsServerKcptun, UdpOverOneKcptunStream) {
  auto kcptun = proxy_test::find_program("kcptun-server");
  KORU_REQUIRE_PEER(kcptun, "kcptun-server not installed");
  proxy_test::TempDir dir;
  asio::io_context io;
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(kV4, 0));
  auto seen = std::make_shared<std::string>();
  asio::co_spawn(io, uot_server(acc, seen), asio::detached);
  std::uint16_t port = 0;
  auto peer = proxy_test::start_kcptun_server(*kcptun, dir, acc->local_endpoint().port(),
                                              {"--key", "kcp-key", "--crypt", "salsa20", "--quiet"}, port);
  ASSERT_TRUE(peer) << "kcptun-server did not serve a UDP port";
  auto plugin = ShadowsocksPlugin::parse("kcptun", "key=kcp-key;crypt=salsa20", "127.0.0.1", port);
  ASSERT_TRUE(plugin) << plugin.error();
  auto adapter = adapter_for(*plugin, port, true);
  auto out = std::make_shared<Echoed>();
  asio::co_spawn(io, uot_round(adapter, out), asio::detached);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!out->done && std::chrono::steady_clock::now() < until)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(out->done);
  EXPECT_EQ(*seen, "sp.udp-over-tcp.arpa:0");
  EXPECT_EQ(out->small, "echo:query");
  EXPECT_EQ(out->big, "192.0.2.53:53");
  acc->close();
}

// ss-v2ray-plugin in server mode in front of ss-server. This server reads
// mux.cool frames on every connection, so only the default (mux on) can
// reach it; mux off runs against the WebSocket bridge below.
TEST(SsServerV2rayPlugin, PlainAndTls) {
  auto v2ray = proxy_test::find_program("ss-v2ray-plugin");
  KORU_REQUIRE_PEER(v2ray && proxy_test::find_program("ss-server"), "ss-v2ray-plugin and ss-server are needed");
  proxy_test::TempDir dir;
  ASSERT_TRUE(proxy_test::self_signed_pem(dir));
  SsServer ss(dir);
  ASSERT_TRUE(proxy_test::accepting(ss.port));
  for (const bool tls : {false, true}) {
    const std::string opts = tls ? "path=/ss;host=localhost;tls;skip-cert-verify" : "path=/ss;host=localhost";
    SCOPED_TRACE(opts);
    // The plugin listens on a port found free a moment before; a test running
    // beside this one may take it first, and then this one talks to that
    // test's listener. A second try on another port tells that race from a
    // fault, which fails both.
    Echoed got;
    (void)proxy_test::start_on_free_port(proxy_test::PortUse::Tcp, [&](std::uint16_t port) {
      auto peer = proxy_test::start_v2ray_plugin_server(*v2ray, dir, port, ss.port, "/ss", tls);
      auto plugin = ShadowsocksPlugin::parse("v2ray-plugin", opts, "127.0.0.1", port);
      EXPECT_TRUE(plugin) << plugin.error();
      if (!peer || !proxy_test::accepting(port) || !plugin) return false;
      got = echo_through(adapter_for(*plugin, port));
      if (got.small == "through the plugin") return true;
      std::fprintf(stderr, "try on port %u: %s\n", static_cast<unsigned>(port), got.small.c_str());
      return false;
    });
    EXPECT_EQ(got.small, "through the plugin");
    EXPECT_TRUE(got.big == std::string(200000, 'q')) << got.big.size();
  }
}

// A WebSocket bridge to `target` (python3-websockets), over TLS when `pem`
// names the certificate and key files' folder.
std::unique_ptr<proxy_test::Peer> start_bridge(const proxy_test::TempDir& dir, std::uint16_t port,
                                               std::uint16_t target, const std::string& host,
                                               const std::string& path, bool tls) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", "data/ws_tcp_bridge.py", std::to_string(port), std::to_string(target), host, path};
  if (tls) {
    argv.push_back((dir.path() / "cert.pem").string());
    argv.push_back((dir.path() / "key.pem").string());
  }
  return proxy_test::Peer::start(argv, dir.path() / fmt::format("bridge{}.log", port));
}

// gost-plugin has no Debian server: a WebSocket-over-TLS bridge to ss-server
// stands in, refusing any other path or Host header. v2ray-plugin with mux
// off takes the same road.
TEST(SsServerWebSocketBridge, GostPluginAndUnmuxedV2rayPlugin) {
  KORU_REQUIRE_PEER(proxy_test::find_program("ss-server") && koru_test::have_python_modules("websockets"),
                    "ss-server and python3-websockets are needed");
  proxy_test::TempDir dir;
  ASSERT_TRUE(proxy_test::self_signed_pem(dir));
  SsServer ss(dir);
  ASSERT_TRUE(proxy_test::accepting(ss.port));
  // The bridge's port is found free a moment before the bridge binds it, and
  // a test running beside this one can take it first (the bridge then exits
  // and the other listener answers): a second port is tried when the first
  // echo fails, so a real fault still fails both tries.
  std::uint16_t port = 0;
  auto bridge = proxy_test::start_on_free_port(proxy_test::PortUse::Tcp, [&](std::uint16_t p) {
    port = p;
    auto b = start_bridge(dir, p, ss.port, "gost.example", "/g", true);
    auto probe = ShadowsocksPlugin::parse(
        "gost-plugin", "tls;skip-cert-verify;host=gost.example;path=/g;mux=false", "127.0.0.1", p);
    EXPECT_TRUE(probe) << probe.error();
    if (b && (!proxy_test::accepting(p) || !probe ||
              echo_through(adapter_for(*probe, p)).small != "through the plugin"))
      b.reset();
    return b;
  });
  ASSERT_TRUE(bridge) << read_file(dir.path() / fmt::format("bridge{}.log", port));

  for (const char* name : {"gost-plugin", "v2ray-plugin"}) {
    SCOPED_TRACE(name);
    auto plugin = ShadowsocksPlugin::parse(name, "tls;skip-cert-verify;host=gost.example;path=/g;mux=false",
                                           "127.0.0.1", port);
    ASSERT_TRUE(plugin) << plugin.error();
    const Echoed got = echo_through(adapter_for(*plugin, port));
    EXPECT_EQ(got.small, "through the plugin");
    EXPECT_TRUE(got.big == std::string(200000, 'q')) << got.big.size();
  }

  // Another path: the WebSocket handshake's refusal ends the dial.
  auto wrong = ShadowsocksPlugin::parse("gost-plugin", "tls;skip-cert-verify;host=gost.example;path=/other",
                                        "127.0.0.1", port);
  ASSERT_TRUE(wrong);
  const Echoed refused = echo_through(adapter_for(*wrong, port));
  EXPECT_NE(refused.small, "through the plugin");
  EXPECT_TRUE(refused.small.starts_with("Proxy error: websocket handshake")) << refused.small;
}

// ech-tls-tunnel: ECH towards the front, WebSocket with the inner name as
// its Host header inside, ss-server behind.
TEST(SsServerEchTlsTunnel, OffersEchAndCarriesShadowsocks) {
  KORU_REQUIRE_PEER(proxy_test::find_program("ss-server") && koru_test::have_python_modules("websockets"),
                    "ss-server and python3-websockets are needed");
  proxy_test::TempDir dir;
  const auto pem = proxy_test::self_signed_pem(dir);
  ASSERT_TRUE(pem);
  SsServer ss(dir);
  ASSERT_TRUE(proxy_test::accepting(ss.port));
  const std::uint16_t bridge_port = proxy_test::free_port();
  auto bridge = start_bridge(dir, bridge_port, ss.port, "hidden.example", "/tunnel", false);
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(proxy_test::accepting(bridge_port));
  EchFront front(*pem, bridge_port);

  const std::string opts =
      "mode=client;sni=hidden.example;path=/tunnel;skip-cert-verify=true;ech_config=" + front.config_base64();
  auto plugin = ShadowsocksPlugin::parse("ech-tls-tunnel", opts, "127.0.0.1", front.port());
  ASSERT_TRUE(plugin) << plugin.error();
  const Echoed got = echo_through(adapter_for(*plugin, front.port()));
  EXPECT_EQ(got.small, "through the plugin");
  EXPECT_TRUE(got.big == std::string(200000, 'q')) << got.big.size();
  EXPECT_EQ(front.ech_accepted(), 1);
  EXPECT_EQ(front.inner_name(), "hidden.example");
}

}  // namespace
