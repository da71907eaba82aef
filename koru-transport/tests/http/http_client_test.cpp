// The HTTP client against the scripted loopback server (each path writes
// exact bytes, then closes): framing, limits, a peer closing early, the
// redirect policy, the request head, the guarded connect and the response
// bounds; and the exchange on a kept stream (the lenient heads, interim
// heads, reuse and the read limit) over a scripted in-memory stream.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <koru_transport/http_client.hpp>

#include "support/scripted_http_server.hpp"
#include "support/scripted_stream.hpp"

namespace {

namespace http = koru_transport::http;
using http::Failure;
using namespace std::chrono_literals;

// The response's body, or what failed and where.
struct Outcome {
  int status = 0;
  std::string body;
  std::optional<http::Error> error;
};

template <class T>
std::optional<T> run(asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run_for(limit);
  return out;
}

asio::awaitable<Outcome> fetch(http::ClientSettings settings, http::Request request) {
  const http::Client client(std::move(settings));
  Outcome out;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    out.error = std::move(response.error());
    co_return out;
  }
  out.status = response->status();
  auto reading = response->text();
  auto body = co_await std::move(reading);
  if (!body)
    out.error = std::move(body.error());
  else
    out.body = std::move(*body);
  co_return out;
}

std::string describe(const Outcome& o) {
  if (!o.error) return fmt::format("{} {}", o.status, o.body.size() > 40 ? o.body.substr(0, 40) : o.body);
  return fmt::format("failure {} ({}) body={}", static_cast<int>(o.error->failure), o.error->detail, o.error->body);
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server.port(), 0) << "the scripted server did not start"; }

  Outcome get(std::string path, http::ClientSettings settings = {}, std::optional<std::uint64_t> max_body = {}) {
    http::Request r;
    r.url = server.url(path);
    r.max_body = max_body;
    auto got = run(fetch(std::move(settings), std::move(r)));
    EXPECT_TRUE(got) << path << ": the request did not end";
    return got.value_or(Outcome{});
  }

  test_support::ScriptedServer server;
};

