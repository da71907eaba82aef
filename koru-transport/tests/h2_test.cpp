// The HTTP/2, gRPC and XHTTP layers against python3-h2 and python3-grpcio
// peers on loopback: echo, status handling, the readiness, handshake and
// stop limits, the connection cache (reuse, "connection full", the idle PING
// probe, reset), and the gRPC and XHTTP bytes against their layouts.

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <koru_common/time/clock.hpp>

#include "h2_core.hpp"
#include "koru_transport/h2_layer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/step_clock.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using koru_common::IoErrorKind;
using koru_common::ProxyStreamPtr;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::vector<std::uint8_t> vec(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct Peer {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  Peer(const std::string& script, const std::string& mode) {
    std::vector<std::string> argv{"/usr/bin/python3", script};
    if (!mode.empty()) argv.push_back(mode);
    process = std::make_unique<ServerProcess>(argv, " READY");
    std::smatch m;
    const std::string& out = process->output();
    if (std::regex_search(out, m, std::regex("PORT (\\d+) READY")))
      port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool usable() const { return process->ready() && port != 0; }
};

asio::awaitable<bool> send_all(koru_common::ProxyStream& s, std::string_view data) {
  while (!data.empty()) {
    auto w = co_await s.write(bytes(data));
    if (!w || *w == 0) co_return false;
    data.remove_prefix(*w);
  }
  co_return true;
}

H2Limits short_limits() {
  H2Limits l;
  l.handshake = std::chrono::milliseconds(300);
  l.fresh_ready = std::chrono::milliseconds(300);
  l.reused_ready = std::chrono::milliseconds(300);
  l.ping = std::chrono::milliseconds(200);
  l.xhttp_response = std::chrono::milliseconds(200);
  l.stop_grace = std::chrono::milliseconds(100);
  return l;
}

// Runs `op` while `clock` is moved a tick short of `limit` once a wait is
// on it, then to it; `early` tells whether `op` had ended before the limit.
asio::awaitable<void> at_the_limit(koru_common::time::ManualTimeSource& clock, std::chrono::milliseconds limit,
                                   std::function<asio::awaitable<void>()> op, bool& early) {
  const auto ex = co_await asio::this_coro::executor;
  bool over = false, advanced = false;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        while (clock.waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
        clock.advance(limit - std::chrono::milliseconds(1));
        for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
        early = over;
        clock.advance(std::chrono::milliseconds(1));
        advanced = true;
      },
      asio::detached);
  co_await op();
  over = true;
  while (!advanced) co_await asio::post(ex, asio::use_awaitable);
}

class H2PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::have_python_modules("h2"), "python3-h2 is needed");
  }
};

TEST_F(H2PeerTest, H2LayerEchoesALargeBodyAndEndsWithTheResponse) {
  Peer peer("data/h2_server.py", "echo");
  ASSERT_TRUE(peer.usable()) << peer.process->output();
  H2Layer layer("/", {"127.0.0.1"});
  std::string sent;
  for (int i = 0; i < 300000; ++i) sent += static_cast<char>('a' + i % 26);
  std::string got;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    auto s = co_await layer.wrap(std::move(*tcp));
    if (!s) {
      ADD_FAILURE() << s.error().message();
      co_return;
    }
    // A write takes at most one 64 KiB chunk.
    auto w = co_await (*s)->write(bytes(std::string(200000, 'q')).first(200000));
    EXPECT_TRUE(w && *w == 65536);
    std::string rest = std::string(200000, 'q').substr(65536) + sent;
    if (!co_await send_all(**s, rest)) co_return;
    EXPECT_TRUE(co_await (*s)->shutdown());
    EXPECT_TRUE(co_await (*s)->shutdown());
    auto body = co_await read_to_end(**s);
    if (body) got = *body;
  }));
  EXPECT_EQ(got.size(), 200000 + sent.size());
  EXPECT_TRUE(got == std::string(200000, 'q') + sent);
}

