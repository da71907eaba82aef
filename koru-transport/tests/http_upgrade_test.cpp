// The HTTP upgrade transport: its request and refused settings, the answer
// parser over scripted server bytes, and an in-test upgrade server on
// loopback that answers 101 with data in the same segment and then echoes,
// reached through a stream that sends nothing until it is flushed.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "koru_transport/http_upgrade.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using koru_common::IoResult;

std::vector<std::uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HttpUpgradeRequest, TextAndRefusedSettings) {
  HttpUpgradeLayer plain("/up?x=1", {{"X-Tab", "a\tb"}, {"Host", "given"}, {"x-tab", "2"}}, std::nullopt);
  EXPECT_EQ(plain.build_request().value(),
            "GET /up?x=1 HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "X-Tab: a\tb\r\nHost: given\r\nx-tab: 2\r\n\r\n");
  EXPECT_TRUE(HttpUpgradeLayer("/caf\xc3\xa9", {}, "h").build_request());
  EXPECT_TRUE(HttpUpgradeLayer("/", std::vector<std::pair<std::string, std::string>>(64, {"X", "v"}), "h")
                  .build_request());
  struct Case {
    HttpUpgradeLayer layer;
    std::string text;
  } cases[] = {
      {{"ws", {}, std::nullopt}, "httpupgrade: path must start with '/'"},
      {{"", {}, std::nullopt}, "httpupgrade: path must start with '/'"},
      {{"/a b", {}, std::nullopt}, "httpupgrade: path contains whitespace or control bytes"},
      {{"/a\tb", {}, std::nullopt}, "httpupgrade: path contains whitespace or control bytes"},
      {{"/", {}, "h h"}, "httpupgrade: host_header contains whitespace or control bytes"},
      {{"/", std::vector<std::pair<std::string, std::string>>(65, {"X", "v"}), std::nullopt},
       "httpupgrade: too many extra headers (65, max 64)"},
      {{"/", {{"a b", "v"}}, std::nullopt}, "httpupgrade: invalid extra header name \"a b\""},
      {{"/", {{"a:b", "v"}}, std::nullopt}, "httpupgrade: invalid extra header name \"a:b\""},
      {{"/", {{"", "v"}}, std::nullopt}, "httpupgrade: invalid extra header name \"\""},
      {{"/", {{"X", "a\rb"}}, std::nullopt}, "httpupgrade: invalid value for extra header \"X\""},
  };
  for (const Case& c : cases) {
    auto r = c.layer.build_request();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "invalid config: " + c.text);
  }
}

TEST(HttpUpgradeAnswer, ParsedAcrossReadsWithItsFailures) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> script;
    std::size_t max_read;
    std::optional<std::string> error;
    std::string first_read;
  } cases[] = {
      {"terminator split",
       {v("HTTP/1.1 101 Switching Protocols\r\nupgrade: anything\r\n\r"), v("\ndata")},
       4096,
       std::nullopt,
       "data"},
      {"byte by byte", {v("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\nxy")}, 1, std::nullopt, "x"},
      {"200",
       {v("HTTP/1.1 200 OK\r\n\r\n")},
       4096,
       "http upgrade: server returned 200, expected 101 Switching Protocols",
       ""},
      {"no upgrade",
       {v("HTTP/1.1 101 OK\r\nConnection: upgrade\r\n\r\n")},
       4096,
       "http upgrade: server returned 101 without Upgrade header",
       ""},
      {"closed",
       {std::vector<std::uint8_t>(100, 'h')},
       4096,
       "http upgrade: connection closed before receiving HTTP response",
       ""},
      {"too long",
       {std::vector<std::uint8_t>(9000, 'h')},
       4096,
       "http upgrade: HTTP response headers exceeded 8192 bytes",
       ""},
      {"garbage",
       {v("SSH-2.0\r\n\r\n")},
       4096,
       "http upgrade: HTTP response parse error: invalid HTTP version",
       ""},
      {"bad header",
       {v("HTTP/1.1 101 OK\r\nBad Name: x\r\n\r\n")},
       4096,
       "http upgrade: HTTP response parse error: invalid header name",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<ScriptedStream>();
    inner->reads = {c.script.begin(), c.script.end()};
    inner->max_read = c.max_read;
    HttpUpgradeLayer layer("/", {}, "h");
    std::optional<std::string> error;
    std::string first;
    std::size_t reads_over_head = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      ScriptedStream* raw = inner.get();
      auto s = co_await layer.wrap(std::move(inner));
      if (!s) {
        error = s.error().message();
        co_return;
      }
      const int before = raw->read_calls;
      std::uint8_t b[64];
      auto r = co_await (*s)->read(b);
      if (r) first.assign(b, b + *r);
      reads_over_head = static_cast<std::size_t>(raw->read_calls - before);
    }));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(first, c.first_read);
    // Bytes behind the head are served without reading the inner stream;
    // with nothing behind it the inner stream itself is handed on.
    if (!c.error) {
      EXPECT_EQ(reads_over_head, c.max_read == 1 ? 1u : 0u);
    }
  }
}

