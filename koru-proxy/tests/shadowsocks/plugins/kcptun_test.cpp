// The kcptun plugin: option items and the kcptun option reader with its
// defaults, presets and refusals; the session pool against Debian's
// kcptun-server forwarding to a TCP echo; UDP frames over a stream pair.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <koru_common/log.hpp>
#include <koru_common/stream.hpp>

#include "shadowsocks/plugins/kcptun.hpp"
#include "shadowsocks/plugins/plugin_util.hpp"
#include "uot.hpp"
#include "support/loopback.hpp"
#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_proxy;
using group_test::run;
using koru_common::SocketAddr;

TEST(PluginUtil, SplitsItems) {
  struct Case {
    const char* item;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"  Key = Value ", "key", "Value"},
      {"path=/a=b=c", "path", "/a=b=c"},
      {"NOCOMP", "nocomp", "true"},
      {"host=", "host", ""},
  };
  for (const auto& c : cases) {
    auto [k, v] = plugin_util::split_opts(c.item);
    EXPECT_EQ(k, c.key) << c.item;
    EXPECT_EQ(v, c.value) << c.item;
  }
  auto items = plugin_util::split_items(" a=1 ;; b ; ;c=X=Y");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], (std::pair<std::string, std::string>{"b", "true"}));
  EXPECT_EQ(items[2], (std::pair<std::string, std::string>{"c", "X=Y"}));
}

TEST(KcptunOptions, DefaultsPresetsAndRefusals) {
  auto d = kcptun_plugin::parse_opts("");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key, "it's a secrect");
  EXPECT_EQ(d->crypt, "aes");
  EXPECT_EQ(std::tie(d->datashard, d->parityshard, d->mtu, d->sndwnd, d->rcvwnd, d->sockbuf),
            std::make_tuple(std::size_t{10}, std::size_t{3}, 1350u, 128u, 512u, 4194304u));
  EXPECT_EQ(std::tie(d->nodelay, d->interval, d->resend, d->nc), std::make_tuple(0, 30, 2, 1));
  EXPECT_EQ(std::tie(d->conn, d->smuxbuf, d->framesize, d->streambuf, d->keepalive),
            std::make_tuple(std::uint16_t{1}, 4194304u, 8192u, 2097152u, 10u));

  struct Case {
    const char* text;
    std::int32_t nodelay, interval, resend, nc;
  };
  const Case modes[] = {
      {"mode=normal", 0, 40, 2, 1},
      {"mode=fast2;interval=99", 1, 20, 2, 1},
      {"mode=fast3", 1, 10, 2, 1},
      {"mode=manual", 0, 50, 0, 0},
      {"mode=manual;nodelay=1;interval=2;resend=-1;nc=1", 1, 10, -1, 1},
      {"mode=odd;interval=9000", 0, 5000, 0, 0},
  };
  for (const auto& c : modes) {
    auto o = kcptun_plugin::parse_opts(c.text);
    ASSERT_TRUE(o) << c.text;
    EXPECT_EQ(std::tie(o->nodelay, o->interval, o->resend, o->nc),
              std::make_tuple(c.nodelay, c.interval, c.resend, c.nc))
        << c.text;
  }

  auto set = kcptun_plugin::parse_opts(
      "key=Secret; crypt=salsa20; mtu=0; conn=3; autoexpire=60; nocomp; ds=0; ps=0");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->key, "Secret");
  EXPECT_EQ(set->mtu, 1350u);  // 0 takes the default
  EXPECT_EQ(set->conn, 3);
  EXPECT_EQ(set->autoexpire, 60u);
  EXPECT_TRUE(set->nocomp);
  EXPECT_EQ(set->datashard, 0u);  // FEC off stays off

  auto sm4 = kcptun_plugin::parse_opts("crypt=sm4");
  ASSERT_FALSE(sm4);
  EXPECT_EQ(sm4.error(), "kcptun: crypt=sm4 is not supported by this build");
  auto v2 = kcptun_plugin::parse_opts("smuxver=2");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), "kcptun: smuxver=2 is not supported (this build speaks smux v1 only)");
}