TEST_F(H2PeerTest, ResponseStatusDecidesTheFirstRead) {
  struct Case {
    const char* mode;
    std::optional<std::string> error;
  } cases[] = {{"status:204", std::nullopt}, {"status:404", "h2: unexpected response status 404"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer("data/h2_server.py", c.mode);
    ASSERT_TRUE(peer.usable());
    H2Layer layer("/", {"127.0.0.1"});
    std::optional<std::string> error;
    std::optional<std::size_t> read;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto tcp = co_await connect_loopback(peer.port);
      if (!tcp) co_return;
      auto s = co_await layer.wrap(std::move(*tcp));
      if (!s) co_return;  // the dial itself succeeds
      std::uint8_t b[16];
      auto r = co_await (*s)->read(b);
      if (r)
        read = *r;
      else
        error = r.error().message();
    }));
    EXPECT_EQ(error, c.error);
    if (!c.error) {
      EXPECT_EQ(read, 0u);
    }
  }
}

TEST_F(H2PeerTest, TwoHostsAreBothUsedAndTheRequestCarriesOnlyPseudoHeaders) {
  Peer peer("data/h2_server.py", "headers");
  ASSERT_TRUE(peer.usable());
  H2Layer layer("/p", {"a.example", "b.example"});
  std::set<std::string> authorities;
  std::string first;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 24; ++i) {
      auto tcp = co_await connect_loopback(peer.port);
      if (!tcp) co_return;
      auto s = co_await layer.wrap(std::move(*tcp));
      if (!s) co_return;
      (void)co_await (*s)->shutdown();
      auto body = co_await read_to_end(**s);
      if (!body) co_return;
      if (first.empty()) first = *body;
      std::smatch m;
      if (std::regex_search(*body, m, std::regex(":authority: ([^\n]+)"))) authorities.insert(m[1]);
    }
  }));
  EXPECT_EQ(authorities, (std::set<std::string>{"a.example", "b.example"}));
  EXPECT_NE(first.find(":method: POST\n"), std::string::npos) << first;
  EXPECT_NE(first.find(":scheme: http\n"), std::string::npos);
  EXPECT_NE(first.find(":path: /p\n"), std::string::npos);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4) << first;
}

TEST_F(H2PeerTest, LimitsOfHandshakeAndReadiness) {
  // A peer that never lets a stream open fails the H2 dial; a silent one
  // fails the pooled handshake. Both limits run on the layers' clocks: a
  // tick short of them the dials still wait.
  Peer peer("data/h2_server.py", "none");
  ASSERT_TRUE(peer.usable());
  auto open_clock = std::make_shared<koru_common::time::ManualTimeSource>();
  auto silent_clock = std::make_shared<koru_common::time::ManualTimeSource>();
  H2Limits open_limits = short_limits();
  open_limits.time = open_clock;
  H2Limits silent_limits = short_limits();
  silent_limits.time = silent_clock;
  H2Layer h2layer("/", {"h"}, open_limits);
  XhttpConfig config;
  config.hosts = {"h"};
  XhttpLayer xlayer(config, silent_limits);
  std::string open_error, silent_error;
  bool open_early = true, silent_early = true;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    co_await at_the_limit(*open_clock, open_limits.fresh_ready, [&]() -> asio::awaitable<void> {
      auto s = co_await h2layer.wrap(std::move(*tcp));
      if (!s) open_error = s.error().message();
    }, open_early);
    asio::ip::tcp::acceptor silent(co_await asio::this_coro::executor,
                                   {asio::ip::make_address("127.0.0.1"), 0});
    auto tcp2 = co_await connect_loopback(silent.local_endpoint().port());
    if (!tcp2) co_return;
    co_await at_the_limit(*silent_clock, silent_limits.handshake, [&]() -> asio::awaitable<void> {
      auto x = co_await xlayer.wrap(std::move(*tcp2));
      if (!x) silent_error = x.error().message();
    }, silent_early);
  }));
  EXPECT_FALSE(open_early);
  EXPECT_FALSE(silent_early);
  EXPECT_EQ(open_error, "h2: timed out waiting for send readiness (open)");
  EXPECT_EQ(silent_error, "xhttp: timed out in h2 handshake");
}

