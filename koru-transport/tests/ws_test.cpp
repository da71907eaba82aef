// The WebSocket transport against python3-websockets (binary echo, the early
// data answered as subprotocol, a server that picks none) and against a
// scripted in-test server for the frames a real server would not send: text
// and masked frames, oversized frames, pings, a close, and silence.

#include <regex>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <openssl/sha.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_transport/ws.hpp"
#include <koru_common/sync/wake.hpp>
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/step_clock.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using koru_common::IoErrorKind;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct PyPeer {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
  explicit PyPeer(const std::string& mode) {
    process = std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "data/ws_server.py", mode}, " READY");
    std::smatch m;
    const std::string& out = process->output();
    if (std::regex_search(out, m, std::regex("PORT (\\d+) READY")))
      port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool usable() const { return process->ready() && port != 0; }
};


std::shared_ptr<WsLayer> layer(WsConfig c, std::chrono::milliseconds deadline = ws::kUpgradeDeadline,
                               std::shared_ptr<koru_common::time::TimeSource> time = nullptr) {
  auto l = WsLayer::create(std::move(c), deadline, std::move(time));
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  return l ? *l : nullptr;
}

// Reads exactly n bytes (or what came before the end or an error).
asio::awaitable<std::string> read_n(koru_common::ProxyStream& s, std::size_t n) {
  std::string out;
  std::uint8_t buf[8192];
  while (out.size() < n) {
    auto r = co_await s.read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!r || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
  co_return out;
}

asio::awaitable<bool> write_all_of(koru_common::ProxyStream& s, std::string_view data) {
  while (!data.empty()) {
    auto w = co_await s.write(bytes(data));
    if (!w || *w == 0) co_return false;
    data.remove_prefix(*w);
  }
  co_return true;
}

class WsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::have_python_modules("websockets"), "python3-websockets is needed");
  }
};

TEST_F(WsPeerTest, CarriesBinaryBothWaysWithAndWithoutEarlyData) {
  struct Case {
    const char* mode;
    std::size_t early;
    std::optional<std::string> early_header;
  } cases[] = {{"echo", 0, std::nullopt}, {"echo", 2048, std::nullopt}, {"header", 100, "Early-Data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.early));
    PyPeer peer(c.mode);
    ASSERT_TRUE(peer.usable()) << peer.process->output();
    WsConfig config;
    config.host_header = "127.0.0.1";
    config.path = "/tun?ed=2048";
    config.max_early_data = c.early;
    config.early_data_header_name = c.early_header;
    auto l = layer(config);
    std::string first(5000, 'a');
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
    std::string big(300000, 'z');
    std::string greeting, early_echo, echoed;
    std::size_t first_write = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto tcp = co_await connect_loopback(peer.port);
      if (!tcp) co_return;
      auto s = co_await l->wrap(std::move(*tcp));
      if (!s) {
        ADD_FAILURE() << s.error().message();
        co_return;
      }
      auto w = co_await (*s)->write(bytes(first));
      if (!w) co_return;
      first_write = *w;
      if (!co_await write_all_of(**s, std::string_view(first).substr(*w))) co_return;
      greeting = co_await read_n(**s, std::string("path=/tun?ed=2048").size());
      if (c.early) early_echo = co_await read_n(**s, std::min(c.early, first.size()));
      if (!co_await write_all_of(**s, big)) co_return;
      const std::size_t rest = first.size() - (c.early ? first_write : 0) + big.size();
      echoed = co_await read_n(**s, rest);
      auto sd = co_await (*s)->shutdown();
      EXPECT_TRUE(sd);
    }));
    EXPECT_EQ(greeting, "path=/tun?ed=2048");
    if (c.early) {
      // Early data is cut at the limit: the first write reports only what fits.
      EXPECT_EQ(first_write, std::min(c.early, first.size()));
      EXPECT_EQ(early_echo, first.substr(0, first_write));
      EXPECT_EQ(echoed, first.substr(first_write) + big);
    } else {
      EXPECT_EQ(first_write, 5000u);
      EXPECT_EQ(echoed, first + big);
    }
  }
}

