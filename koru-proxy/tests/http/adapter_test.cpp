// The HTTP CONNECT outbound: the request it writes, its reading of bad
// replies, and real CONNECT proxies on loopback (tinyproxy with Basic auth,
// stunnel4 in front of it for the `tls` option).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_proxy/http/adapter.hpp>

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::Metadata;
using koru_proxy::HttpAdapter;
using proxy_test::run_bounded;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");

HttpAdapter make(std::optional<HttpAdapter::Credentials> credentials = std::nullopt,
                 HttpAdapter::Headers headers = {}, std::uint16_t port = 8080, bool tls = false) {
  return HttpAdapter("up", "127.0.0.1", port, std::move(credentials), tls, true, std::move(headers), nullptr);
}

using proxy_test::to;

TEST(HttpAdapter, Identity) {
  HttpAdapter http = make();
  EXPECT_EQ(http.name(), "up");
  EXPECT_EQ(http.adapter_type(), koru_common::AdapterType::Http);
  EXPECT_EQ(http.detail_text(), "127.0.0.1:8080");
  EXPECT_FALSE(http.support_udp());
  EXPECT_FALSE(http.tls_server_name());
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await http.dial_udp(Metadata{});
    EXPECT_EQ(r ? std::string("ok") : r.error().message(),
              "Not supported: http proxy: UDP not supported (HTTP CONNECT is TCP-only)");
  }));
}

