// The download client against a scripted loopback server that writes exact
// bytes: redirects and credential stripping, reserved headers, Content-Length
// conflicts, chunk edge cases, limits and short timeouts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/proxy_error.hpp>
#include <koru_common/stream.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "internal_http/internal_http.hpp"
#include "support/scripted_http_server.hpp"

namespace {

using namespace koru_config::internal_http;
using koru_common::log::Capture;
using koru_common::log::Level;

// Generous bounds: a loaded machine must not turn a slow answer into a
// timeout. The timeout case sets its own short one against a server that
// never ends the response.
Limits short_limits(std::chrono::milliseconds response = std::chrono::milliseconds(10000)) {
  Limits l;
  l.dial_timeout = std::chrono::milliseconds(10000);
  l.response_timeout = response;
  return l;
}

FetchResult<HttpResponse> run_fetch(std::string url, Headers headers = {},
                                    std::size_t max_body = kDefaultMaxBody, Limits limits = short_limits()) {
  asio::io_context io;
  std::optional<FetchResult<HttpResponse>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await fetch(url, headers, nullptr, max_body, false, limits));
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!out) return koru_common::fail(FetchError{false, "test: the fetch did not end"});
  return std::move(*out);
}

std::string body_of(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

class InternalHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.port(), 0) << "the scripted server did not start"; }
  test_support::ScriptedServer server_;
};

TEST_F(InternalHttp, Outcomes) {
  struct Case {
    std::string path;
    std::string expected;  // "body:<text>" or the error text
    std::size_t max_body = kDefaultMaxBody;
  };
  const Case cases[] = {
      {"/ok", "body:hello"},
      {"/hop/5", "body:arrived"},
      {"/hop/6", "too many redirects (> 5)"},
      {"/relative/a", "body:next"},
      {"/to-ftp", "unsupported URL scheme 'ftp'"},
      {"/bad-location", "bad redirect Location: "},
      {"/status/304", "HTTP 304 redirect without Location header"},
      {"/status/300", "HTTP 300 redirect without Location header"},
      {"/status/404", "HTTP 404"},
      {"/status/100", "HTTP 100"},
      {"/cl-equal", "body:hello"},
      {"/cl-conflict", "conflicting Content-Length headers"},
      {"/cl-invalid", "invalid Content-Length header"},
      {"/cl-big", "response exceeds max body size (100 bytes)", 100},
      {"/cl-short", "response body length does not match Content-Length"},
      {"/cl-long", "response body length does not match Content-Length"},
      {"/cl-chunked", "body:hello!"},
      {"/chunk-bare-lf", "incomplete chunk-size line"},
      {"/chunk-bad-size", "invalid chunk size: 'zz' is not a hexadecimal size"},
      {"/chunk-huge-size", "invalid chunk size: '1ffffffffffffffff' is not a hexadecimal size"},
      {"/chunk-no-crlf", "incomplete chunk data"},
      {"/chunk-eof-data", "incomplete chunk data"},
      {"/chunk-early-eof", "early eof"},
      {"/chunk-no-trailer-end", "incomplete chunked response trailers"},
      {"/chunk-endless", "response exceeds max body size (4096 bytes)", 4096},
      {"/head-endless", "HTTP response headers exceed 65536 bytes"},
      {"/head-eof", "incomplete HTTP response (no header terminator)"},
      {"/many-headers", "response parse error: too many headers"},
      {"/bad-version", "response parse error: invalid HTTP version"},
      {"/leading-blank", "body:body"},
      {"/nolength/300", "body:" + std::string(300, 'z'), 300},
      {"/nolength/301", "response exceeds max body size (300 bytes)", 300},
      // Bodies past the buffer's first sizes, with the limit between two of
      // them: the buffer stops at the limit, the check stays exact.
      {"/nolength/9437185", "body:" + std::string(9437185, 'z'), 9437185},
      {"/nolength/9437185", "response exceeds max body size (9437184 bytes)", 9437184},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = run_fetch(server_.url(c.path), {}, c.max_body);
    if (c.expected.starts_with("body:")) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(body_of(*got), c.expected.substr(5));
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().proxy_dial);
      if (c.expected.ends_with(": "))
        EXPECT_TRUE(got.error().text.starts_with(c.expected)) << got.error().text;
      else
        EXPECT_EQ(got.error().text, c.expected);
    }
  }
}

