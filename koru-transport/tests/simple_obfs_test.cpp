// simple-obfs: the request and ClientHello bytes against their layouts, the
// readers over scripted server bytes, and both modes through Debian's
// obfs-server in front of an echo.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/write.hpp>

#include "koru_transport/simple_obfs.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::simple_obfs;
using namespace koru_transport::testing;
using koru_common::IoErrorKind;

std::vector<std::uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }
std::string str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

std::unique_ptr<HttpObfsStream> http(std::unique_ptr<ScriptedStream> inner, std::string host,
                                     std::uint16_t port, ScriptedStream** raw) {
  *raw = inner.get();
  auto s = validate_host(std::move(inner), std::move(host), port);
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

TEST(SimpleObfsHttp, RequestBytesFollowTheServersFormat) {
  const std::array<std::uint8_t, 16> key{};  // base64url with padding: 22 'A' and "=="
  const std::vector<std::uint8_t> body(100, 'p');
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string host_line;
  } cases[] = {{"a.example", 80, "Host: a.example\r\n"},
               {"a.example", 8080, "Host: a.example:8080\r\n"},
               {"a/b", 80, "Host: \r\n"},
               {"caf\xc3\xa9", 443, "Host: caf\xc3\xa9:443\r\n"}};
  for (const Case& c : cases) {
    const std::string req = str(build_http_request(c.host, c.port, body, 53, 1, key));
    EXPECT_EQ(req, "GET / HTTP/1.1\r\n" + c.host_line +
                       "User-Agent: curl/7.53.1\r\nContent-Length: 100\r\nConnection: Upgrade\r\n"
                       "Sec-Websocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\nUpgrade: websocket\r\n\r\n" +
                       std::string(100, 'p'));
  }
}

TEST(SimpleObfsHttp, FirstWriteSendsTheRequestThenPassesThrough) {
  ScriptedStream* raw = nullptr;
  auto s = http(std::make_unique<ScriptedStream>(), "h.example", 80, &raw);
  std::vector<std::size_t> reported;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto a = co_await s->write({});
    auto b = co_await s->write(v("later"));
    if (a && b) reported = {*a, *b};
  }));
  EXPECT_EQ(reported, (std::vector<std::size_t>{0, 5}));
  const std::string sent = str(raw->written());
  EXPECT_NE(sent.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(sent.ends_with("Upgrade: websocket\r\n\r\nlater")) << sent;
}

TEST(SimpleObfsHttp, ResponseHeadIsDroppedAndTheBodyServedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> script;
    std::size_t buf;
    std::vector<std::string> reads;
    std::optional<IoErrorKind> kind;
    std::string text;
  } cases[] = {
      {"body with head",
       {v("HTTP/1.1 101 Switching\r\nX: y\r\n\r\n0123456789"), v("tail")},
       4,
       {"0123", "4567", "89", "tail", ""},
       std::nullopt,
       ""},
      {"terminator split",
       {v("HTTP/1.1 101 OK\r\n\r"), v("\n"), v("data")},
       64,
       {"data", ""},
       std::nullopt,
       ""},
      {"closed early",
       {v("HTTP/1.1 101")},
       64,
       {},
       IoErrorKind::UnexpectedEof,
       "obfs http: peer closed before response headers"},
      {"head too long",
       {std::vector<std::uint8_t>(16385, 'h')},
       64,
       {},
       IoErrorKind::InvalidData,
       "obfs http: response header exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<ScriptedStream>();
    inner->reads = {c.script.begin(), c.script.end()};
    ScriptedStream* raw = nullptr;
    auto s = http(std::move(inner), "h", 80, &raw);
    std::vector<std::string> reads;
    std::optional<koru_common::IoError> error;
    std::vector<int> inner_reads;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(c.buf);
      for (int i = 0; i < 10; ++i) {
        auto r = co_await s->read(buf);
        if (!r) {
          error = r.error();
          co_return;
        }
        inner_reads.push_back(raw->read_calls);
        reads.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        if (*r == 0) co_return;
      }
    }));
    EXPECT_EQ(reads, c.reads);
    if (c.kind) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), *c.kind);
      EXPECT_EQ(error->message(), c.text);
    }
    if (std::string(c.name) == "body with head") {
      // The three leftover reads do not touch the inner stream.
      ASSERT_GE(inner_reads.size(), 3u);
      EXPECT_EQ(inner_reads[0], inner_reads[2]);
    }
  }
}