TEST(HttpAdapter, ConnectRequests) {
  struct Case {
    const char* what;
    std::optional<HttpAdapter::Credentials> credentials;
    HttpAdapter::Headers headers;
    std::string target;
    std::string expect;
  };
  const Case cases[] = {
      {"host target", {}, {}, "example.com:443", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"},
      {"credentials", HttpAdapter::Credentials{"user", "pa:ss"}, {}, "example.com:443",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n"},
      {"IPv6 address", {}, {}, "[2001:db8::1]:443", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"only a port", {}, {}, ":443", "CONNECT :443 HTTP/1.1\r\nHost: :443\r\n\r\n"},
      {"extra headers after the authorization, tab allowed", HttpAdapter::Credentials{"a", "b"},
       {{"X-One", "1"}, {"X-Two", "a\tb"}}, "h:1",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic YTpi\r\nX-One: 1\r\nX-Two: a\tb\r\n\r\n"},
      {"space in the target", {}, {}, "a b:1", "Config error: http proxy: CONNECT target contains whitespace or control bytes"},
      {"empty target", {}, {}, "", "Config error: http proxy: CONNECT target contains whitespace or control bytes"},
      {"DEL in the target", {}, {}, "a\x7f:1", "Config error: http proxy: CONNECT target contains whitespace or control bytes"},
      {"header name with a space", {}, {{"X Bad", "1"}}, "h:1", "Config error: http proxy: invalid extra header name \"X Bad\""},
      {"empty header name", {}, {{"", "1"}}, "h:1", "Config error: http proxy: invalid extra header name \"\""},
      {"CR in a value", {}, {{"X-A", "1\r2"}}, "h:1", "Config error: http proxy: invalid value for extra header \"X-A\""},
      {"NUL in a value", {}, {{"X-A", std::string("1\0", 2)}}, "h:1",
       "Config error: http proxy: invalid value for extra header \"X-A\""},
  };
  for (const Case& c : cases) {
    HttpAdapter http = make(c.credentials, c.headers);
    auto r = http.build_connect_request(c.target);
    EXPECT_EQ(r ? *r : r.error().message(), c.expect) << c.what;
  }
}

TEST(HttpAdapter, StatusLines) {
  struct Case {
    std::string line;
    std::string expect;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established", "200"},
      {"HTTP/1.0 200", "200"},
      {"HTTP/2 +204 x y z", "204"},
      {"HTTP/1.1  200 OK", "Proxy error: http proxy: invalid status code: \"\""},
      {"HTTP/1.1 99999 OK", "Proxy error: http proxy: invalid status code: \"99999\""},
      {"HTTP/1.1 2x0 OK", "Proxy error: http proxy: invalid status code: \"2x0\""},
      {"HTTP/1.1", "Proxy error: http proxy: invalid status code: \"\""},
      {"HTTP/ 200", "200"},
      {"HTTP/1.1\t200 OK", "Proxy error: http proxy: invalid status code: \"OK\""},
      {"HTTP 200", "Proxy error: http proxy: unexpected response line: \"HTTP 200\""},
      {"SSH-2.0-x", "Proxy error: http proxy: unexpected response line: \"SSH-2.0-x\""},
  };
  for (const Case& c : cases) {
    auto r = koru_proxy::http_adapter::parse_status_line(c.line);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expect) << c.line;
  }
}

// Runs one handshake against a scripted proxy on an in-memory pipe: it
// reads the request head, answers `reply`, and ends its side. The outcome is
// the error text, or "ok" and what the client then reads.
std::string handshake(const std::string& reply, Metadata metadata = to("example.com", std::nullopt, 443),
                      std::string* request = nullptr) {
  HttpAdapter http = make();
  std::string outcome = "hung";
  const bool finished = run_bounded([&]() -> asio::awaitable<void> {
    auto [ours, theirs] = koru_common::duplex_pipe(co_await asio::this_coro::executor, 1 << 20);
    auto proxy = [](koru_common::ProxyStreamPtr peer, std::string answer,
                    std::string* seen) -> asio::awaitable<void> {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::array<std::uint8_t, 512> b{};
        auto n = co_await peer->read(b);
        if (!n || *n == 0) break;
        head.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      if (seen) *seen = head;
      (void)co_await koru_common::write_all(*peer, proxy_test::bytes(answer));
    };
    asio::co_spawn(co_await asio::this_coro::executor, proxy(std::move(theirs), reply, request), asio::detached);
    auto r = co_await http.connect_over(std::move(ours), metadata);
    if (!r) {
      outcome = r.error().message();
      co_return;
    }
    outcome = "ok:" + co_await proxy_test::read_to_end(**r);
  });
  return finished ? outcome : "hung";
}

TEST(HttpAdapter, ReplyHandling) {
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += fmt::format("X-H{}: v\r\n", i);
  hundred_one = hundred + "X-Last: v\r\n";
  struct Case {
    const char* what;
    std::string reply;
    std::string expect;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 with a reason", "HTTP/1.0 200 Connection established\r\n\r\n", "ok:"},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", "ok:"},
      {"headers skipped, payload kept", "HTTP/1.1 200 OK\r\nVia: x\r\n\r\nfirst bytes", "ok:first bytes"},
      {"100 header lines", "HTTP/1.1 200 OK\r\n" + hundred + "\r\n", "ok:"},
      {"101 header lines", "HTTP/1.1 200 OK\r\n" + hundred_one + "\r\n",
       "Proxy error: http proxy: response has more than 100 headers"},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nbroken header", "proxy authentication failed"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP CONNECT failed with status 403"},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", "Proxy error: http proxy: invalid status code: \"\""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", "Proxy error: http proxy: unexpected response line: \"SSH-2.0-OpenSSH\""},
      {"not UTF-8", "HTTP/1.1 200 \xff\xfe\r\n\r\n", "Proxy error: http proxy: non-UTF-8 status line"},
      {"bare LF lines end at the end of stream", "HTTP/1.1 200 OK\n\n", "IO error: early eof"},
      {"closed before answering", "", "IO error: early eof"},
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nVia: x\r\n", "IO error: early eof"},
      {"8192-byte line", "HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 5, 'a') + "\r\n\r\n", "ok:"},
      {"8193-byte line", "HTTP/1.1 200 OK\r\nX: " + std::string(8193 - 5, 'a') + "\r\n\r\n",
       "Proxy error: http proxy: response header line too long (> 8 KiB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(handshake(c.reply), c.expect) << c.what;
}

TEST(HttpAdapter, TargetsOnTheWire) {
  std::string request;
  EXPECT_EQ(handshake("HTTP/1.1 200 OK\r\n\r\n", to("", asio::ip::make_address("2001:db8::1"), 443), &request), "ok:");
  EXPECT_EQ(request, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  EXPECT_EQ(handshake("HTTP/1.1 200 OK\r\n\r\n", to("bad host", std::nullopt, 443), &request),
            "Proxy error: http proxy: CONNECT host \"bad host\" is not a hostname");
}

// tinyproxy with Basic auth on loopback, and stunnel4 in front of it.
class HttpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    tinyproxy_ = proxy_test::find_program("tinyproxy");
    KORU_REQUIRE_PEER(tinyproxy_, "tinyproxy is not installed (scripts/setup installs it)");
    proxy_port_ = proxy_test::free_port();
    const auto conf = dir_.write("tinyproxy.conf",
                                 fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 60\n"
                                             "Allow 127.0.0.1\nMaxClients 20\nBasicAuth koru s3cret\n",
                                             proxy_port_));
    proxy_ = proxy_test::Peer::start({*tinyproxy_, "-d", "-c", conf.string()}, dir_.path() / "tinyproxy.log");
    ASSERT_TRUE(proxy_);
    ASSERT_TRUE(proxy_test::accepting(proxy_port_));
  }

  // Dials an echo through `http`; the echoed text or the error.
  std::string through(HttpAdapter& http) { return proxy_test::echo_through(http, "ping through the proxy"); }

  proxy_test::TempDir dir_;
  std::optional<std::string> tinyproxy_;
  std::uint16_t proxy_port_ = 0;
  std::unique_ptr<proxy_test::Peer> proxy_;
};

