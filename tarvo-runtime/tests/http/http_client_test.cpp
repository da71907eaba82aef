// The application's HTTP client against real peers on loopback: the scripted
// python3 server (plain and with a test CA), tinyproxy as an HTTP proxy and
// danted as a SOCKS5 proxy; and the environment's proxy rules as a table.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include <koru_common/url.hpp>
#include <tarvo_runtime/http_client.hpp>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/http_fixture.hpp"

namespace {

using namespace tarvo_runtime::http;
using namespace std::chrono_literals;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string describe(const koru_common::Result<std::optional<ExplicitProxy>, std::string>& got) {
  if (!got) return "error: " + got.error();
  if (!*got) return "none";
  const auto& p = **got;
  std::string out = fmt::format("{} {}:{}", p.scheme == ExplicitProxy::Scheme::Http ? "http" : "socks5", p.host,
                                p.port);
  if (p.username) out += fmt::format(" user={} password={}", *p.username, p.password.value_or("-"));
  return out;
}

TEST(HttpClientProxy, EnvironmentRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "http://example.com/", "none"},
      {{{"HTTP_PROXY", "127.0.0.1:3128"}}, "http://example.com/", "http 127.0.0.1:3128"},
      {{{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}}, "http://example.com/", "http a:1"},
      {{{"HTTP_PROXY", "http://b:2"}}, "https://example.com/", "none"},
      {{{"HTTPS_PROXY", "http://b:2"}, {"ALL_PROXY", "http://c:3"}}, "https://example.com/", "http b:2"},
      {{{"all_proxy", "socks5h://u:p%40@127.0.0.1"}}, "https://example.com/",
       "socks5 127.0.0.1:1080 user=u password=p@"},
      {{{"ALL_PROXY", "socks5://[::1]:9"}}, "http://example.com/", "socks5 ::1:9"},
      {{{"HTTP_PROXY", "http://proxy"}}, "http://example.com/", "http proxy:80"},
      {{{"HTTP_PROXY", "   "}, {"ALL_PROXY", "http://c:3"}}, "http://example.com/", "http c:3"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://www.Example.COM./", "none"},
      {{{"HTTP_PROXY", "p:1"}, {"no_proxy", " other.org , .example.com"}}, "http://example.com/", "none"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "ample.com"}}, "http://example.com/", "http p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "http://example.com/", "none"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", "none"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[::1]"}}, "http://[::1]:8080/", "none"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", "none"},
      {{{"HTTP_PROXY", "ftp://x:1"}}, "http://example.com/", "error: unsupported proxy scheme 'ftp'"},
      {{{"HTTP_PROXY", "http://:1"}}, "http://example.com/", "error: proxy URL has no host"},
  };
  for (const auto& c : cases) {
    auto url = koru_common::url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(describe(proxy_from_environment(*url, env_of(c.env))), c.expected) << c.url;
  }
}

Request req(std::string url, ProxySetting proxy = NoProxy{}, std::optional<std::uint64_t> cap = std::nullopt) {
  Request r;
  r.url = std::move(url);
  r.proxy = std::move(proxy);
  r.max_body = cap;
  return r;
}

class HttpClientPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tarvo_test::start_http_fixture(dir);
    KORU_REQUIRE_PEER(started, "/usr/bin/python3 is not available");
    server = std::move(*started);
  }

  HttpResult<Response> send(const Client& client, Request request) {
    auto got = tarvo_test::run_on(io, client.send(std::move(request)));
    if (!got) return koru_common::fail(HttpError{ErrorKind::Request, Cause::Other, "test: did not end", {}});
    return std::move(*got);
  }
  // The request and its whole body as text.
  HttpResult<std::string> fetch(const Client& client, Request request) {
    auto response = send(client, std::move(request));
    if (!response) return koru_common::fail(std::move(response.error()));
    auto body = tarvo_test::run_on(io, response->text());
    if (!body) return koru_common::fail(HttpError{ErrorKind::Body, Cause::Other, "test: did not end", {}});
    return std::move(*body);
  }

  asio::io_context io;
  koru_test::TempDir dir;
  tarvo_test::HttpFixture server;
};