// Sized, chunked and to-the-end bodies, and each way a body or head goes
// wrong, with the stage it is reported in.
TEST_F(HttpClient, FramingAndItsFaults) {
  struct Case {
    std::string path;
    std::optional<std::string> body;  // none: the failure below
    Failure failure = Failure::Read;
    bool in_body = true;
    bool strict_length = false;
  };
  const Case cases[] = {
      {"/ok", "hello"},
      {"/cl-equal", "hello"},
      {"/cl-chunked", "hello!"},  // chunked wins over Content-Length; extension and trailer dropped
      {"/nolength/300", std::string(300, 'z')},
      {"/nolength/200000", std::string(200000, 'z')},  // past one read buffer
      {"/leading-blank", "body"},
      {"/status/304", ""},  // no body whatever follows
      {"/cl-long", "hel"},  // the announced length is the body
      {"/cl-long", std::nullopt, Failure::BodyLong, true, true},
      {"/cl-short", std::nullopt, Failure::BodyCut},
      {"/chunk-no-crlf", std::nullopt, Failure::ChunkEnd},
      {"/chunk-eof-data", std::nullopt, Failure::ChunkDataCut},
      {"/chunk-early-eof", std::nullopt, Failure::ChunkEndCut},
      {"/chunk-bad-size", std::nullopt, Failure::ChunkSize},
      {"/chunk-bare-lf", std::nullopt, Failure::ChunkSize},
      {"/chunk-no-trailer-end", std::nullopt, Failure::TrailerCut},
      {"/close", std::nullopt, Failure::HeadCut, false},
      {"/head-eof", std::nullopt, Failure::HeadCut, false},
      {"/head-endless", std::nullopt, Failure::HeadTooLarge, false},
      {"/bad-version", std::nullopt, Failure::HeadInvalid, false},
      {"/cl-conflict", std::nullopt, Failure::ConflictingLength, false},
      {"/cl-invalid", std::nullopt, Failure::BadLength, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::ClientSettings settings;
    settings.response.strict_length = c.strict_length;
    const Outcome got = get(c.path, settings);
    if (c.body) {
      ASSERT_FALSE(got.error) << describe(got);
      EXPECT_EQ(got.body, *c.body);
      continue;
    }
    ASSERT_TRUE(got.error) << describe(got);
    EXPECT_EQ(got.error->failure, c.failure) << describe(got);
    EXPECT_EQ(got.error->body, c.in_body) << describe(got);
  }
}

// The body limit holds at its exact value by length, chunked and to the
// end of the stream; the read limit counts head and body together.
TEST_F(HttpClient, BodyAndReadLimits) {
  struct Case {
    std::string path;
    std::uint64_t max_body;
    std::optional<std::uint64_t> max_read;
    std::optional<Failure> failure;  // none: the body arrives whole
  };
  const Case cases[] = {
      {"/cl-big", 101, {}, {}},
      {"/cl-big", 100, {}, Failure::TooLarge},
      {"/nolength/300", 300, {}, {}},
      {"/nolength/301", 300, {}, Failure::TooLarge},
      {"/cl-chunked", 6, {}, {}},
      {"/cl-chunked", 5, {}, Failure::TooLarge},
      {"/chunk-endless", 4096, {}, Failure::TooLarge},
      // "HTTP/1.1 200 OK\r\n\r\n" is 19 bytes.
      {"/nolength/300", 1000, 319, {}},
      {"/nolength/300", 1000, 318, Failure::ReadLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} max_body {} max_read {}", c.path, c.max_body, c.max_read.value_or(0)));
    http::ClientSettings settings;
    settings.response.limits.max_read = c.max_read;
    const Outcome got = get(c.path, settings, c.max_body);
    if (!c.failure) {
      EXPECT_FALSE(got.error) << describe(got);
      continue;
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->failure, *c.failure) << describe(got);
  }
}

// The policy sees every redirect with what came before; its refusal, a
// target that is no http URL and a bad Location each end the request, and
// credentials go when a hop leaves the origin.
TEST_F(HttpClient, RedirectsAndThePolicy) {
  std::vector<std::pair<std::string, std::size_t>> asked;
  http::ClientSettings settings;
  settings.redirect = [&](const boost::urls::url& next,
                          std::span<const boost::urls::url> earlier) -> koru_common::Result<void, std::string> {
    asked.emplace_back(std::string(next.path()), earlier.size());
    if (earlier.size() > 3) return koru_common::fail(std::string("too many"));
    return {};
  };
  const Outcome followed = get("/hop/3", settings);
  ASSERT_FALSE(followed.error) << describe(followed);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"/hop/2", 1}, {"/hop/1", 2}, {"/hop/0", 3}}));

  const Outcome refused = get("/hop/4", settings);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->failure, Failure::RedirectRefused);
  EXPECT_EQ(refused.error->detail, "too many");
  EXPECT_EQ(refused.error->hop, 3u);

  asked.clear();
  struct Case {
    std::string path;
    Failure failure;
    std::string detail;
  };
  for (const Case& c : {Case{"/to-ftp", Failure::RedirectTarget, "unsupported URL scheme 'ftp'"},
                        Case{"/bad-location", Failure::BadLocation, ""}}) {
    const Outcome odd = get(c.path, settings);
    ASSERT_TRUE(odd.error) << c.path;
    EXPECT_EQ(odd.error->failure, c.failure) << c.path;
    if (!c.detail.empty()) {
      EXPECT_EQ(odd.error->detail, c.detail) << c.path;
    }
  }
  EXPECT_TRUE(asked.empty()) << "a target the client cannot request is never put to the policy";

  // Without a policy a redirect is the answer; a 300 with a Location is a
  // redirect only when every 3xx counts.
  EXPECT_EQ(get("/hop/1").status, 302);
  EXPECT_EQ(get("/multiple", settings).status, 300);
  http::ClientSettings any = settings;
  any.redirect_any_3xx = true;
  EXPECT_EQ(get("/multiple", any).body, "hello");

  http::Request r;
  r.url = server.url("/cross");
  r.headers = {{"Authorization", "Basic eA=="}, {"Cookie", "a=1"}, {"X-Keep", "1"}};
  auto crossed = run(fetch(settings, r));
  ASSERT_TRUE(crossed && !crossed->error);
  EXPECT_EQ(crossed->body.find("Authorization"), std::string::npos) << crossed->body;
  EXPECT_EQ(crossed->body.find("Cookie"), std::string::npos) << crossed->body;
  EXPECT_NE(crossed->body.find("X-Keep: 1\r\n"), std::string::npos) << crossed->body;
}