// A stream that sends nothing until flushed, as a layer that seals records
// on flush does.
class HoldingStream final : public koru_common::ProxyStream {
 public:
  explicit HoldingStream(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return co_await inner_->read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    held_.insert(held_.end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override {
    auto w = co_await koru_common::write_all(*inner_, held_);
    held_.clear();
    co_return w;
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await inner_->shutdown(); }

 private:
  koru_common::ProxyStreamPtr inner_;
  std::vector<std::uint8_t> held_;
};

asio::awaitable<void> upgrade_server(asio::ip::tcp::acceptor acceptor, std::string* request) {
  using asio::experimental::as_tuple;
  auto [ec, sock] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::string buf;
  auto [e1, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                 as_tuple(asio::use_awaitable));
  if (e1) co_return;
  *request = buf.substr(0, n);
  // The answer and the first data bytes in one segment.
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nWELCOME";
  auto [e2, m] = co_await asio::async_write(sock, asio::buffer(answer), as_tuple(asio::use_awaitable));
  if (e2) co_return;
  char chunk[4096];
  for (;;) {
    auto [e3, k] = co_await sock.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable));
    if (e3) co_return;
    auto [e4, w] = co_await asio::async_write(sock, asio::buffer(chunk, k), as_tuple(asio::use_awaitable));
    if (e4) co_return;
  }
}

TEST(HttpUpgradePeer, AnswerWithDataInOneSegmentThenRawEcho) {
  std::string request, first, echoed;
  HttpUpgradeLayer layer("/tunnel", {{"X-Id", "7"}}, "up.example");
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                     {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    asio::co_spawn(co_await asio::this_coro::executor, upgrade_server(std::move(acceptor), &request),
                   asio::detached);
    auto tcp = co_await connect_loopback(port);
    if (!tcp) co_return;
    auto s = co_await layer.wrap(std::make_unique<HoldingStream>(std::move(*tcp)));
    if (!s) {
      ADD_FAILURE() << s.error().message();
      co_return;
    }
    std::uint8_t b[64];
    auto r = co_await (*s)->read(b);
    if (r) first.assign(b, b + *r);
    const std::string payload = "raw bytes, no framing";
    (void)co_await (*s)->write(
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    (void)co_await (*s)->flush();
    while (echoed.size() < payload.size()) {
      auto e = co_await (*s)->read(b);
      if (!e || *e == 0) break;
      echoed.append(reinterpret_cast<const char*>(b), *e);
    }
  }));
  EXPECT_EQ(request,
            "GET /tunnel HTTP/1.1\r\nHost: up.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Id: "
            "7\r\n\r\n");
  EXPECT_EQ(first, "WELCOME");
  EXPECT_EQ(echoed, "raw bytes, no framing");
}

}  // namespace