TEST_F(H2PeerTest, XhttpRequestHeadAndResponseTimeout) {
  Peer peer("data/h2_server.py", "headers");
  ASSERT_TRUE(peer.usable());
  XhttpConfig config;
  config.hosts = {"::1"};
  config.path = "/abc?ed=2048";
  config.padding = std::pair<std::uint64_t, std::uint64_t>{100, 100};
  config.extra_headers = {{"X-Extra", "v"}};
  XhttpLayer layer(config);
  std::string head;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    auto s = co_await layer.wrap(std::move(*tcp));
    if (!s) co_return;
    (void)co_await (*s)->shutdown();
    auto body = co_await read_to_end(**s);
    if (body) head = *body;
    layer.reset();  // the cached connection goes with the test's io_context
  }));
  EXPECT_NE(head.find(":path: /abc/?ed=2048\n"), std::string::npos) << head;
  EXPECT_NE(head.find(":authority: [::1]\n"), std::string::npos);
  EXPECT_NE(head.find("content-type: application/grpc\nx-extra: v\n"), std::string::npos);
  EXPECT_NE(head.find("referer: http://[::1]/abc/?x_padding=" + std::string(100, 'X') + "\n"),
            std::string::npos);

  Peer mute("data/h2_server.py", "mute");
  ASSERT_TRUE(mute.usable());
  XhttpConfig mc;
  mc.hosts = {"h"};
  // The response limit runs on the layer's clock: a tick short of it the
  // read still waits.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  H2Limits mlimits = short_limits();
  mlimits.time = clock;
  XhttpLayer mlayer(mc, mlimits);
  std::optional<koru_common::IoError> first, second;
  bool early = true;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(mute.port);
    if (!tcp) co_return;
    auto s = co_await mlayer.wrap(std::move(*tcp));
    if (!s) co_return;
    std::uint8_t b[8];
    co_await at_the_limit(*clock, mlimits.xhttp_response, [&]() -> asio::awaitable<void> {
      if (auto r = co_await (*s)->read(b); !r) first = r.error();
    }, early);
    if (auto r = co_await (*s)->read(b); !r) second = r.error();
    mlayer.reset();
  }));
  EXPECT_FALSE(early);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(first->message(), "xhttp: response timeout");
  EXPECT_EQ(second->kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(second->message(), "xhttp: response stream already failed");
}

TEST_F(H2PeerTest, CacheReusesAConnectionUntilFullProbedOrReset) {
  // "one": one stream at a time. A second stream on the cached connection
  // is refused as full; once the first is gone it is reused.
  Peer peer("data/h2_server.py", "one");
  ASSERT_TRUE(peer.usable());
  XhttpConfig config;
  config.hosts = {"h"};
  XhttpLayer layer(config, short_limits());
  bool first_ok = false, full_none = false, reused = false, none_after_reset = false;
  std::string full_text;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    auto s = co_await layer.wrap_last(std::move(*tcp));
    if (!s) co_return;
    first_ok = co_await send_all(**s, "ping");
    std::uint8_t b[8];
    (void)co_await (*s)->read(b);
    auto second = co_await layer.open();
    full_none = !second.has_value();
    s->reset();
    // The connection left the slot with the refused stream: a new one is made.
    auto tcp2 = co_await connect_loopback(peer.port);
    if (!tcp2) co_return;
    auto s2 = co_await layer.wrap_last(std::move(*tcp2));
    if (!s2) co_return;
    (void)co_await send_all(**s2, "x");
    (void)co_await (*s2)->read(b);
    s2->reset();
    // Directly: a stream on the connection while one is open is "connection full".
    auto third = co_await layer.open();
    reused = third.has_value();
    if (reused) {
      auto tcp3 = co_await connect_loopback(peer.port);
      if (!tcp3) co_return;
      auto conn = co_await h2::connect(std::move(*tcp3), std::chrono::milliseconds(500),
                                       TransportErrorKind::Xhttp, short_limits());
      if (!conn) co_return;
      const h2::Request req{"http", "h", "/", {}};
      auto st1 = co_await h2::send_request(*conn, req, true, TransportErrorKind::Xhttp);
      if (!st1) co_return;
      conn->activity->open_streams = 1;
      auto st2 = co_await h2::send_request(*conn, req, false, TransportErrorKind::Xhttp);
      if (!st2) full_text = st2.error().message();
    }
    third.reset();
    layer.reset();
    none_after_reset = !(co_await layer.open()).has_value();
  }));
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(full_none);
  EXPECT_TRUE(reused);
  EXPECT_EQ(full_text, "xhttp: connection full");
  EXPECT_TRUE(none_after_reset);
}