TEST_F(WsPeerTest, EarlyDataInTheProtocolHeaderNeedsTheServersEcho) {
  PyPeer peer("noproto");
  ASSERT_TRUE(peer.usable()) << peer.process->output();
  WsConfig config;
  config.host_header = "127.0.0.1";
  config.max_early_data = 64;
  auto l = layer(config);
  std::optional<koru_common::IoError> error;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(peer.port);
    if (!tcp) co_return;
    auto s = co_await l->wrap(std::move(*tcp));
    if (!s) co_return;
    (void)co_await (*s)->write(bytes("hello"));
    auto f = co_await (*s)->flush();
    if (!f) error = f.error();
  }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoErrorKind::Other);
  EXPECT_EQ(error->message(), "server answered without the requested subprotocol");
}

// A server that answers the upgrade correctly, then sends `script` and keeps
// what the client sends until it closes or `keep_open` ends.
struct ScriptedServer {
  std::string script;
  bool answer = true;
  std::string request;
  std::string received;
  std::uint16_t port = 0;

  // The acceptor lives in the serving task, so it goes with the test's
  // io_context; so does the returned event, set once the client has gone and
  // everything it sent is in `received` (keep it in the test's coroutine).
  asio::awaitable<std::shared_ptr<koru_common::sync::Event>> start() {
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    auto done = std::make_shared<koru_common::sync::Event>(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(acceptor), done), asio::detached);
    co_return done;
  }

  asio::awaitable<void> serve(asio::ip::tcp::acceptor acceptor,
                              std::shared_ptr<koru_common::sync::Event> finished) {
    struct SetDone {
      std::shared_ptr<koru_common::sync::Event> e;
      ~SetDone() { e->set(); }
    } set_done{std::move(finished)};
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string buf;
    auto [ec2, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    request = buf.substr(0, n);
    buf.erase(0, n);
    if (!answer) {  // silent until the client goes
      char b[256];
      for (;;) {
        auto [e, k] =
            co_await sock.async_read_some(asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable));
        if (e) co_return;
      }
    }
    std::smatch m;
    std::regex_search(request, m, std::regex("Sec-WebSocket-Key: ([^\r]+)"));
    const std::string joined = m[1].str() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size(), digest);
    std::string answer_text =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        koru_common::base64::encode_standard(digest) + "\r\n\r\n" + script;
    co_await asio::async_write(sock, asio::buffer(answer_text),
                               asio::experimental::as_tuple(asio::use_awaitable));
    // The script is all the server says: its sending side ends here.
    asio::error_code ignored;
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    received = buf;
    char chunk[4096];
    for (;;) {
      auto [e, k] = co_await sock.async_read_some(asio::buffer(chunk),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
      if (e) break;
      received.append(chunk, k);
    }
  }
};

std::string frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string out;
  out += static_cast<char>(first);
  const std::size_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  if (masked) out += std::string(4, '\0');
  out += payload;
  return out;
}

struct ReadOutcome {
  std::vector<std::string> reads;  // each successful read's bytes; "" is the end
  std::optional<koru_common::IoError> error;
  std::string server_received;
  std::string request;
};

ReadOutcome read_script(std::string script, std::size_t buf_size = 4096, int max_reads = 8) {
  ReadOutcome out;
  ScriptedServer server;
  server.script = std::move(script);
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto done = co_await server.start();
    WsConfig config;
    config.host_header = "h.example";
    auto l = layer(config);
    auto tcp = co_await connect_loopback(server.port);
    if (!tcp) co_return;
    auto s = co_await l->wrap(std::move(*tcp));
    if (!s) {
      ADD_FAILURE() << s.error().message();
      co_return;
    }
    std::vector<std::uint8_t> buf(buf_size);
    for (int i = 0; i < max_reads; ++i) {
      auto r = co_await (*s)->read(buf);
      if (!r) {
        out.error = r.error();
        break;
      }
      out.reads.emplace_back(reinterpret_cast<const char*>(buf.data()), *r);
      if (*r == 0) break;
    }
    s->reset();  // the server sees the end and reports what it got
    co_await done->wait();
    out.server_received = server.received;
    out.request = server.request;
  }));
  return out;
}