TEST(SimpleObfsNames, HostAndServerRulesAtConstruction) {
  const std::string long_name(254, 'a');
  for (const std::string& bad : {std::string(), long_name, std::string("a b"), std::string("a\x7f")}) {
    auto h = validate_host(std::make_unique<ScriptedStream>(), bad, 80);
    ASSERT_FALSE(h);
    EXPECT_EQ(
        h.error().message(),
        "invalid config: simple-obfs: invalid host (empty, over 253 bytes, or contains whitespace/control "
        "bytes)");
    auto t = TlsObfsStream::create(std::make_unique<ScriptedStream>(), bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(
        t.error().message(),
        "invalid config: tls-obfs: invalid server (empty, over 253 bytes, or contains whitespace/control "
        "bytes)");
  }
  EXPECT_TRUE(TlsObfsStream::create(std::make_unique<ScriptedStream>(), std::string(253, 'a')));
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

TEST(SimpleObfsTls, ClientHelloLayout) {
  const std::string server = "cdn.example";  // s = 11
  const std::vector<std::uint8_t> payload(300, 0xAB);
  std::array<std::uint8_t, 28> random{};
  random.fill(0x11);
  std::array<std::uint8_t, 32> sid{};
  sid.fill(0x22);
  const auto h = build_client_hello(server, payload, 0x01020304, random, sid);
  const std::size_t n = payload.size(), s = server.size();
  ASSERT_EQ(h.size(), 5 + n + s + 212);
  // Offsets of the fields in order: record header, handshake header, version,
  // time, random, session id, suites, compression, extensions.
  struct Field {
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } fields[] = {
      {0,
       {0x16, 0x03, 0x01, static_cast<std::uint8_t>((n + s + 212) >> 8),
        static_cast<std::uint8_t>(n + s + 212)}},
      {5,
       {0x01, 0x00, static_cast<std::uint8_t>((n + s + 208) >> 8), static_cast<std::uint8_t>(n + s + 208)}},
      {9, {0x03, 0x03, 0x01, 0x02, 0x03, 0x04}},
      {43, {32}},
      {76, {0x00, 56, 0xC0, 0x2C, 0xC0, 0x30}},
      {130, {0x00, 0x2F, 0x00, 0xFF, 0x01, 0x00}},
      {136,
       {static_cast<std::uint8_t>((n + s + 79) >> 8), static_cast<std::uint8_t>(n + s + 79), 0x00, 0x23,
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}},
      {142 + n,
       {0x00, 0x00, 0x00, static_cast<std::uint8_t>(s + 5), 0x00, static_cast<std::uint8_t>(s + 3), 0x00,
        0x00, static_cast<std::uint8_t>(s)}},
      {151 + n + s,
       {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00,
        0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01}},
      {h.size() - 12, {0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00}},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.at);
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), h.begin() + static_cast<std::ptrdiff_t>(f.at)));
  }
  EXPECT_TRUE(std::equal(random.begin(), random.end(), h.begin() + 15));
  EXPECT_TRUE(std::equal(sid.begin(), sid.end(), h.begin() + 44));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), h.begin() + 142));
  EXPECT_EQ(str(std::span(h).subspan(151 + n, s)), server);
  EXPECT_EQ(be16(h, 3), h.size() - 5);
}

TEST(SimpleObfsTls, WritesCutAtTheRecordLimit) {
  auto inner = std::make_unique<ScriptedStream>();
  ScriptedStream* raw = inner.get();
  auto s = TlsObfsStream::create(std::move(inner), "srv");
  ASSERT_TRUE(s);
  std::vector<std::size_t> reported;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    for (std::size_t len : {std::size_t{0}, std::size_t{20000}, std::size_t{3616}}) {
      auto w = co_await (*s)->write(std::vector<std::uint8_t>(len, 'd'));
      if (w) reported.push_back(*w);
    }
  }));
  EXPECT_EQ(reported, (std::vector<std::size_t>{0, 16384, 3616}));
  ASSERT_EQ(raw->writes.size(), 2u);  // the empty write sent nothing
  EXPECT_EQ(raw->writes[0][0], 0x16);
  EXPECT_EQ(be16(raw->writes[0], 3), 16384 + 3 + 212);
  EXPECT_EQ(raw->writes[1].size(), 3616u + 5);
  EXPECT_EQ(std::vector<std::uint8_t>(raw->writes[1].begin(), raw->writes[1].begin() + 5),
            (std::vector<std::uint8_t>{0x17, 0x03, 0x03, 0x0E, 0x20}));
}