// The server sends the whole Content-Length body and keeps the connection
// open for ten seconds: the response bound ends the exchange.
TEST_F(InternalHttp, ResponseTimeout) {
  auto got = run_fetch(server_.url("/hang-after-body"), {}, kDefaultMaxBody,
                       short_limits(std::chrono::milliseconds(500)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "response read timed out after 500ms");
}

// A streamed body reaches the sink piece by piece and nothing of it stays in
// the response; its read limit counts time without progress, and the whole
// download has a bound of its own.
TEST_F(InternalHttp, StreamedBodies) {
  struct Case {
    const char* name;
    std::string path;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds whole;
    std::string outcome;   // "ok" or the error text
    std::size_t streamed;  // bytes handed to the sink
  };
  const Case cases[] = {
      {"whole body", "/nolength/100000", std::chrono::milliseconds(10000), std::chrono::milliseconds(20000),
       "ok", 100000},
      {"chunked", "/cl-chunked", std::chrono::milliseconds(10000), std::chrono::milliseconds(20000), "ok", 6},
      {"a stall ends it", "/hang-after-body", std::chrono::milliseconds(300),
       std::chrono::milliseconds(20000), "response read made no progress for 300ms", 5},
      {"a body that keeps coming ends at the whole bound", "/chunk-endless", std::chrono::milliseconds(10000),
       std::chrono::milliseconds(500), "response read did not finish within 500ms", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = short_limits(c.idle);
    limits.whole_timeout = c.whole;
    std::size_t streamed = 0;
    BodySink sink = [&](std::span<const std::uint8_t> piece) -> koru_common::Result<void, std::string> {
      streamed += piece.size();
      return {};
    };
    asio::io_context io;
    std::optional<FetchResult<HttpResponse>> out;
    asio::co_spawn(io, fetch_to(server_.url(c.path), {}, nullptr, kDefaultMaxBody, false, sink, limits),
                   [&](std::exception_ptr, FetchResult<HttpResponse> got) { out.emplace(std::move(got)); });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out ? std::string("ok") : (*out).error().text, c.outcome);
    if (*out) {
      EXPECT_TRUE((*out)->body.empty());
    }
    if (c.streamed > 0) {
      EXPECT_EQ(streamed, c.streamed);
    }
  }
  // A sink that refuses ends the download with its text.
  BodySink refusing = [](std::span<const std::uint8_t>) -> koru_common::Result<void, std::string> {
    return koru_common::fail(std::string("disk full"));
  };
  asio::io_context io;
  std::optional<FetchResult<HttpResponse>> out;
  asio::co_spawn(io,
                 fetch_to(server_.url("/ok"), {}, nullptr, kDefaultMaxBody, false, refusing, short_limits()),
                 [&](std::exception_ptr, FetchResult<HttpResponse> got) { out.emplace(std::move(got)); });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ((*out).error().text, "disk full");
}

TEST_F(InternalHttp, ResponseHeadersKeepOrderCaseAndDropNonUtf8) {
  auto got = run_fetch(server_.url("/ok"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->headers, (Headers{{"Content-Length", "5"}, {"X-Case", "Kept"}, {"x-last", "1"}}));
}

// The request head as the server received it (the /echo path answers it).
TEST_F(InternalHttp, RequestHead) {
  Capture capture;
  auto got = run_fetch(
      server_.url("/echo?q=1#frag"),
      {{"accept", "text/plain"}, {"HOST", "evil"}, {"X-Tab", "a\tb\xc3\xa9"}, {"user-AGENT", "ua/1"}});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(body_of(*got),
            fmt::format("GET /echo?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\n"
                        "Accept-Encoding: identity\r\nConnection: close\r\naccept: text/plain\r\n"
                        "X-Tab: a\tb\xc3\xa9\r\nuser-AGENT: ua/1\r\n\r\n",
                        server_.port()));
  EXPECT_TRUE(capture.contains(Level::Debug, "ignoring reserved provider header \"HOST\""));

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Bad Name", "v"}, {"X-Ok", "line\nfeed"}, {"", "v"}, {"X-Del", "a\x7f"}}) {
    auto bad = run_fetch(server_.url("/echo"), {{name, value}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, fmt::format("invalid HTTP header \"{}\"", name));
  }
}

// Credentials go when a redirect leaves the origin and stay gone when a later
// one comes back; a redirect within the origin keeps them.
TEST_F(InternalHttp, RedirectsStripCredentialsAcrossOrigins) {
  const Headers headers{{"Authorization", "Basic eA=="}, {"COOKIE", "a=1"}, {"X-Keep", "1"}};
  auto same = run_fetch(server_.url("/same"), headers);
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_NE(body_of(*same).find("Authorization: Basic eA==\r\n"), std::string::npos);
  EXPECT_NE(body_of(*same).find("COOKIE: a=1\r\n"), std::string::npos);

  auto cross = run_fetch(server_.url("/cross"), headers);
  ASSERT_TRUE(cross) << cross.error().text;
  EXPECT_EQ(body_of(*cross).find("Authorization"), std::string::npos);
  EXPECT_EQ(body_of(*cross).find("COOKIE"), std::string::npos);
  EXPECT_NE(body_of(*cross).find("X-Keep: 1\r\n"), std::string::npos);
}

TEST_F(InternalHttp, UrlAndConnectErrors) {
  EXPECT_TRUE(run_fetch("not a url").error().text.starts_with("invalid URL: "));
  EXPECT_EQ(run_fetch("ftp://127.0.0.1/x").error().text, "unsupported URL scheme 'ftp'");
  EXPECT_EQ(run_fetch("HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/ok")->body.size(), 5u);
  // A port nobody listens on: bound once, then closed.
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = acceptor.local_endpoint().port();
  }
  auto refused = run_fetch(fmt::format("http://127.0.0.1:{}/", closed));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with(fmt::format("connect to 127.0.0.1:{}: ", closed)))
      << refused.error().text;
}