TEST(WsFrames, ReadsDeliverBinaryPayloadsAndRefuseWhatAClientMustNotTake) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> reads;
    std::optional<IoErrorKind> kind;
    std::string text;
  } cases[] = {
      {"binary then end", frame(0x82, "hello"), {"hello", ""}, std::nullopt, ""},
      {"fragmented",
       frame(0x02, "he") + frame(0x00, "l") + frame(0x80, "lo"),
       {"hello", ""},
       std::nullopt,
       ""},
      {"empty message skipped", frame(0x82, "") + frame(0x82, "x"), {"x", ""}, std::nullopt, ""},
      {"ping and pong unseen",
       frame(0x89, "pi") + frame(0x8A, "") + frame(0x82, "data"),
       {"data", ""},
       std::nullopt,
       ""},
      {"close ends", frame(0x88, "\x03\xe8") + frame(0x82, "late"), {""}, std::nullopt, ""},
      {"text", frame(0x81, "hi"), {}, IoErrorKind::InvalidData, "ws: unexpected text frame"},
      {"masked", frame(0x82, "m", true), {}, IoErrorKind::Other, "ws: masked frame from server"},
      {"reserved bits", frame(0xC2, "r"), {}, IoErrorKind::Other, "ws: reserved bits set in frame"},
      {"fragmented ping", frame(0x09, "p"), {}, IoErrorKind::Other, "ws: invalid control frame"},
      {"frame too large",
       frame(0x82, std::string(1048577, 'f')),
       {},
       IoErrorKind::Other,
       "ws: frame of 1048577 bytes exceeds the limit of 1048576"},
      {"message too large",
       frame(0x02, std::string(1048576, 'a')) + frame(0x00, std::string(1048576, 'b')) +
           frame(0x00, std::string(1048576, 'c')) + frame(0x00, std::string(1048576, 'd')) + frame(0x80, "e"),
       {},
       IoErrorKind::Other,
       "ws: message exceeds the limit of 4194304 bytes"},
      {"bad opcode", frame(0x83, ""), {}, IoErrorKind::Other, "ws: unknown opcode 3"},
      {"continuation first", frame(0x80, "c"), {}, IoErrorKind::Other, "ws: continuation without a message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome o = read_script(c.script);
    EXPECT_EQ(o.reads, c.reads);
    if (c.kind) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->kind(), *c.kind);
      EXPECT_EQ(o.error->message(), c.text);
    } else {
      EXPECT_FALSE(o.error) << o.error->message();
    }
  }
}

TEST(WsFrames, PingIsAnsweredAndCloseIsRepliedToByTheCodec) {
  ReadOutcome o = read_script(frame(0x89, "pi") + frame(0x88, "\x03\xe8"));
  // Client frames are masked: FIN|opcode, 0x80|len, 4 mask bytes, masked payload.
  ASSERT_GE(o.server_received.size(), 16u);
  EXPECT_EQ(static_cast<std::uint8_t>(o.server_received[0]), 0x8A);
  EXPECT_EQ(static_cast<std::uint8_t>(o.server_received[1]), 0x82);
  const std::string pong_mask = o.server_received.substr(2, 4);
  EXPECT_EQ(static_cast<char>(o.server_received[6] ^ pong_mask[0]), 'p');
  EXPECT_EQ(static_cast<std::uint8_t>(o.server_received[8]), 0x88);
  EXPECT_EQ(static_cast<std::uint8_t>(o.server_received[9]), 0x82);
}

TEST(WsFrames, AMessageLargerThanTheBufferIsServedInOrderBeforeTheNext) {
  ReadOutcome o = read_script(frame(0x82, "0123456789") + frame(0x82, "next"), 4);
  EXPECT_EQ(o.reads, (std::vector<std::string>{"0123", "4567", "89", "next", ""}));
}