TEST_F(H2PeerTest, AnUnansweredProbeEvictsTheCachedConnection) {
  Peer peer("data/h2_server.py", "freeze");
  ASSERT_TRUE(peer.usable());
  XhttpConfig config;
  config.hosts = {"h"};
  H2Limits limits = short_limits();
  limits.idle_probe = std::chrono::seconds(0);  // every checkout probes
  // The probe's answer is awaited on the layer's clock: a tick short of its
  // limit the checkout still waits.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  limits.time = clock;
  XhttpLayer layer(config, limits);
  bool evicted = false, early = true;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    auto s = co_await layer.wrap(std::move(*tcp));
    if (!s) co_return;
    (void)co_await (*s)->shutdown();
    (void)co_await read_to_end(**s);
    s->reset();
    co_await at_the_limit(*clock, limits.ping, [&]() -> asio::awaitable<void> {
      evicted = !(co_await layer.open()).has_value();
    }, early);
  }));
  EXPECT_FALSE(early);
  EXPECT_TRUE(evicted);
}

// A connection let go (its handle and last stream gone) sends GOAWAY and is
// stopped after its grace period, on the layers' clock. The "hold" peer
// neither answers nor ends the stream and keeps the connection after the
// GOAWAY: a tick short of the grace the connection still runs, at it the
// connection ends. A peer that goes first ends it before the grace, and that
// end wakes the grace's wait: nothing is left waiting on the clock, which
// never moved.
TEST_F(H2PeerTest, ALetGoConnectionEndsAtItsStopGraceOrWhenThePeerGoesFirst) {
  for (const bool peer_goes : {false, true}) {
    SCOPED_TRACE(peer_goes ? "the peer goes first" : "the peer keeps the connection");
    Peer peer("data/h2_server.py", "hold");
    ASSERT_TRUE(peer.usable());
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    H2Limits limits = short_limits();
    limits.time = clock;
    const auto start = clock->now();
    bool ended = false, early = true, stepped = false, emptied = false;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto tcp = co_await connect_loopback(peer.port);
      if (!tcp) {
        ADD_FAILURE() << tcp.error().message();
        co_return;
      }
      auto conn = co_await h2::connect(std::move(*tcp), std::nullopt, TransportErrorKind::H2, limits);
      if (!conn) {
        ADD_FAILURE() << conn.error().message();
        co_return;
      }
      h2::Request request;
      request.authority = "h";
      request.path = "/";
      auto st = co_await h2::send_request(*conn, request, true, TransportErrorKind::H2);
      if (!st) {
        ADD_FAILURE() << st.error().message();
        co_return;
      }
      const std::shared_ptr<h2::Session> session = conn->activity->session;
      auto stream =
          std::make_unique<h2::H2Stream>(conn->activity, std::move(*st), "h2", std::nullopt, 0, true);
      if (!peer_goes)
        asio::co_spawn(ex, koru_test::step_through_limit(*clock, limits.stop_grace, ended, early, &stepped),
                       asio::detached);
      // The last holders go: the stream's end and GOAWAY go out, the grace
      // starts.
      conn->activity.reset();
      stream.reset();
      if (peer_goes) {
        while (clock->waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
        peer.process.reset();
      }
      while (!session->driver_done()) co_await asio::post(ex, asio::use_awaitable);
      ended = true;
      if (peer_goes) {
        while (clock->waiting() > 0) co_await asio::post(ex, asio::use_awaitable);
        emptied = true;
      } else {
        while (!stepped) co_await asio::post(ex, asio::use_awaitable);
      }
    }));
    EXPECT_TRUE(ended);
    if (peer_goes) {
      EXPECT_TRUE(emptied);
      EXPECT_EQ(clock->now(), start);
    } else {
      EXPECT_FALSE(early);
      EXPECT_EQ(clock->now(), start + limits.stop_grace);
    }
  }
}