// The head as the server received it: the client's own lines first, the
// reserved ones of the request dropped, Content-Length for a POST.
TEST_F(HttpClient, TheRequestHead) {
  http::ClientSettings settings;
  settings.head.user_agent = "agent/1";
  http::Request r;
  r.method = "PUT";  // an empty body still announced
  r.url = server.url("/echo?q=1#frag");
  r.headers = {{"HOST", "evil"}, {"Accept", "text/plain"}, {"Transfer-Encoding", "chunked"}, {"X-A", "b"}};
  auto got = run(fetch(settings, r));
  ASSERT_TRUE(got && !got->error) << (got ? describe(*got) : "");
  EXPECT_EQ(got->body, fmt::format("PUT /echo?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: agent/1\r\n"
                                   "Accept-Encoding: identity\r\nConnection: close\r\nAccept: text/plain\r\n"
                                   "X-A: b\r\nContent-Length: 0\r\n\r\n",
                                   server.port()));

  http::Request bad;
  bad.url = server.url("/echo");
  bad.headers = {{"Bad Name", "v"}};
  auto refused = run(fetch({}, bad));
  ASSERT_TRUE(refused && refused->error);
  EXPECT_EQ(refused->error->failure, Failure::Header);
  EXPECT_EQ(refused->error->detail, "\"Bad Name\"");
  for (const std::string url : {"ftp://127.0.0.1/x", "not a url"}) {
    http::Request odd;
    odd.url = url;
    auto failed = run(fetch({}, odd));
    ASSERT_TRUE(failed && failed->error) << url;
    EXPECT_EQ(failed->error->failure, url == "not a url" ? Failure::Url : Failure::Target) << url;
  }
}

// The guard resolves names with its resolver and asks for every address
// before connecting; a refusal names the host.
TEST_F(HttpClient, TheGuardedConnect) {
  std::vector<std::string> seen;
  http::ClientSettings settings;
  settings.guard.resolver = [](std::string host)
      -> asio::awaitable<koru_common::Result<std::vector<koru_common::IpAddr>, std::string>> {
    if (host == "fixture.test") co_return std::vector<koru_common::IpAddr>{asio::ip::make_address("127.0.0.1")};
    co_return koru_common::fail(std::string("no such name"));
  };
  settings.guard.approve = [&](std::string_view host, const koru_common::SocketAddr& address) {
    seen.push_back(fmt::format("{} {}", host, address.to_string()));
    return address.ip != asio::ip::make_address("127.0.0.2");
  };
  http::Request r;
  r.url = fmt::format("http://fixture.test:{}/ok", server.port());
  auto named = run(fetch(settings, r));
  ASSERT_TRUE(named && !named->error) << (named ? describe(*named) : "");
  EXPECT_EQ(named->body, "hello");
  EXPECT_EQ(seen, std::vector<std::string>{fmt::format("fixture.test 127.0.0.1:{}", server.port())});

  r.url = server.url("/ok", "127.0.0.2");
  auto refused = run(fetch(settings, r));
  ASSERT_TRUE(refused && refused->error);
  EXPECT_EQ(refused->error->failure, Failure::PeerRefused);
  EXPECT_EQ(refused->error->host, "127.0.0.2");

  r.url = "http://unknown.test/";
  auto unknown = run(fetch(settings, r));
  ASSERT_TRUE(unknown && unknown->error);
  EXPECT_EQ(unknown->error->failure, Failure::Resolve);
  EXPECT_EQ(unknown->error->detail, "no such name");
}

