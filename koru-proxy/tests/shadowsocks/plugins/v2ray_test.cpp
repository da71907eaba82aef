// v2ray-plugin: its option reader, and the WebSocket transport with and
// without TLS against Debian's ss-v2ray-plugin in server mode forwarding to
// a TCP echo.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <koru_common/log.hpp>

#include "shadowsocks/plugins/v2ray.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "support/vmess_vless.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_proxy;
using group_test::run;

TEST(V2rayPluginOptions, ReadsAndRefuses) {
  auto d = v2ray_plugin::parse_opts("");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->mux);
  EXPECT_FALSE(d->tls);
  EXPECT_EQ(d->path, "/");

  auto o = v2ray_plugin::parse_opts("mode=ws;tls;host=cdn.example;path=/x=y;mux=OFF;header= X-A : b c ");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->mux);
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->host, "cdn.example");
  EXPECT_EQ(o->path, "/x=y");
  EXPECT_EQ(o->headers.at("X-A"), "b c");

  using koru_common::log::Level;
  koru_common::log::Capture capture;
  auto w = v2ray_plugin::parse_opts("mux=maybe;header=nocolon;colour=red");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->mux);
  EXPECT_TRUE(capture.contains(Level::Warn,
                               "v2ray-plugin: unrecognised mux value 'maybe', keeping the default (on)"));
  EXPECT_TRUE(capture.contains(Level::Warn, "v2ray-plugin: malformed header entry 'nocolon'"));
  EXPECT_TRUE(capture.contains(Level::Warn, "v2ray-plugin: ignoring unknown opt 'colour'"));

  auto quic = v2ray_plugin::parse_opts("mode=quic");
  ASSERT_FALSE(quic);
  EXPECT_EQ(quic.error(), "v2ray-plugin: unsupported mode 'quic' (only 'websocket' is supported)");
  std::string many;
  for (int i = 0; i <= 32; ++i) many += fmt::format("header=H{}:v;", i);
  auto too_many = v2ray_plugin::parse_opts(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "v2ray-plugin: more than 32 header= entries");
}

asio::awaitable<koru_common::ProxyStreamPtr> tcp_to(std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                           asio::redirect_error(asio::use_awaitable, ec));
  co_return std::make_unique<koru_common::TcpProxyStream>(std::move(s));
}

asio::awaitable<std::string> round_trip(koru_common::ProxyStream& s, std::string text) {
  if (!co_await koru_common::write_all(s, proxy_test::bytes(text))) co_return "write failed";
  if (!co_await s.flush()) co_return "flush failed";
  std::string got(text.size(), '\0');
  auto r =
      co_await koru_common::read_exact(s, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  co_return r ? got : "read failed: " + r.error().message();
}

// The single-stream writer's bytes: New with the first data towards
// 127.0.0.1:0, Keep frames of at most 8192 bytes after it, End once on
// shutdown, which leaves the connection open until the server's data ends.
TEST(V2rayPluginMuxCool, WriterFrames) {
  using vmess_vless_test::hex;
  using vmess_vless_test::RecordingStream;
  asio::io_context io;
  auto joined = [](const std::vector<std::vector<std::uint8_t>>& w) {
    std::vector<std::uint8_t> all;
    for (const auto& b : w) all.insert(all.end(), b.begin(), b.end());
    return hex(all);
  };
  {
    auto rec = std::make_unique<RecordingStream>(std::vector<std::uint8_t>{}, 3);  // short writes
    auto writes = rec->writes;
    v2ray_plugin::MuxCoolStream s(std::move(rec));
    EXPECT_EQ(run(io, s.write(proxy_test::bytes("hello"))).value_or(0), 5u);
    EXPECT_EQ(joined(*writes), "000c00010101010000017f000001" "0005" "68656c6c6f");
    writes->clear();
    const std::string big(10000, 'b');
    EXPECT_EQ(run(io, s.write(proxy_test::bytes(big))).value_or(0), 8192u);
    EXPECT_EQ(joined(*writes).substr(0, 16), "0004000102012000");
    EXPECT_EQ(joined(*writes).size(), 2 * (8u + 8192u));
    writes->clear();
    // The read side has not ended: End goes out, the connection stays.
    EXPECT_TRUE(run(io, s.shutdown()));
    EXPECT_EQ(joined(*writes), "000400010300");
    EXPECT_TRUE(run(io, s.shutdown()));
    EXPECT_EQ(joined(*writes), "000400010300");
    auto late = run(io, s.write(proxy_test::bytes("x")));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), koru_common::IoErrorKind::BrokenPipe);
    EXPECT_EQ(late.error().message(), "mux.cool: write after shutdown");
  }
  {
    auto rec = std::make_unique<RecordingStream>();
    auto writes = rec->writes;
    v2ray_plugin::MuxCoolStream s(std::move(rec));
    EXPECT_TRUE(run(io, s.shutdown()));
    EXPECT_EQ(joined(*writes), "");
  }
}

// Reads take stream 1's Keep data and end at its End; other sessions'
// frames and KeepAlive (whatever its option) are passed over.
TEST(V2rayPluginMuxCool, ReaderFrames) {
  using vmess_vless_test::RecordingStream;
  asio::io_context io;
  struct Case {
    std::string name;
    std::string server;
    std::string want;  // "!" and the error text for a failure
  };
  const std::vector<Case> cases = {
      {"keep then end", "0004000102010002" "6869" "000400010300", "hi"},
      {"other session and keepalive", "00040002020100017a" "000400000401" "0004000102010001" "6b" "000400010300", "k"},
      {"error bit drops the data", "0004000102030001" "7a" "0004000102010001" "6f" "000400010300", "o"},
      {"meta length 513", "0201", "!mux.cool: meta length 513 exceeds 512"},
      {"End with data option", "000400010301", "!mux.cool: End frame with data option"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < c.server.size(); i += 2) bytes.push_back(std::stoi(c.server.substr(i, 2), nullptr, 16));
    v2ray_plugin::MuxCoolStream s(std::make_unique<RecordingStream>(bytes));
    std::string got;
    for (;;) {
      std::array<std::uint8_t, 64> buf{};
      auto r = run(io, s.read(buf));
      if (!r) {
        got = "!" + r.error().message();
        break;
      }
      if (*r == 0) break;
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(V2rayPlugin, EchoesThroughSsV2rayPlugin) {
  const auto program = proxy_test::find_program("ss-v2ray-plugin");
  KORU_REQUIRE_PEER(program, "ss-v2ray-plugin not installed");
  proxy_test::TempDir dir;
  const auto pem = proxy_test::self_signed_pem(dir);
  ASSERT_TRUE(pem);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    asio::io_context io;
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    const std::uint16_t port = proxy_test::free_port();
    auto peer = proxy_test::start_v2ray_plugin_server(*program, dir, port, echo.port(), "/tun", tls);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(proxy_test::accepting(port));
    // The default: one mux.cool sub-connection over the WebSocket.
    auto muxed_opts =
        v2ray_plugin::parse_opts(tls ? "path=/tun;host=localhost;tls;skip-cert-verify" : "path=/tun");
    auto muxed = v2ray_plugin::V2rayPlugin::create(*muxed_opts, "127.0.0.1", port);
    ASSERT_TRUE(muxed);
    auto m = run(
        io,
        [&]() -> asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> {
          co_return co_await v2ray_plugin::wrap(**muxed, co_await tcp_to(port));
        }());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(run(io, round_trip(**m, "muxed once")), "muxed once");
    EXPECT_EQ(run(io, round_trip(**m, std::string(20000, 'z'))), std::string(20000, 'z'));
  }
}

}  // namespace