// A runtime that ends with a stream waiting for data and its connection in
// the cache: the frames it destroys end their streams without waking a
// waiter that is gone, the cache lets its connection go while the runtime's
// services still live (the sanitizers see no use of a freed socket or
// channel), and the layer, which outlives the runtime, starts the next
// runtime without one.
TEST_F(H2PeerTest, TheCacheLetsItsConnectionGoWhenTheRuntimeEnds) {
  Peer peer("data/h2_server.py", "echo");
  ASSERT_TRUE(peer.usable());
  XhttpConfig config;
  config.hosts = {"h"};
  XhttpLayer layer(config, short_limits());
  for (const bool grpc : {false, true}) {
    SCOPED_TRACE(grpc ? "grpc" : "xhttp");
    GrpcLayer grpc_layer("GunService", "h", short_limits());
    const PooledH2Layer& pooled = grpc ? static_cast<const PooledH2Layer&>(grpc_layer) : layer;
    bool echoed = false;
    {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto tcp = co_await connect_loopback(peer.port);
            if (!tcp) co_return;
            auto s = co_await pooled.wrap_last(std::move(*tcp));
            if (!s) co_return;
            echoed = co_await send_all(**s, "ping");
            std::uint8_t b[8];
            if (!grpc) echoed = echoed && (co_await (*s)->read(b)).value_or(0) > 0;
            (void)co_await (*s)->read(b);  // nothing more comes: still waiting at the end
          },
          asio::detached);
      io.run_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(echoed);
    std::optional<bool> cached;
    ASSERT_TRUE(
        run_bounded([&]() -> asio::awaitable<void> { cached = (co_await pooled.open()).has_value(); }));
    EXPECT_EQ(cached, false);
  }
}

