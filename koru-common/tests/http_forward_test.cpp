// The upstream request head, the origin-form path and the response-head
// checks and rewrite of a forwarded plain request.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "koru_common/http_forward.hpp"

namespace koru_common::http_forward {
namespace {

TEST(HttpForward, OriginFormPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a?b#c", "/a?b#c"},      {"http://h/a?b", "/a?b"},
      {"http://h?x=1", "/?x=1"},  // a query right after the authority is kept
      {"HTTP://h:8080/p", "/p"}, {"ws://h", "/"},
      {"http://h#frag", "/"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(origin_form_path(target), path) << target;
}

std::string rewrite(std::string_view head) {
  static std::string keep;
  keep = std::string(head);
  auto req = http_head::parse_request_head(std::string_view(keep));
  if (!req) return std::string("error: ") + std::string(req.error());
  return rewrite_request_head(*req, origin_form_path(req->target));
}

TEST(HttpForward, UpstreamRequestHead) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"GET http://h:81/x?q HTTP/1.1\r\nHost: other\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\n",
       "GET /x?q HTTP/1.1\r\nHost: h:81\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\nConnection: keep-alive, X-Hop\r\n"
       "X-Hop: 1\r\nKeep-Alive: 5\r\nX-Keep: 2\r\n\r\n",
       "POST /p HTTP/1.1\r\nHost: h\r\nX-Keep: 2\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"GET ws://u@h/chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"},
      {"GET / HTTP/1.1\r\nUpgrade: h2c\r\nTransfer-Encoding: chunked\r\n\r\n",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;

  static const std::string https = "GET https://h/ HTTP/1.1\r\n\r\n";
  EXPECT_FALSE(forwardable_in_clear(*http_head::parse_request_head(std::string_view(https))));
  static const std::string plain = "GET Http://h/ HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(forwardable_in_clear(*http_head::parse_request_head(std::string_view(plain))));
}

std::string rewrite_response(std::string_view head, ResponseHeadKind kind) {
  std::array<std::uint8_t, kResponseHeadRoom> buf{};
  std::copy(head.begin(), head.end(), buf.begin());
  auto n = rewrite_upstream_head(buf, head.size(), kind);
  if (!n) return "error: " + n.error().message();
  return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

TEST(HttpForward, ResponseHeadRewriteAnd101Checks) {
  struct Case {
    std::string_view in;
    ResponseHeadKind kind;
    std::string_view out;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-A\r\nX-A: 1\r\nKeep-Alive: t\r\nContent-Length: "
       "2\r\n\r\n",
       ResponseHeadKind::Final, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\n\r\n", ResponseHeadKind::Interim, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
       ResponseHeadKind::Switching,
       "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nUpgrade: x\r\n\r\n", ResponseHeadKind::Final,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", ResponseHeadKind::Final,
       "error: upstream response header is missing a colon"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", ResponseHeadKind::Final,
       "error: invalid upstream response header name"},
      {"HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n", ResponseHeadKind::Final,
       "error: invalid upstream Connection header"},
      {"HTTP/1.1 200 OK\r\nConnection: content-length\r\n\r\n", ResponseHeadKind::Final,
       "error: upstream Connection header names an HTTP framing field"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_response(c.in, c.kind), c.out) << c.in;

  const std::pair<std::string_view, std::string_view> checks[] = {
      {"HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", ""},
      {"HTTP/1.1 101 S\r\nUpgrade: websocket\r\n\r\n",
       "upstream 101 response is missing Connection: upgrade"},
      {"HTTP/1.1 101 S\r\nConnection: upgrade\r\n\r\n",
       "upstream 101 response is missing an Upgrade protocol"},
      {"HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: a/\r\n\r\n", "invalid Upgrade protocol"},
  };
  for (const auto& [head, error] : checks) {
    auto r = check_upstream_101(head);
    EXPECT_EQ(r ? std::string() : r.error().message(), error) << head;
  }
}

// A client that keeps what it is sent and takes at most `cap` bytes a write,
// gathered or not.
class CappedClient final : public ProxyStream {
 public:
  CappedClient(std::size_t cap, bool vectored) : cap_(cap), vectored_(vectored) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return 0; }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    const std::size_t n = std::min(cap_, data.size());
    got.append(reinterpret_cast<const char*>(data.data()), n);
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override {
    std::size_t n = 0;
    for (auto b : bufs) {
      const std::size_t take = std::min(cap_ - n, b.size());
      got.append(reinterpret_cast<const char*>(b.data()), take);
      n += take;
    }
    co_return n;
  }
  bool is_write_vectored() const noexcept override { return vectored_; }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::string got;

 private:
  std::size_t cap_;
  bool vectored_;
};

// The upstream's bytes reach the client rewritten and whole, however the
// client's writes are cut and whether the head and body go out in one write.
TEST(HttpForward, ResponseReachesTheClientWholeThroughShortWrites) {
  const std::string upstream =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nKeep-Alive: 1\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string want =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
      "0123456789";
  const std::string request_text = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  auto request = http_head::parse_request_head(request_text);
  ASSERT_TRUE(request);
  const std::size_t final_head = std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n").size();
  for (const bool vectored : {true, false}) {
    for (const std::size_t cap : {std::size_t(1), std::size_t(7), final_head - 1, final_head, final_head + 1,
                                  final_head + 10, std::size_t(4096)}) {
      for (const std::size_t piece : {std::size_t(3), std::size_t(40), upstream.size()}) {
        CappedClient client(cap, vectored);
        HttpRelayState state(client, *request, {});
        ClientSide side(state);
        bool ok = true;
        std::size_t counted = 0;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              // As the relay's copy loop writes what it read: again until taken.
              for (std::size_t at = 0; at < upstream.size(); at += piece) {
                auto chunk = std::span(reinterpret_cast<const std::uint8_t*>(upstream.data()) + at,
                                       std::min(piece, upstream.size() - at));
                while (!chunk.empty()) {
                  IoResult<std::size_t> w = co_await side.write(chunk);
                  if (!w || *w == 0 || *w > chunk.size()) {
                    ok = false;
                    co_return;
                  }
                  counted += *w;
                  chunk = chunk.subspan(*w);
                }
              }
              if (!(co_await side.flush())) ok = false;
            },
            asio::detached);
        io.run();
        const std::string what =
            "cap " + std::to_string(cap) + " piece " + std::to_string(piece) + (vectored ? " gathered" : "");
        EXPECT_TRUE(ok) << what;
        EXPECT_EQ(counted, upstream.size()) << what;
        EXPECT_EQ(client.got, want) << what;
        EXPECT_TRUE(state.response_started()) << what;
        EXPECT_EQ(state.phase(), RelayPhase::Passthrough) << what;
      }
    }
  }
}

}  // namespace
}  // namespace koru_common::http_forward