// The server sends the whole body and holds the connection (with a strict
// length the client waits for its end), or never stops sending: each bound
// ends the body read, and says which one it was.
TEST_F(HttpClient, ResponseBounds) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::chrono::milliseconds> whole, response, idle;
    Failure failure;
  };
  const Case cases[] = {
      {"the whole request", "/hang-after-body", 300ms, {}, {}, Failure::Timeout},
      {"the response", "/hang-after-body", {}, 300ms, {}, Failure::ResponseTimeout},
      {"a stall", "/hang-after-body", {}, 10s, 300ms, Failure::Stalled},
      {"a body that keeps coming", "/chunk-endless", 300ms, {}, 10s, Failure::Timeout},
      {"a body that keeps coming, the response's bound", "/chunk-endless", {}, 300ms, {}, Failure::ResponseTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientSettings settings;
    settings.response.strict_length = true;
    settings.timeout = c.whole;
    settings.response_timeout = c.response;
    settings.idle_timeout = c.idle;
    const Outcome got = get(c.path, settings);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->failure, c.failure) << describe(got);
    EXPECT_TRUE(got.error->body);
  }
}

// The exchange on a kept stream: lenient heads, interim heads read past,
// whether the stream may carry the next request, and a read limit that is
// exact whatever the read sizes.
TEST(HttpExchange, LenientHeadsOnAKeptStream) {
  struct Case {
    std::string reply;
    std::string expect;  // "<status> <body> reusable|once", or "failure <n>"
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {ok + "Content-Length: 2\r\n\r\nhi", "200 hi reusable"},
      {"HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", "200 hi reusable"},
      {"http/1.1 200 OK\r\nnonsense\r\nContent-Length: +2\r\n\r\nhi", "200 hi reusable"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", "200 hi once"},
      {ok + "Connection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nhi", "200 hi once"},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "200 hi reusable"},
      {ok + "Transfer-Encoding: chunked, gzip\r\n\r\nhi", "200 hi once"},
      {ok + "\r\nhi", "200 hi once"},
      {"HTTP/1.1\r\n\r\n", "0  once"},
      {"HTTP/1.1 101 Switching\r\n\r\n", "101  reusable"},
      {"\r\n\r\n", fmt::format("failure {}", static_cast<int>(Failure::HeadEmpty))},
      {ok + "X: \xff\r\n\r\n", fmt::format("failure {}", static_cast<int>(Failure::HeadInvalid))},
      {ok + "Content-Length: -1\r\n\r\n", fmt::format("failure {}", static_cast<int>(Failure::BadLength))},
      {ok + "Content-Le", fmt::format("failure {}", static_cast<int>(Failure::HeadCut))},
      // 19 bytes of head and 81 of body: 100 pass the limit of 100, 101 do not.
      {ok + "\r\n" + std::string(81, 'x'), "200 " + std::string(81, 'x') + " once"},
      {ok + "\r\n" + std::string(82, 'x'), fmt::format("failure {}", static_cast<int>(Failure::ReadLimit))},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", c.expect.substr(0, 40), piece));
      koru_transport::testing::ScriptedStream stream;
      stream.reads.emplace_back(c.reply.begin(), c.reply.end());
      stream.max_read = piece;
      http::ResponseRules rules;
      rules.head = http::HeadRules::Lenient;
      rules.skip_interim = true;
      rules.limits.max_read = 100;
      const std::string wire = "POST / HTTP/1.1\r\n\r\n";
      auto got = run([&]() -> asio::awaitable<std::string> {
        auto exchanging = http::exchange(
            stream, {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}, "POST", rules);
        auto response = co_await std::move(exchanging);
        if (!response) co_return fmt::format("failure {}", static_cast<int>(response.error().failure));
        auto reading = response->text();
        auto body = co_await std::move(reading);
        if (!body) co_return fmt::format("failure {}", static_cast<int>(body.error().failure));
        co_return fmt::format("{} {} {}", response->status(), *body, response->reusable() ? "reusable" : "once");
      }());
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.expect);
      const auto written = stream.written();
      EXPECT_EQ(std::string(written.begin(), written.end()), wire);
      EXPECT_LE(c.reply.size() - [&] {
        std::size_t left = 0;
        for (const auto& r : stream.reads) left += r.size();
        return left;
      }(), std::size_t{101});
    }
  }
}

}  // namespace