TEST_F(HttpPeers, TinyproxyWithBasicAuth) {
  struct Case {
    const char* what;
    std::optional<HttpAdapter::Credentials> credentials;
    std::string expect;
  };
  const Case cases[] = {
      {"right credentials", HttpAdapter::Credentials{"koru", "s3cret"}, "ping through the proxy"},
      // tinyproxy asks for credentials with 407 but refuses wrong ones with 401.
      {"wrong password", HttpAdapter::Credentials{"koru", "nope"}, "HTTP CONNECT failed with status 401"},
      {"no credentials", std::nullopt, "proxy authentication failed"},
  };
  for (const Case& c : cases) {
    HttpAdapter http("tp", "127.0.0.1", proxy_port_, c.credentials, false, false, {}, nullptr);
    EXPECT_EQ(through(http), c.expect) << c.what;
  }
}

TEST_F(HttpPeers, StunnelInFrontForTls) {
  auto stunnel = proxy_test::find_stunnel();
  KORU_REQUIRE_PEER(stunnel, "stunnel4 is not installed (scripts/setup installs it)");
  auto pem = proxy_test::self_signed_pem(dir_);
  KORU_REQUIRE_PEER(pem, "the openssl tool is needed to make the test certificate");
  std::uint16_t tls_port = 0;
  auto front = proxy_test::start_stunnel(*stunnel, dir_, *pem, proxy_port_, tls_port);
  ASSERT_TRUE(front);
  HttpAdapter http("tls", "127.0.0.1", tls_port, HttpAdapter::Credentials{"koru", "s3cret"}, true, true, {}, nullptr);
  EXPECT_EQ(http.tls_server_name().value_or(""), "127.0.0.1");
  EXPECT_EQ(through(http), "ping through the proxy");
  // Without TLS the front answers nothing an HTTP client can read.
  HttpAdapter plain("plain", "127.0.0.1", tls_port, HttpAdapter::Credentials{"koru", "s3cret"}, false, false, {}, nullptr);
  EXPECT_NE(through(plain), "ping through the proxy");
}

}  // namespace