TEST(GrpcFraming, MessagesAgainstTheLayout) {
  EXPECT_EQ(grpc::encode_message(vec({1, 2, 3})),
            vec({0x00, 0x00, 0x00, 0x00, 0x05, 0x0A, 0x03, 0x01, 0x02, 0x03}));
  const auto m300 = grpc::encode_message(std::vector<std::uint8_t>(300, 7));
  EXPECT_EQ(std::vector<std::uint8_t>(m300.begin(), m300.begin() + 8),
            vec({0, 0, 0, 0x01, 0x2F, 0x0A, 0xAC, 0x02}));
  EXPECT_EQ(grpc::decode_message(m300).value(), std::vector<std::uint8_t>(300, 7));
  struct Case {
    std::vector<std::uint8_t> msg;
    std::string text;
  } cases[] = {
      {vec({0, 0, 0, 0}), "grpc framing: frame too short for 5-byte header"},
      {vec({1, 0, 0, 0, 3, 0x0A, 1, 9}),
       "grpc framing: grpc: compressed messages not supported (compression flag = 0x01)"},
      {vec({0, 0, 0, 0, 9, 0x0A, 1}), "grpc framing: grpc: frame body truncated (need 14 bytes, have 7)"},
      {vec({0, 0, 0, 0, 0}), "grpc framing: grpc: expected proto field tag 0x0A at inner[0], got 0x00"},
      {vec({0, 0, 0, 0, 2, 0x12, 0}),
       "grpc framing: grpc: expected proto field tag 0x0A at inner[0], got 0x12"},
      {vec({0, 0, 0, 0, 2, 0x0A, 0x80}), "grpc framing: grpc varint truncated"},
      {vec({0, 0, 0, 0, 11, 0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}),
       "grpc framing: grpc varint truncated"},
      {vec({0, 0, 0, 0, 12, 0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "grpc framing: grpc varint overflow"},
      {vec({0, 0, 0, 0, 3, 0x0A, 5, 1}),
       "grpc framing: grpc: payload truncated in inner (need 7 bytes, have 3)"},
  };
  for (const Case& c : cases) {
    auto r = grpc::decode_message(c.msg);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Bytes after the payload inside the length are ignored.
  EXPECT_EQ(grpc::decode_message(vec({0, 0, 0, 0, 4, 0x0A, 1, 9, 0xEE})).value(), vec({9}));
}

// The second shutdown of a stream fails (kind Other) without sending
// anything: the response still arrives whole, and the shared connection
// carries the next stream.
TEST(GrpcPeer, EchoesOverSharedConnectionAndASecondShutdownFails) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("grpc"), "python3-grpcio is needed");
  Peer peer("data/grpc_server.py", "");
  ASSERT_TRUE(peer.usable()) << peer.process->output();
  GrpcLayer layer("GunService", "127.0.0.1");
  std::vector<std::string> replies;
  bool second_from_cache = false, third_from_cache = false;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    auto a = co_await layer.wrap_last(std::move(*tcp));
    if (!a) {
      ADD_FAILURE() << a.error().message();
      co_return;
    }
    auto b = co_await layer.open();
    second_from_cache = b.has_value();
    if (!b) co_return;
    std::string big(100000, 'g');
    for (auto* s : {a->get(), b->get()}) {
      if (!co_await send_all(*s, s == a->get() ? std::string_view("first") : std::string_view(big)))
        co_return;
    }
    for (auto* s : {a->get(), b->get()}) {
      EXPECT_TRUE(co_await s->shutdown());
      auto again = co_await s->shutdown();
      if (again) {
        ADD_FAILURE() << "a second shutdown succeeded";
      } else {
        EXPECT_EQ(again.error().kind(), IoErrorKind::Other);
        EXPECT_EQ(again.error().message(), "grpc: request stream already ended");
      }
      auto body = co_await read_to_end(*s);
      replies.push_back(body ? *body : "error: " + body.error().message());
    }
    // The connection is still good for another stream.
    auto c = co_await layer.open();
    third_from_cache = c.has_value();
    if (!c) co_return;
    if (!co_await send_all(**c, "third")) co_return;
    EXPECT_TRUE(co_await (*c)->shutdown());
    auto body = co_await read_to_end(**c);
    replies.push_back(body ? *body : "error: " + body.error().message());
    layer.reset();
  }));
  EXPECT_TRUE(second_from_cache);
  EXPECT_TRUE(third_from_cache);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], "first");
  EXPECT_TRUE(replies[1] == std::string(100000, 'g')) << replies[1].size();
  EXPECT_EQ(replies[2], "third");
}

TEST_F(H2PeerTest, GrpcReadsMessagesAcrossAndWithinDataFrames) {
  struct Case {
    const char* frames;
    std::string reply;
    std::optional<std::string> error;
  } cases[] = {
      // Two messages in one DATA frame, then one split over three frames.
      {"frames:00000000030a01610000000003"
       "0a0162,000000,00030a,0163",
       "abc", std::nullopt},
      // An empty message is skipped; a message cut by the end of the body is dropped.
      {"frames:00000000020a00,00000000030a0178,0000000009", "x", std::nullopt},
      {"frames:0001000001", "", "grpc: frame inner_len 16777217 exceeds cap 16777216"},
      {"frames:01000000030a0161", "",
       "grpc framing: grpc: compressed messages not supported (compression flag = 0x01)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    Peer peer("data/h2_server.py", c.frames);
    ASSERT_TRUE(peer.usable());
    GrpcLayer layer("GunService", "h");
    std::string reply;
    std::optional<std::string> error;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto tcp = co_await connect_loopback(peer.port);
      if (!tcp) co_return;
      auto s = co_await layer.wrap(std::move(*tcp));
      if (!s) co_return;
      (void)co_await (*s)->shutdown();
      auto body = co_await read_to_end(**s);
      if (body)
        reply = *body;
      else
        error = body.error().message();
      layer.reset();
    }));
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(error, c.error);
  }
}