TEST(WsRequest, CarriesOneHostAndTheConfiguredTarget) {
  koru_common::log::Capture capture;
  WsConfig config;
  config.host_header = "H";
  config.path = "/ws?ed=2048";
  config.extra_headers = {{"HOST", "other"}, {"X-Trace", "1"}, {"Origin", "https://o.example"}};
  auto l = layer(config);
  EXPECT_EQ(capture.count(koru_common::log::Level::Warn,
                          "ws: both host_header and extra_headers[\"Host\"] are set; host_header wins"),
            1u);
  ReadOutcome o;
  ScriptedServer server;
  server.script = frame(0x88, "");
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    co_await server.start();
    auto tcp = co_await connect_loopback(server.port);
    if (!tcp) co_return;
    auto s = co_await l->wrap(std::move(*tcp));
    if (!s) co_return;
    std::uint8_t b[16];
    (void)co_await (*s)->read(b);
  }));
  const std::string& r = server.request;
  EXPECT_TRUE(
      r.starts_with("GET /ws?ed=2048 HTTP/1.1\r\nHost: H\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "))
      << r;
  EXPECT_NE(r.find("\r\nx-trace: 1\r\nOrigin: https://o.example\r\n\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("other"), std::string::npos);
}

TEST(WsRequest, EarlyDataStreamsSendTheUpgradeOnTheirFirstReadOrShutdown) {
  // A read before any write: the upgrade goes out without an early-data
  // header. A shutdown before any write: the upgrade, then a close frame.
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first);
    ScriptedServer server;
    server.script = read_first ? frame(0x82, "hi") : "";
    WsConfig config;
    config.host_header = "h";
    config.max_early_data = 2048;
    auto l = layer(config);
    std::string first;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto done = co_await server.start();
      auto tcp = co_await connect_loopback(server.port);
      if (!tcp) co_return;
      auto s = co_await l->wrap(std::move(*tcp));
      if (!s) co_return;
      if (read_first) {
        std::uint8_t b[8];
        auto r = co_await (*s)->read(b);
        if (r) first.assign(reinterpret_cast<const char*>(b), *r);
      } else {
        EXPECT_TRUE(co_await (*s)->shutdown());
      }
      s->reset();
      co_await done->wait();
    }));
    EXPECT_EQ(server.request.find("Sec-WebSocket-Protocol"), std::string::npos) << server.request;
    EXPECT_TRUE(server.request.starts_with("GET / HTTP/1.1\r\n"));
    if (read_first) {
      EXPECT_EQ(first, "hi");
    } else {
      ASSERT_EQ(server.received.size(), 6u);  // a masked close frame without payload
      EXPECT_EQ(static_cast<std::uint8_t>(server.received[0]), 0x88);
      EXPECT_EQ(static_cast<std::uint8_t>(server.received[1]), 0x80);
    }
  }
}

TEST(WsRequest, ADroppedStreamEndsItsUpgradeAndClosesTheConnection) {
  // Early data fills its buffer and the upgrade goes out to a server that
  // never answers; the stream is dropped long before the upgrade's deadline.
  ScriptedServer server;
  server.answer = false;
  WsConfig config;
  config.host_header = "h";
  config.max_early_data = 4;
  auto l = layer(config, std::chrono::hours(1));
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto done = co_await server.start();
    auto tcp = co_await connect_loopback(server.port);
    if (!tcp) co_return;
    auto s = co_await l->wrap(std::move(*tcp));
    if (!s) co_return;
    auto w = co_await (*s)->write(bytes("ping"));
    EXPECT_TRUE(w && *w == 4u);
    while (server.request.empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    s->reset();
    co_await done->wait();  // the server saw the connection end
  })) << "the upgrade outlived its stream";
  EXPECT_NE(server.request.find("Sec-WebSocket-Protocol: cGluZw"), std::string::npos) << server.request;
}