TEST(KcptunOptions, WarnsAboutWeakAndUnknownSettings) {
  using koru_common::log::Level;
  koru_common::log::Capture capture;
  ASSERT_TRUE(kcptun_plugin::parse_opts("crypt=xor;colour=blue", "n1"));
  EXPECT_EQ(capture.count(Level::Warn, "kcptun: key not set; the built-in default key is public"), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "kcptun: crypt 'xor' adds no protection"), 1u);
  EXPECT_EQ(capture.count(Level::Warn, "kcptun: ignoring unknown option 'colour"), 1u);
  capture.clear();
  ASSERT_TRUE(kcptun_plugin::parse_opts("key=k;crypt=aes"));
  EXPECT_EQ(capture.count(Level::Warn, "kcptun:"), 0u);
}

// Pool rules against a real server: conn 2 builds two sessions, then
// rotates; a reset empties the pool and the next dial builds afresh.
TEST(KcptunPlugin, PoolsSessionsAgainstKcptunServer) {
  const auto program = proxy_test::find_program("kcptun-server");
  KORU_REQUIRE_PEER(program, "kcptun-server not installed");
  asio::io_context io;
  proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
  proxy_test::TempDir dir;
  std::uint16_t port = 0;
  auto peer =
      proxy_test::start_kcptun_server(*program, dir, echo.port(), {"--key", "pool", "--crypt", "twofish", "--quiet"}, port);
  ASSERT_TRUE(peer) << "kcptun-server did not serve a UDP port";
  auto opts = kcptun_plugin::parse_opts("key=pool;crypt=twofish;conn=2");
  ASSERT_TRUE(opts);
  auto plugin =
      std::make_shared<kcptun_plugin::KcptunPlugin>(*opts, "127.0.0.1", port, koru_common::system_dialer());
  koru_common::log::Capture capture;
  std::vector<koru_common::ProxyStreamPtr> streams;
  for (int i = 0; i < 4; ++i) {
    auto s = run(io, plugin->dial());
    ASSERT_TRUE(s) << s.error().message();
    const std::string text = fmt::format("hello {}", i);
    EXPECT_EQ(run(io, proxy_test::echo_round(**s, text)), text);
    streams.push_back(std::move(*s));
    EXPECT_EQ(plugin->pool_size(), std::min(i + 1, 2));
  }
  if (::testing::Test::HasFailure())
    for (const auto& r : capture.records()) ADD_FAILURE() << r.target << ": " << r.message;
  plugin->reset_pool();
  EXPECT_EQ(plugin->pool_size(), 0u);
  auto again = run(io, plugin->dial());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(run(io, proxy_test::echo_round(**again, "after reset")), "after reset");
  EXPECT_EQ(plugin->pool_size(), 1u);
}

struct UotPair {
  asio::io_context io;
  koru_common::ProxyStreamPtr far;
  std::unique_ptr<uot::KcptunUotPacketConn> conn;
  UotPair() {
    auto [a, b] = koru_common::duplex_pipe(io.get_executor(), 1 << 20);
    conn = std::make_unique<uot::KcptunUotPacketConn>(std::move(a));
    far = std::move(b);
  }
};