TEST(XhttpRequest, RefusedSettingsAndPathForms) {
  auto make = [] {
    XhttpConfig c;
    c.hosts = {"h"};
    return c;
  };
  struct Case {
    std::function<void(XhttpConfig&)> edit;
    std::string text;
  } cases[] = {
      {[](XhttpConfig& c) { c.path = "abc"; }, "xhttp: path must start with '/'"},
      {[](XhttpConfig& c) { c.path = "/a\tb"; }, "xhttp: path contains whitespace or control bytes"},
      {[](XhttpConfig& c) { c.hosts = {}; }, "xhttp: hosts must not be empty"},
      {[](XhttpConfig& c) { c.hosts = {"a b"}; }, "xhttp: host contains whitespace or control bytes"},
      {[](XhttpConfig& c) {
         c.extra_headers.assign(65, {"X", "v"});
       },
       "xhttp: too many extra headers (65, max 64)"},
      {[](XhttpConfig& c) {
         c.extra_headers = {{"a b", "v"}};
       },
       "xhttp: invalid extra header name \"a b\""},
      {[](XhttpConfig& c) {
         c.extra_headers = {{"X-A", "l\nf"}};
       },
       "xhttp: invalid value for extra header \"X-A\""},
      {[](XhttpConfig& c) { c.mode = "packet-up"; },
       "xhttp: unsupported mode \"packet-up\"; only 'stream-one' is implemented"},
      {[](XhttpConfig& c) { c.scheme = "HTTP"; },
       "xhttp: unsupported scheme \"HTTP\"; expected 'http' or 'https'"},
      {[](XhttpConfig& c) {
         c.padding = std::pair<std::uint64_t, std::uint64_t>{5, 4};
       },
       "xhttp: invalid x_padding_bytes: min (5) cannot exceed max (4)"},
      {[](XhttpConfig& c) {
         c.padding = std::pair<std::uint64_t, std::uint64_t>{1, 65537};
       },
       "xhttp: x_padding_bytes max (65537) exceeds 65536"},
  };
  for (const Case& c : cases) {
    XhttpConfig config = make();
    c.edit(config);
    auto r = xhttp::build_request(config);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "invalid config: " + c.text);
  }
  struct PathCase {
    const char* path;
    const char* request_path;
  } paths[] = {{"/", "/"}, {"/a/b", "/a/b/"}, {"/x?", "/x/?"}, {"/caf\xc3\xa9", "/caf\xc3\xa9/"}};
  for (const PathCase& p : paths) {
    XhttpConfig config = make();
    config.path = p.path;
    config.mode = "Stream-One";
    auto r = xhttp::build_request(config);
    ASSERT_TRUE(r) << p.path;
    EXPECT_EQ(r->path, p.request_path);
  }
  // Padding: none for 0..0; extra Referer and Content-Type replace the defaults.
  XhttpConfig config = make();
  config.padding = std::pair<std::uint64_t, std::uint64_t>{0, 0};
  config.hosts = {"[::1]"};
  auto none = xhttp::build_request(config).value();
  EXPECT_EQ(none.authority, "[::1]");
  EXPECT_EQ(none.headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/grpc"}}));
  config.padding = std::pair<std::uint64_t, std::uint64_t>{100, 1000};
  config.extra_headers = {{"Referer", "r"}, {"Content-Type", "t"}};
  EXPECT_EQ(xhttp::build_request(config).value().headers, config.extra_headers);
  config.extra_headers = {};
  std::set<std::size_t> lengths;
  for (int i = 0; i < 2000; ++i) {
    auto r = xhttp::build_request(config).value();
    const std::string& referer = r.headers.back().second;
    lengths.insert(referer.size() - referer.find('=') - 1);
  }
  EXPECT_EQ(*lengths.begin() >= 100 && *lengths.rbegin() <= 1000, true);
  EXPECT_GT(lengths.size(), 500u);
}

}  // namespace