TEST(WsConfigCheck, RefusedSettingsAndTheEarlyDataCeiling) {
  struct Case {
    WsConfig config;
    std::string text;
  } cases[] = {
      {WsConfig{"/", {}, std::nullopt, std::nullopt, 0},
       "invalid config: ws: host_header must be set; fall back to the proxy server address in the config "
       "layer"},
      {WsConfig{"/a b", {}, "h", std::nullopt, 0},
       "invalid config: ws: invalid request config: invalid uri character"},
      {WsConfig{"/", {{"bad name", "v"}}, "h", std::nullopt, 0},
       "invalid config: ws: invalid request config: invalid HTTP header name"},
      {WsConfig{"/", {{"X", "line\nbreak"}}, "h", std::nullopt, 0},
       "invalid config: ws: invalid request config: failed to parse header value"},
      {WsConfig{"/", {}, "h", "bad:name", 10},
       "invalid config: ws: invalid request config: invalid HTTP header name"},
  };
  for (const Case& c : cases) {
    auto l = WsLayer::create(c.config);
    ASSERT_FALSE(l) << c.text;
    EXPECT_EQ(l.error().message(), c.text);
  }
  for (std::size_t limit : {std::size_t{2048}, std::size_t{4096}}) {
    koru_common::log::Capture capture;
    WsConfig config;
    config.host_header = "h";
    config.max_early_data = limit;
    auto l = layer(config);
    std::size_t accepted = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      asio::ip::tcp::acceptor silent(co_await asio::this_coro::executor,
                                     {asio::ip::make_address("127.0.0.1"), 0});
      auto tcp = co_await connect_loopback(silent.local_endpoint().port());
      if (!tcp) co_return;
      auto s = co_await l->wrap(std::move(*tcp));
      if (!s) co_return;
      auto w = co_await (*s)->write(bytes(std::string(5000, 'e')));
      if (w) accepted = *w;
    }));
    EXPECT_EQ(accepted, 2048u);
    EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "exceeds the 2048-byte ceiling; clamped"),
              limit > 2048 ? 1u : 0u);
  }
}

TEST(WsDeadline, ASilentServerFailsTheUpgradeAtTheLimit) {
  // Early data off: wrap fails. Early data on: the next operation fails with
  // TimedOut, and every later one with the resolved text.
  for (std::size_t early : {std::size_t{0}, std::size_t{16}}) {
    SCOPED_TRACE(early);
    ScriptedServer server;
    server.answer = false;
    WsConfig config;
    config.host_header = "h";
    config.max_early_data = early;
    // The limit runs on the layer's clock: a tick short of it the upgrade
    // still waits.
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    auto l = layer(config, std::chrono::milliseconds(100), clock);
    std::optional<std::string> wrap_error;
    std::optional<koru_common::IoError> first, second;
    bool over_early = false;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      co_await server.start();
      auto tcp = co_await connect_loopback(server.port);
      if (!tcp) co_return;
      bool over = false, advanced = false;
      asio::co_spawn(
          ex,
          koru_test::step_through_limit(*clock, std::chrono::milliseconds(100), over, over_early, &advanced),
          asio::detached);
      auto s = co_await l->wrap(std::move(*tcp));
      if (!s) {
        wrap_error = s.error().message();
      } else {
        std::uint8_t b[8];
        if (auto r = co_await (*s)->read(b); !r) first = r.error();
        if (auto w = co_await (*s)->write(bytes("x")); !w) second = w.error();
      }
      over = true;
      while (!advanced) co_await asio::post(ex, asio::use_awaitable);
    }));
    EXPECT_FALSE(over_early);
    if (early == 0) {
      EXPECT_EQ(wrap_error, "websocket handshake: ws upgrade timed out after 100ms");
    } else {
      ASSERT_TRUE(first && second);
      EXPECT_EQ(first->kind(), IoErrorKind::TimedOut);
      EXPECT_EQ(first->message(), "ws upgrade timed out after 100ms");
      EXPECT_EQ(second->message(), "ws upgrade task already resolved");
    }
  }
}

}  // namespace