TEST(SimpleObfsTls, ReaderSkipsTheHelloAndUnwrapsRecords) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> script;
    std::vector<std::string> reads;
  };
  std::vector<std::uint8_t> good(105, 0x99);
  const std::string records(
      "\x00\x05"
      "abcde"
      "\x17\x03\x03\x00\x02"
      "fg",
      14);
  good.insert(good.end(), records.begin(), records.end());
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + 109);
  Case cases[] = {
      {"two records", good, {"abcde", "fg", ""}},
      {"ends inside a record", cut, {"ab", ""}},
      {"ends inside the prefix", std::vector<std::uint8_t>(50, 1), {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_unique<ScriptedStream>();
    inner->reads = {c.script};
    auto s = TlsObfsStream::create(std::move(inner), "srv");
    ASSERT_TRUE(s);
    std::vector<std::string> reads;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      std::uint8_t buf[64];
      for (int i = 0; i < 6; ++i) {
        auto r = co_await (*s)->read(buf);
        if (!r) co_return;
        reads.emplace_back(buf, buf + *r);
        if (*r == 0) co_return;
      }
    }));
    EXPECT_EQ(reads, c.reads);
  }
}

// obfs-server in front of an echo on loopback.
class ObfsServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(have_program("obfs-server"), "obfs-server (simple-obfs) is needed");
  }
};

asio::awaitable<void> echo_once(asio::ip::tcp::acceptor acceptor) {
  auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  char buf[16384];
  for (;;) {
    auto [e, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (e) co_return;
    auto [e2, m] = co_await asio::async_write(sock, asio::buffer(buf, n),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (e2) co_return;
  }
}

TEST_P(ObfsServerTest, CarriesDataBothWays) {
  const std::string mode = GetParam();
  std::string echoed;
  std::string sent;
  for (int i = 0; i < 60000; ++i) sent += static_cast<char>('A' + i % 50);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t echo_port = acceptor.local_endpoint().port();
  const std::uint16_t port = free_port();
  ServerProcess obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                      "127.0.0.1:" + std::to_string(echo_port), "-v"},
                     "listening at");
  ASSERT_TRUE(obfs.ready()) << obfs.output();
  bool done = false;
  asio::co_spawn(io, echo_once(std::move(acceptor)), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tcp = co_await connect_loopback(port);
        if (!tcp) co_return;
        koru_common::ProxyStreamPtr s;
        if (mode == "http") {
          auto h = validate_host(std::move(*tcp), "www.example.com", 80);
          if (h) s = std::move(*h);
        } else {
          auto t = TlsObfsStream::create(std::move(*tcp), "www.example.com");
          if (t) s = std::move(*t);
        }
        if (!s) co_return;
        std::string_view rest = sent;
        // The first write rides in the disguise; the rest follows in pieces.
        while (!rest.empty()) {
          auto w = co_await s->write(
              std::span(reinterpret_cast<const std::uint8_t*>(rest.data()),
                        std::min<std::size_t>(rest.size(), rest.size() == sent.size() ? 100 : 7000)));
          if (!w || *w == 0) co_return;
          rest.remove_prefix(*w);
        }
        std::uint8_t buf[4096];
        while (echoed.size() < sent.size()) {
          auto r = co_await s->read(buf);
          if (!r || *r == 0) break;
          echoed.append(reinterpret_cast<const char*>(buf), *r);
        }
        done = true;
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);
}

INSTANTIATE_TEST_SUITE_P(Modes, ObfsServerTest, ::testing::Values("http", "tls"));

}  // namespace