// An outbound whose dials after the first `good` ones never finish; the good
// ones connect straight to the destination.
class StuckOutbound final : public koru_common::OutboundAdapter {
 public:
  explicit StuckOutbound(int good) : good_(good) {}
  std::string_view name() const noexcept override { return "stuck"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Http; }
  bool support_udp() const override { return false; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& md) override {
    const auto ex = co_await asio::this_coro::executor;
    if (dials_++ < good_) {
      asio::ip::tcp::socket s(ex);
      co_await s.async_connect({asio::ip::make_address(std::string(md.host.view())), md.destination_port},
                               asio::use_awaitable);
      co_return koru_common::ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(s)));
    }
    asio::steady_timer never(ex, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return koru_common::fail(koru_common::ProxyError::proxy("woke up"));
  }
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata&) override {
    co_return koru_common::fail(koru_common::ProxyError::proxy("no udp"));
  }
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  int good_;
  int dials_ = 0;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

// A proxy dial that does not finish in time is a proxy dial error; the direct
// retry covers it on the first request only, and only where allowed.
TEST_F(InternalHttp, ProxyDialTimeoutAndTheDirectRetry) {
  Limits limits = short_limits();
  // Long enough that the good dials finish on a loaded machine.
  limits.dial_timeout = std::chrono::milliseconds(900);
  const auto run = [&](std::string path, int good, bool retry) {
    asio::io_context io;
    std::optional<FetchResult<HttpResponse>> out;
    auto proxy = std::make_shared<StuckOutbound>(good);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await fetch(server_.url(path), {}, proxy, kDefaultMaxBody, retry, limits));
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    return out ? std::move(*out) : koru_common::fail(FetchError{false, "test: the fetch did not end"});
  };
  const std::string timed_out = "dial via proxy 'stuck' timed out after 900ms";
  auto plain = run("/ok", 0, false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().proxy_dial);
  EXPECT_EQ(plain.error().text, timed_out);

  Capture capture;
  auto retried = run("/ok", 0, true);
  ASSERT_TRUE(retried) << retried.error().text;
  EXPECT_EQ(body_of(*retried), "hello");
  EXPECT_TRUE(capture.contains(Level::Warn, timed_out + "; falling back to a direct fetch"));

  // The first request goes through; the one after the redirect times out.
  auto after_redirect = run("/hop/1", 1, true);
  ASSERT_FALSE(after_redirect);
  EXPECT_EQ(after_redirect.error().text, timed_out);
}

TEST(InternalHttpWire, ParseHead) {
  struct Case {
    std::string head;
    std::string expected;  // "status N" or the error
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "status 200"},
      {"HTTP/1.0 404\r\n\r\n", "status 404"},
      {"\r\nHTTP/1.1 204 No Content\nX: y\n\n", "status 204"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "incomplete"},
      {"HTTP/1.1 20 OK\r\n\r\n", "invalid status code"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "invalid status code"},
      {"HTTP/1.2 200 OK\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", "invalid header line"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "invalid header name"},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "invalid header line"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_response_head(c.head, 64);
    EXPECT_EQ(parsed ? fmt::format("status {}", parsed->status) : parsed.error(), c.expected) << c.head;
  }
}

// Seeded mutations of a full response head: every copy parses to a status
// of three digits with at most the allowed headers, or to an error text.
TEST(InternalHttpWire, MutatedHeadsEndInValues) {
  const std::string good =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
      "Transfer-Encoding: chunked\r\nLocation: http://127.0.0.1:1/x?y=z\r\nX-A: b\r\n\r\n";
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string head = good;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !head.empty(); ++e) {
      const std::size_t at = rng() % head.size();
      switch (rng() % 4) {
        case 0: head[at] = static_cast<char>(rng()); break;
        case 1: head.erase(at, 1 + rng() % 8); break;
        case 2: head.insert(at, 1, "\r\n: \t\0"[rng() % 6]); break;
        default: head.insert(at, head.substr(at, 1 + rng() % 24)); break;
      }
    }
    auto parsed = parse_response_head(head, 8);
    if (parsed) {
      EXPECT_GE(parsed->status, 0) << head;
      EXPECT_LE(parsed->status, 999) << head;
      EXPECT_LE(parsed->headers.size(), 8u) << head;
    } else {
      EXPECT_FALSE(parsed.error().empty()) << head;
    }
  }
}

}  // namespace