TEST_F(HttpClientPeers, PostHeadersAndTheAgent) {
  auto client = Client::build({});
  ASSERT_TRUE(client);
  Request r;
  r.method = "POST";
  r.url = server.url("/echo?x=1");
  r.body = "a=1&b=2";
  r.headers = {{"X-Test", "yes"}, {"Content-Length", "999"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  auto got = fetch(*client, r);
  ASSERT_TRUE(got) << got.error().detail;
  const auto echo = nlohmann::json::parse(*got);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(echo["body"], "a=1&b=2");
  EXPECT_EQ(echo["headers"]["content-length"], "7");  // the client's own, not the caller's
  EXPECT_EQ(echo["headers"]["x-test"], "yes");
  EXPECT_EQ(echo["headers"]["user-agent"], "Tarvo/0.1.0");
  EXPECT_EQ(echo["headers"]["host"], fmt::format("127.0.0.1:{}", server.port));

  // Building refuses what cannot go on the wire.
  ClientSettings bad_agent;
  bad_agent.user_agent = "Tarvo\x01";
  auto refused = Client::build(bad_agent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "builder error");
  for (const std::string url : {"ftp://127.0.0.1/x", "not a url", "http:///nohost"}) {
    Request bad;
    bad.url = url;
    auto sent = send(*client, bad);
    ASSERT_FALSE(sent) << url;
    EXPECT_EQ(sent.error().text(), "builder error") << url;
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientPeers, RedirectsGoThroughThePolicy) {
  std::vector<std::pair<std::string, std::size_t>> asked;
  ClientSettings settings;
  settings.redirect = [&](const boost::urls::url& next,
                          std::span<const boost::urls::url> earlier) -> koru_common::Result<void, std::string> {
    asked.emplace_back(std::string(next.path()), earlier.size());
    if (next.path() == "/redirect/0" && earlier.size() > 2) return koru_common::fail(std::string("too far"));
    return {};
  };
  auto client = Client::build(settings);
  ASSERT_TRUE(client);
  auto followed = fetch(*client, req(server.url("/redirect/2")));
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_TRUE(followed->starts_with("vless://"));
  const std::vector<std::pair<std::string, std::size_t>> expected{{"/redirect/1", 1}, {"/redirect/0", 2}};
  EXPECT_EQ(asked, expected);

  auto refused = send(*client, req(server.url("/redirect/3?token=secret")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);
  EXPECT_EQ(refused.error().text(), "error following redirect");
  EXPECT_EQ(refused.error().detail, "too far");  // the policy's own text
  EXPECT_EQ(refused.error().detail.find("secret"), std::string::npos);

  // A target this client cannot request is a refused redirect, whatever the
  // policy says, and is never asked for.
  asked.clear();
  for (const auto& [location, why] : std::vector<std::pair<std::string, std::string>>{
           {"file:///etc/passwd", "unsupported URL scheme 'file'"},
           {"ftp://127.0.0.1/x", "unsupported URL scheme 'ftp'"},
           {"http:///nohost", "URL has no host"}}) {
    auto odd = send(*client, req(server.url("/to?" + location)));
    ASSERT_FALSE(odd) << location;
    EXPECT_EQ(odd.error().kind, ErrorKind::Redirect) << location;
    EXPECT_EQ(odd.error().detail, why) << location;
  }
  EXPECT_TRUE(asked.empty());

  // Without a policy the redirect is the answer.
  auto plain = Client::build({});
  auto answer = send(*plain, req(server.url("/redirect/1")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 302);
  EXPECT_EQ(answer->header("location"), "/redirect/0");
}

TEST_F(HttpClientPeers, PeerHookTimeOutsAndTheCap) {
  // The hook sees the address before any connect; a refusal sends nothing.
  std::vector<std::string> seen;
  ClientSettings guarded;
  guarded.approve_peer = [&](const Peer& p) {
    seen.push_back(fmt::format("{} {} {}", p.host, p.address.to_string(), p.proxy));
    return false;
  };
  auto client = Client::build(guarded);
  auto refused = send(*client, req(server.url("/text/links?token=secret")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, Cause::PeerRefused);
  EXPECT_EQ(refused.error().host, "127.0.0.1");
  EXPECT_EQ(refused.error().text(), "error sending request");
  EXPECT_EQ(seen, std::vector<std::string>{fmt::format("127.0.0.1 127.0.0.1:{} false", server.port)});
  EXPECT_TRUE(server.requests().empty());

  // A name goes through the resolver; its failure names the host.
  ClientSettings named;
  named.resolver = [](std::string host)
      -> asio::awaitable<koru_common::Result<std::vector<koru_common::IpAddr>, std::string>> {
    if (host == "fixture.test") co_return std::vector<koru_common::IpAddr>{asio::ip::make_address("127.0.0.1")};
    co_return koru_common::fail(std::string("no such name"));
  };
  auto by_name = Client::build(named);
  auto resolved = fetch(*by_name, req(fmt::format("http://fixture.test:{}/text/links", server.port)));
  ASSERT_TRUE(resolved) << resolved.error().detail;
  auto unknown = send(*by_name, req("http://unknown.test/"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().cause, Cause::Resolve);
  EXPECT_EQ(unknown.error().host, "unknown.test");

  // The whole-request limit covers the body: a stalled body ends in time.
  ClientSettings quick;
  quick.timeout = 1500ms;
  auto limited = Client::build(quick);
  auto stalled = send(*limited, req(server.url("/stall")));
  ASSERT_TRUE(stalled) << stalled.error().detail;  // the head came at once
  auto body = tarvo_test::run_on(io, stalled->text(), 10s);
  ASSERT_TRUE(body);
  ASSERT_FALSE(*body);
  EXPECT_EQ(body->error().kind, ErrorKind::Body);
  EXPECT_EQ(body->error().cause, Cause::Timeout);
  EXPECT_EQ(body->error().text(), "request or response body error");

  // The cap, by Content-Length and chunked.
  auto plain = Client::build({});
  for (const std::string mode : {"length", "chunked"}) {
    auto exact = fetch(*plain, req(server.url("/size/5000/" + mode), NoProxy{}, 5000));
    ASSERT_TRUE(exact) << mode << ": " << exact.error().detail;
    EXPECT_EQ(exact->size(), 5000u);
    auto over = fetch(*plain, req(server.url("/size/5001/" + mode), NoProxy{}, 5000));
    ASSERT_FALSE(over) << mode;
    EXPECT_EQ(over.error().cause, Cause::TooLarge) << mode;
  }
}

// The body read whole into its announced room: the same bytes as the text
// road, small and past the read buffer, by length and chunked; the cap, a
// body that ends early and a stalled one each end with their error.
TEST_F(HttpClientPeers, BytesReadTheBodyIntoItsRoom) {
  auto client = Client::build({});
  auto bytes_of = [&](Request r) -> HttpResult<BodyBytes> {
    auto response = send(*client, std::move(r));
    if (!response) return koru_common::fail(std::move(response.error()));
    auto body = tarvo_test::run_on(io, response->bytes(), 10s);
    if (!body) return koru_common::fail(HttpError{ErrorKind::Body, Cause::Other, "test: did not end", {}});
    return std::move(*body);
  };
  for (const std::string mode : {"length", "chunked"}) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{3'000'000}}) {
      const std::string path = fmt::format("/size/{}/{}", size, mode);
      auto text = fetch(*client, req(server.url(path)));
      auto bytes = bytes_of(req(server.url(path), NoProxy{}, 3'000'000));
      ASSERT_TRUE(text && bytes) << path;
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *text) << path;
      EXPECT_EQ(bytes->size(), size) << path;
    }
    auto over = bytes_of(req(server.url("/size/5001/" + mode), NoProxy{}, 5000));
    ASSERT_FALSE(over) << mode;
    EXPECT_EQ(over.error().cause, Cause::TooLarge) << mode;
  }
  auto short_body = bytes_of(req(server.url("/size/400000/short")));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind, ErrorKind::Body);
  EXPECT_EQ(short_body.error().detail, "the body ended early");

  ClientSettings quick;
  quick.timeout = 1500ms;
  client = Client::build(quick);
  auto stalled = bytes_of(req(server.url("/stall")));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().cause, Cause::Timeout);
}

TEST_F(HttpClientPeers, HttpsWithTheExtraCa) {
  auto certs = tarvo_test::make_fixture_certs(dir.path());
  KORU_REQUIRE_PEER(certs, "openssl is not available");
  auto tls_server = tarvo_test::start_http_fixture(dir, certs);
  ASSERT_TRUE(tls_server);
  ClientSettings trusted;
  trusted.extra_ca_file = certs->ca_pem.string();
  auto client = Client::build(trusted);
  ASSERT_TRUE(client) << client.error().detail;
  auto got = fetch(*client, req(tls_server->url("/text/links")));
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_TRUE(got->starts_with("vless://"));

  // Verification is on: without the test CA the server is refused.
  auto untrusted = Client::build({});
  auto refused = send(*untrusted, req(tls_server->url("/text/links")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Request);
  EXPECT_EQ(tls_server->requests().size(), 1u);

  ClientSettings missing;
  missing.extra_ca_file = (dir.path() / "absent.pem").string();
  auto unreadable = Client::build(missing);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "builder error");
}

TEST_F(HttpClientPeers, ThroughExplicitAndEnvironmentProxies) {
  auto tinyproxy = koru_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy, "tinyproxy is not installed");
  auto danted = koru_test::find_program("danted");
  KORU_REQUIRE_PEER(danted, "danted is not installed");
  auto certs = tarvo_test::make_fixture_certs(dir.path());
  KORU_REQUIRE_PEER(certs, "openssl is not available");
  auto tls_server = tarvo_test::start_http_fixture(dir, certs);
  ASSERT_TRUE(tls_server);

  auto relay = tarvo_test::start_tinyproxy(dir, *tinyproxy, tls_server->port);
  ASSERT_TRUE(relay);
  const std::uint16_t http_port = relay->port;
  const std::uint16_t socks_port = koru_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir, socks_port);
  ASSERT_TRUE(dante);
  ASSERT_TRUE(koru_test::accepting(socks_port));

  std::vector<std::string> peers;
  ClientSettings settings;
  settings.extra_ca_file = certs->ca_pem.string();
  settings.approve_peer = [&](const Peer& p) {
    peers.push_back(fmt::format("{} {} {}", p.address.port, p.proxy, p.environment_proxy));
    return true;
  };
  settings.env = env_of({{"HTTP_PROXY", fmt::format("http://127.0.0.1:{}", http_port)},
                         {"https_proxy", fmt::format("socks5h://127.0.0.1:{}", socks_port)}});
  auto client = Client::build(settings);
  ASSERT_TRUE(client);
  const ExplicitProxy http_proxy{ExplicitProxy::Scheme::Http, "127.0.0.1", http_port, {}, {}};
  const ExplicitProxy socks_proxy{ExplicitProxy::Scheme::Socks5, "127.0.0.1", socks_port, {}, {}};
  struct Case {
    std::string url;
    ProxySetting proxy;
    std::string peer;  // what the hook saw
  };
  const Case cases[] = {
      {server.url("/echo"), http_proxy, fmt::format("{} true false", http_port)},
      {tls_server->url("/echo"), http_proxy, fmt::format("{} true false", http_port)},
      {server.url("/echo"), socks_proxy, fmt::format("{} true false", socks_port)},
      {tls_server->url("/echo"), socks_proxy, fmt::format("{} true false", socks_port)},
      {server.url("/echo"), EnvironmentProxy{}, fmt::format("{} true true", http_port)},
      {tls_server->url("/echo"), EnvironmentProxy{}, fmt::format("{} true true", socks_port)},
      {server.url("/echo"), NoProxy{}, fmt::format("{} false false", server.port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.peer);
    peers.clear();
    auto got = fetch(*client, req(c.url, c.proxy));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(nlohmann::json::parse(*got)["path"], "/echo");
    EXPECT_EQ(peers, std::vector<std::string>{c.peer});
  }
  // tinyproxy took the plain request itself (it adds its Via header).
  const auto served = server.requests();
  ASSERT_EQ(served.size(), 4u);
  EXPECT_TRUE(served[0]["headers"].contains("via"));
  EXPECT_TRUE(served[2]["headers"].contains("via"));
  EXPECT_FALSE(served[3]["headers"].contains("via"));
}

}  // namespace
