// Request heads: grammar, framing, Connection and Upgrade rules, target
// helpers, Basic credentials, the head reader and the body boundary.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "koru_common/http_head.hpp"

namespace koru_common::http_head {
namespace {

std::string_view error_of(std::string_view head) {
  auto r = parse_request_head(head);
  return r ? std::string_view("ok") : r.error();
}

TEST(HttpHead, RequestGrammarTable) {
  struct Case {
    std::string_view head, expect;
  };
  const Case cases[] = {
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", "ok"},
      {"get / HTTP/1.0\r\n\r\n", "ok"},  // a lower-case method passes
      {"GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", "ok"},
      {"GET / HTTP/1.1\n\n", "invalid HTTP line ending"},
      {"GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", "invalid HTTP line ending"},
      {"GET / HTTP/1.1\r\n\r", "invalid HTTP line ending"},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", "non-ASCII HTTP request line"},
      {"GET  / HTTP/1.1\r\n\r\n", "invalid HTTP request line"},
      {"GET / HTTP/1.1 \r\n\r\n", "invalid HTTP request line"},
      {"GET / HTTP/2.0\r\n\r\n", "invalid HTTP request line"},
      {"GET / http/1.1\r\n\r\n", "invalid HTTP request line"},
      {"G(T / HTTP/1.1\r\n\r\n", "invalid HTTP request line"},
      {"GET / x HTTP/1.1\r\n\r\n", "invalid HTTP request line"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP header missing colon"},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", "invalid HTTP header name"},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", "invalid HTTP header name"},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", "invalid HTTP header value"},
      {"GET / HTTP/1.1\r\nA: \tb\xff\r\n\r\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.head), c.expect) << c.head;

  auto r = parse_request_head(std::string_view("GET http://a/x HTTP/1.1\r\nHost:  a\r\n\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers[0].value, "  a");  // untrimmed
  EXPECT_EQ(r->headers[0].line, "Host:  a");
  EXPECT_TRUE(std::holds_alternative<NoBody>(r->framing));
  EXPECT_FALSE(r->upgrade);
}

TEST(HttpHead, FramingConnectionAndUpgradeTable) {
  struct Case {
    std::string_view headers;  // header lines, each ending in CR LF
    std::string_view version;
    std::string_view expect;  // "none", "cl=N", "chunked", "upgrade" or the error
  };
  const Case cases[] = {
      {"Content-Length: 5, 5\r\n", "HTTP/1.1", "cl=5"},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", "HTTP/1.1", "cl=5"},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", "HTTP/1.1", "conflicting Content-Length values"},
      {"Content-Length: +5\r\n", "HTTP/1.1", "invalid Content-Length"},
      {"Content-Length: \r\n", "HTTP/1.1", "invalid Content-Length"},
      {"Content-Length: 5,\r\n", "HTTP/1.1", "invalid Content-Length"},
      {"Content-Length: 18446744073709551616\r\n", "HTTP/1.1", "invalid Content-Length"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1", "chunked"},
      {"Transfer-Encoding: gzip;q=\"a\\\"b\", chunked\r\n", "HTTP/1.1", "chunked"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", "HTTP/1.1",
       "Transfer-Encoding with Content-Length is ambiguous"},
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.0", "Transfer-Encoding on an HTTP/1.0 request"},
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1", "invalid request Transfer-Encoding"},
      {"Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1", "invalid request Transfer-Encoding"},
      {"Transfer-Encoding: chunked;a=b\r\n", "HTTP/1.1", "invalid request Transfer-Encoding"},
      {"Transfer-Encoding: gzip,,chunked\r\n", "HTTP/1.1", "invalid Transfer-Encoding"},
      {"Transfer-Encoding: chunked,\r\n", "HTTP/1.1", "invalid Transfer-Encoding"},
      {"Transfer-Encoding:  \r\n", "HTTP/1.1", "invalid Transfer-Encoding"},
      {"Transfer-Encoding: gzip;=b, chunked\r\n", "HTTP/1.1", "invalid Transfer-Encoding parameter"},
      {"Transfer-Encoding: gzip;a, chunked\r\n", "HTTP/1.1", "invalid Transfer-Encoding parameter"},
      {"Transfer-Encoding: gzip;a=, chunked\r\n", "HTTP/1.1", "invalid Transfer-Encoding parameter value"},
      {"Transfer-Encoding: gzip;a=\"x\r\n", "HTTP/1.1", "unterminated Transfer-Encoding quoted string"},
      {"Connection: keep-alive,, close\r\n", "HTTP/1.1", "none"},
      {"Connection: Host\r\n", "HTTP/1.1", "Connection header names an HTTP framing field"},
      {"Connection: a b\r\n", "HTTP/1.1", "invalid Connection header"},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\n", "HTTP/1.1", "upgrade"},
      {"Connection: upgrade\r\nUpgrade: websocket\r\nContent-Length: 1\r\n", "HTTP/1.1",
       "HTTP Upgrade request must not have a body"},
      {"Connection: upgrade\r\nUpgrade: websocket/\r\n", "HTTP/1.1", "invalid Upgrade protocol"},
      {"Connection: upgrade\r\nUpgrade: a/b/c\r\n", "HTTP/1.1", "invalid Upgrade protocol"},
      {"Connection: upgrade\r\n", "HTTP/1.1", "Connection: upgrade requires an Upgrade protocol"},
      {"Connection: upgrade\r\nUpgrade: websocket\r\n", "HTTP/1.0", "HTTP Upgrade requires HTTP/1.1"},
      {"Upgrade: websocket\r\n", "HTTP/1.1", "none"},  // no Connection token: not an upgrade
  };
  for (const auto& c : cases) {
    const std::string head = "GET / " + std::string(c.version) + "\r\n" + std::string(c.headers) + "\r\n";
    auto r = parse_request_head(std::string_view(head));
    std::string got;
    if (!r) {
      got = r.error();
    } else if (r->upgrade) {
      got = "upgrade";
    } else if (const auto* cl = std::get_if<ContentLength>(&r->framing)) {
      got = "cl=" + std::to_string(cl->length);
    } else {
      got = std::holds_alternative<Chunked>(r->framing) ? "chunked" : "none";
    }
    EXPECT_EQ(got, c.expect) << c.headers;
  }
  // bytes the header-value check lets through never reach these two refusals
  // from a parsed head; the framing check meets them on its own
  const auto te = [](std::string_view v) {
    return request_framing({HeaderLine{"Transfer-Encoding", v, ""}}, "HTTP/1.1");
  };
  EXPECT_EQ(te("gzip;a=\"x\x01\", chunked").error(), "invalid Transfer-Encoding quoted string");
  EXPECT_EQ(te("gzip;a=\"x\\\x01\", chunked").error(), "invalid Transfer-Encoding quoted pair");
}

TEST(HttpHead, TargetHelpers) {
  struct Case {
    std::string_view target;
    HostPort expect;
  };
  const Case cases[] = {
      {"http://example.com/x", {"example.com", 80}},
      {"HTTP://Example.com:8080/x", {"Example.com", 8080}},  // schemes in any case
      {"https://h/", {"h", 443}},
      {"ws://h:+81", {"h", 81}},
      {"http://h?x=1", {"h", 80}},
      {"http://[::1]:8080/", {"[::1]", 8080}},
      {"http://[::1]/", {"[::1]", 80}},
      {"http://h:0/", {"", 0}},
      {"http://h:99999/", {"h:99999", 80}},
      {"/origin", {"", 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(authority_of_target(c.target), c.expect) << c.target;
  EXPECT_EQ(target_scheme("hTtPs://x/"), TargetScheme::Https);
  EXPECT_EQ(target_scheme("/x"), TargetScheme::None);

  const auto headers = [](std::string_view block) {
    static std::string keep;
    keep = "GET / HTTP/1.1\r\n" + std::string(block) + "\r\n";
    return parse_request_head(std::string_view(keep))->headers;
  };
  EXPECT_EQ(find_host_header(headers("Host:  a.b \r\n")), "a.b");
  EXPECT_EQ(find_host_header(headers("Host: a\r\nHost: b\r\n")), std::nullopt);
  EXPECT_EQ(find_host_header(headers("Host:   \r\n")), std::nullopt);
  EXPECT_EQ(find_host_header(headers("X: y\r\n")), std::nullopt);

  EXPECT_EQ(parse_host_ip("[::1]"), asio::ip::make_address("::1"));
  EXPECT_EQ(parse_host_ip("10.0.0.1"), asio::ip::make_address("10.0.0.1"));
  EXPECT_EQ(parse_host_ip("10.0.0.01"), std::nullopt);
  EXPECT_EQ(parse_host_ip("example.com"), std::nullopt);

  // "user:pa:ss" and a few malformed forms
  auto creds = proxy_authorization_basic(headers("Proxy-Authorization:  Basic dXNlcjpwYTpzcw== \r\n"));
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user, "user");
  EXPECT_EQ(creds->password, "pa:ss");
  for (std::string_view bad :
       {"Proxy-Authorization: Bearer dXNlcjpwYTpzcw==\r\n", "Proxy-Authorization: Basic dXNlcjpwYTpzcw\r\n",
        "Proxy-Authorization: Basic\r\n", "Proxy-Authorization: Basic dXNlcg==\r\n"})
    EXPECT_FALSE(proxy_authorization_basic(headers(bad))) << bad;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HttpHead, BodyBoundary) {
  BodyBoundary chunked = BodyBoundary::from_framing(Chunked{});
  const std::string_view body = "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  EXPECT_EQ(*chunked.advance(bytes(body.substr(0, 10))), 10u);
  EXPECT_EQ(*chunked.advance(bytes(body.substr(10))), body.size() - 10 - 4);  // stops before NEXT
  EXPECT_TRUE(chunked.is_done());
  EXPECT_EQ(chunked.advance(bytes("x")).error().message(), "bytes arrived after the request body boundary");

  BodyBoundary cl = BodyBoundary::from_framing(ContentLength{3});
  EXPECT_EQ(*cl.advance(bytes("ab")), 2u);
  EXPECT_EQ(*cl.advance(bytes("cd")), 1u);
  EXPECT_TRUE(cl.is_done());
  EXPECT_TRUE(BodyBoundary::from_framing(ContentLength{0}).is_done());
  EXPECT_TRUE(BodyBoundary::from_framing(NoBody{}).is_done());

  struct Case {
    std::string input, error;
  };
  const std::vector<Case> cases = {
      {"5\rx", "chunk size CR is not followed by LF"},
      {"\r\n", "empty chunk size"},
      {"5\n", "chunk size contains a bare LF"},
      {"5;\x01", "invalid chunk extension"},
      {std::string(17, 'F'), "chunk size is too large"},
      {" 5\r\n", "invalid chunk size"},
      {"1\r\nab", "chunk data is not followed by CRLF"},
      {"0\r\nA\rb", "trailer CR is not followed by LF"},
      {"0\r\nA\n", "chunked trailers contain a bare LF"},
      {"0\r\nA\x01", "invalid chunked trailer byte"},
      {"1" + std::string(8190, ';') + "\r\n", "chunk size line is too large"},
      {"0\r\n" + std::string(8193, 'a'), "chunked trailers are too large"},
  };
  for (const auto& c : cases) {
    BodyBoundary b = BodyBoundary::from_framing(Chunked{});
    auto r = b.advance(bytes(c.input));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  }
  BodyBoundary at_limit = BodyBoundary::from_framing(Chunked{});  // 8192 bytes with CR LF pass
  EXPECT_TRUE(at_limit.advance(bytes("1" + std::string(8189, ';') + "\r\n")));
  BodyBoundary sixteen = BodyBoundary::from_framing(Chunked{});
  EXPECT_TRUE(sixteen.advance(bytes(std::string(16, 'F'))));
}

// Hands out fixed chunks, then end of stream.
class ChunkStream final : public ProxyStream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (next_ == chunks_.size()) co_return std::size_t(0);
    std::string& c = chunks_[next_];
    const std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) ++next_;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
    co_return d.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

IoResult<RequestHead> read_head(std::vector<std::string> chunks) {
  asio::io_context io;
  ChunkStream s(std::move(chunks));
  auto f = asio::co_spawn(io, read_request_head(s), asio::use_future);
  io.run();
  return f.get();
}

// The same with the first chunk taken in by the caller before the read.
IoResult<RequestHead> read_head_after_first(std::vector<std::string> chunks) {
  RequestHeadReader reader;
  const std::string first = chunks.front();
  chunks.erase(chunks.begin());
  if (auto done = reader.add(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())))
    return std::move(*done);
  asio::io_context io;
  ChunkStream s(std::move(chunks));
  auto f = asio::co_spawn(io, read_request_head(s, std::move(reader)), asio::use_future);
  io.run();
  return f.get();
}

TEST(HttpHead, ReaderFindsSplitTerminatorsAndRefusesBadHeads) {
  for (auto read : {read_head, read_head_after_first}) {
    auto ok = read({"GET / HTTP/1.1\r\nHost: a\r", "\n\r", "\nbody"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(ok->head.begin(), ok->head.end()), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(std::string(ok->rest.begin(), ok->rest.end()), "body");
    auto whole = read({"GET / HTTP/1.1\r\n\r\nearly"});
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(whole->rest.begin(), whole->rest.end()), "early");
  }

  const std::string filler = "GET / HTTP/1.1\r\nX: ";
  const std::string exact = filler + std::string(8192 - filler.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_TRUE(read_head({exact}));
  struct Case {
    std::vector<std::string> chunks;
    std::string message;
    IoErrorKind kind;
  };
  const std::vector<Case> cases = {
      {{filler + std::string(8192 - filler.size() - 3, 'a') + "\r\n\r\n"},
       "request headers too large",
       IoErrorKind::InvalidData},
      {{std::string(9000, 'a')}, "request headers too large", IoErrorKind::InvalidData},
      {{"GET / HTTP/1.1\n\n"}, "bare CR or LF in request headers", IoErrorKind::InvalidData},
      {{"GET / HTTP/1.1\r", "x"}, "bare CR or LF in request headers", IoErrorKind::InvalidData},
      {{"GET / HTTP/1.1\r\n"}, "connection closed before headers complete", IoErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    for (auto read : {read_head, read_head_after_first}) {
      auto r = read(c.chunks);
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
}

}  // namespace
}  // namespace koru_common::http_head