TEST(KcptunUot, FramesBothWays) {
  UotPair p;
  const SocketAddr v4{asio::ip::make_address("10.1.2.3"), 53};
  const SocketAddr mapped{asio::ip::make_address("::ffff:10.1.2.3"), 53};
  const SocketAddr v6{asio::ip::make_address("2001:db8::1"), 443};
  EXPECT_EQ(uot::encode_frame(mapped, {}), uot::encode_frame(v4, {}));
  EXPECT_EQ(uot::encode_frame(v6, {}).size(), 1u + 16 + 2 + 2);

  std::vector<std::uint8_t> big(65535, 7);
  auto sent = run(p.io, p.conn->send_to(big, v4));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 65535u);
  std::vector<std::uint8_t> frame(1 + 4 + 2 + 2 + 65535);
  ASSERT_TRUE(run(p.io, koru_common::read_exact(*p.far, frame)));
  EXPECT_EQ(frame, uot::encode_frame(v4, big));
  std::vector<std::uint8_t> too_big(65536);
  auto refused = run(p.io, p.conn->send_to(too_big, v4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "kcptun uot: datagram too large (65536)");

  // A 1500-byte datagram into 1000 bytes: the rest is lost, the next frame
  // starts clean. A name that is an address reads as it; any other name as
  // the last target when the ports match, else 0.0.0.0.
  std::vector<std::uint8_t> in = uot::encode_frame(v6, std::vector<std::uint8_t>(1500, 1));
  auto name_frame = [](std::string name, std::uint16_t port, std::uint8_t byte) {
    std::vector<std::uint8_t> f = {2, static_cast<std::uint8_t>(name.size())};
    f.insert(f.end(), name.begin(), name.end());
    f.insert(f.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 1, byte});
    return f;
  };
  for (auto f :
       {name_frame("192.0.2.9", 7, 2), name_frame("dns.example", 53, 3), name_frame("x.example", 54, 4)})
    in.insert(in.end(), f.begin(), f.end());
  ASSERT_TRUE(run(p.io, koru_common::write_all(*p.far, in)));
  std::vector<std::uint8_t> buf(1000);
  auto r1 = run(p.io, p.conn->recv_from(buf));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->size, 1000u);
  EXPECT_EQ(r1->from, v6);
  const SocketAddr expect[] = {
      {asio::ip::make_address("192.0.2.9"), 7}, v4, {asio::ip::address_v4::any(), 54}};
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto r = run(p.io, p.conn->recv_from(buf));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 1u);
    EXPECT_EQ(buf[0], i + 2);
    EXPECT_EQ(r->from, expect[i]);
  }
  EXPECT_EQ(p.conn->local_addr()->to_string(), "0.0.0.0:0");
}

TEST(KcptunUot, IncompleteFramesDesync) {
  const std::string desync = "udp-over-tcp: connection desynced by an earlier incomplete frame";
  {
    // The peer ends inside a frame: early eof, then every operation fails.
    UotPair p;
    const std::vector<std::uint8_t> half = {0, 1, 2, 3, 4, 0, 53, 0, 9, 1};
    ASSERT_TRUE(run(p.io, koru_common::write_all(*p.far, half)));
    ASSERT_TRUE(run(p.io, p.far->shutdown()));
    std::vector<std::uint8_t> buf(64);
    auto r = run(p.io, p.conn->recv_from(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error: early eof");
    EXPECT_EQ(run(p.io, p.conn->recv_from(buf)).error().message(), desync);
    EXPECT_EQ(run(p.io, p.conn->send_to(buf, {asio::ip::make_address("10.0.0.1"), 1})).error().message(),
              desync);
  }
  {
    // An unknown family byte.
    UotPair p;
    const std::vector<std::uint8_t> bad = {9};
    ASSERT_TRUE(run(p.io, koru_common::write_all(*p.far, bad)));
    std::vector<std::uint8_t> buf(64);
    auto r = run(p.io, p.conn->recv_from(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "uot: unknown address type 9");
    EXPECT_TRUE(p.conn->desynced());
  }
  {
    // A receive abandoned in the middle of a frame.
    UotPair p;
    const std::vector<std::uint8_t> half = {0, 1, 2, 3};
    ASSERT_TRUE(run(p.io, koru_common::write_all(*p.far, half)));
    std::vector<std::uint8_t> buf(64);
    {
      auto pending = std::make_unique<asio::cancellation_signal>();
      bool finished = false;
      asio::co_spawn(
          p.io,
          [&]() -> asio::awaitable<void> {
            (void)co_await p.conn->recv_from(buf);
            finished = true;
          },
          asio::bind_cancellation_slot(pending->slot(), asio::detached));
      for (int i = 0; i < 50; ++i) p.io.poll();
      EXPECT_FALSE(finished);
      pending->emit(asio::cancellation_type::all);
      for (int i = 0; i < 50; ++i) p.io.poll();
    }
    EXPECT_TRUE(p.conn->desynced());
    EXPECT_EQ(run(p.io, p.conn->recv_from(buf)).error().message(), desync);
  }
}

}  // namespace
