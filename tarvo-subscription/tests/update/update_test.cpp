// The subscription update against the scripted python3 server on 127.0.0.1
// (and tinyproxy as the environment's proxy). Each manager admits exactly the
// loopback address of its own server; names go through a fake resolver that
// only hands out addresses (nothing ever connects to a non-loopback one);
// the retry pauses run on a manual clock that the test moves, which tells how
// long each was.

#include <gtest/gtest.h>

#include <koru_common/base64.hpp>

#include <atomic>
#include <map>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <tarvo_subscription/update.hpp>

#include <tarvo_runtime/sysproxy.hpp>

#include "koru_test/env_var.hpp"
#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/http_fixture.hpp"

namespace {

using namespace tarvo_subscription;
using namespace std::chrono_literals;
using tarvo_node::Node;

// A stand-in for the content readers: one VLESS node per "vless://" line,
// its id the line; duplicates share the id.
ContentReaders test_readers() {
  ContentReaders r;
  r.parse = [](std::string_view text, std::vector<ParseIssue>&) {
    std::vector<Node> nodes;
    while (!text.empty()) {
      const auto lf = text.find('\n');
      const std::string_view line = text.substr(0, lf);
      if (line.starts_with("vless://")) {
        Node n;
        n.id = std::string(line);
        n.name = "one";
        n.server = "1.2.3.4";
        n.port = 443;
        n.protocol = tarvo_node::ProtocolKind::Vless;
        n.credentials.kind = tarvo_node::CredentialKind::Vless;
        n.credentials.uuid = "00000000-0000-4000-8000-000000000001";
        nodes.push_back(std::move(n));
      }
      if (lf == std::string_view::npos) break;
      text.remove_prefix(lf + 1);
    }
    return nodes;
  };
  r.dedupe = [](std::vector<Node> nodes) {
    std::vector<Node> out;
    for (auto& n : nodes)
      if (std::none_of(out.begin(), out.end(), [&](const Node& o) { return o.id == n.id; })) out.push_back(n);
    return out;
  };
  return r;
}

using Answers = std::map<std::string, std::vector<std::vector<std::string>>>;

class SubscriptionUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = tarvo_test::start_http_fixture(dir);
    KORU_REQUIRE_PEER(started, "/usr/bin/python3 is not available");
    server = std::move(*started);
  }

  // A manager admitting the server's address (unless `admit` is false),
  // resolving names from `answers` (one answer per lookup, the last one
  // repeated) and with the process environment replaced by `env`.
  SubscriptionManager manager(std::optional<std::string> agent = std::nullopt, bool admit = true,
                              bool own_readers = false) {
    UpdateEnvironment e;
    if (admit) e.policy.admit({asio::ip::make_address("127.0.0.1"), server.port});
    if (tls_server) e.policy.admit({asio::ip::make_address("127.0.0.1"), tls_server->port});
    e.resolver = [this](std::string host)
        -> asio::awaitable<koru_common::Result<std::vector<koru_common::IpAddr>, std::string>> {
      lookups.push_back(host);
      auto it = answers.find(host);
      if (it == answers.end() || it->second.empty()) co_return koru_common::fail(std::string("Name or service not known"));
      const std::size_t seen = std::count(lookups.begin(), lookups.end(), host);
      const auto& answer = it->second[std::min(seen, it->second.size()) - 1];
      std::vector<koru_common::IpAddr> out;
      for (const auto& a : answer) out.push_back(asio::ip::make_address(a));
      co_return out;
    };
    e.time = clock;
    e.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    e.attempt_timeout = attempt_timeout;
    if (!own_readers) e.readers = test_readers();
    if (certs) e.extra_ca_file = certs->ca_pem.string();
    return SubscriptionManager(std::move(agent), std::move(e));
  }

  SubscriptionResult<UpdateOutcome> update(const SubscriptionManager& m, const std::string& url,
                                           std::optional<std::string> etag = std::nullopt,
                                           std::optional<std::string> previous_hash = std::nullopt) {
    std::optional<SubscriptionResult<UpdateOutcome>> got;
    asio::co_spawn(io, tarvo_test::store_result(m.update(url, std::move(etag), std::nullopt, std::move(previous_hash)), &got),
                   asio::detached);
    // A pause waits on the clock: moved a millisecond at a time until it lets
    // go, the moves tell how long it was.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!got && std::chrono::steady_clock::now() < until) {
      if (clock->waiting() == 1) {
        long waited = 0;
        while (clock->waiting() == 1) {
          clock->advance(1ms);
          ++waited;
        }
        pauses.push_back(waited);
      }
      io.restart();
      io.run_one_for(10ms);
    }
    if (!got) return koru_common::fail(SubscriptionError::storage("test: the update did not end"));
    return std::move(*got);
  }

  std::string text_of(const SubscriptionResult<UpdateOutcome>& got) {
    if (!got) return got.error().fmt();
    return fmt::format("{} nodes{}", got->nodes.size(), got->not_modified ? ", not modified" : "");
  }

  // Outlives the waits on it, which go with `io`.
  std::shared_ptr<koru_common::time::ManualTimeSource> clock = std::make_shared<koru_common::time::ManualTimeSource>();
  asio::io_context io;
  koru_test::TempDir dir;
  tarvo_test::HttpFixture server;
  std::optional<tarvo_test::HttpFixture> tls_server;
  std::optional<tarvo_test::FixtureCerts> certs;
  Answers answers;
  std::vector<std::string> lookups;
  std::vector<long> pauses;
  std::map<std::string, std::string> env;
  std::chrono::milliseconds attempt_timeout{15000};
};

TEST_F(SubscriptionUpdate, ValidatorsAndHeaders) {
  auto m = manager();
  auto got = update(m, server.url("/text/links"));
  ASSERT_TRUE(got) << got.error().fmt();
  ASSERT_EQ(got->nodes.size(), 1u);
  EXPECT_FALSE(got->not_modified);
  EXPECT_EQ(got->etag, "\"v1\"");
  EXPECT_EQ(got->last_modified, "Fri, 01 Jan 2027 00:00:00 GMT");
  EXPECT_EQ(got->userinfo, "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(got->content_hash,
            sha256_hex(std::string_view("vless://00000000-0000-4000-8000-000000000001@1.2.3.4:443?security=tls#one\n")));

  // The same body hash as before: not modified, no nodes.
  auto same = update(m, server.url("/text/links"), std::nullopt, got->content_hash);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->not_modified);
  EXPECT_TRUE(same->nodes.empty());

  // A header with a control byte is absent.
  auto bad = update(m, server.url("/bad-header"));
  ASSERT_TRUE(bad) << bad.error().fmt();
  EXPECT_EQ(bad->etag, std::nullopt);
  EXPECT_EQ(bad->userinfo, std::nullopt);

  // 304 for a matching validator, which went out as If-None-Match.
  auto unchanged = update(m, server.url("/conditional"), "\"v1\"");
  ASSERT_TRUE(unchanged) << unchanged.error().fmt();
  EXPECT_TRUE(unchanged->not_modified);
  EXPECT_TRUE(unchanged->nodes.empty());
  EXPECT_TRUE(unchanged->content_hash.empty());
  EXPECT_EQ(unchanged->etag, std::nullopt);

  auto custom = manager("MyAgent/2");
  ASSERT_TRUE(update(custom, server.url("/text/links")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Tarvo/0.1.0");
  EXPECT_FALSE(requests[0]["headers"].contains("if-none-match"));
  EXPECT_EQ(requests[3]["headers"]["if-none-match"], "\"v1\"");
  EXPECT_EQ(requests[4]["headers"]["user-agent"], "MyAgent/2");
  EXPECT_TRUE(lookups.empty());  // literals are not resolved
  EXPECT_TRUE(pauses.empty());

  // An agent that is no header value fails the client build, once.
  auto broken = manager("bad\x01agent");
  EXPECT_EQ(text_of(update(broken, server.url("/text/links"))),
            "network error: builder error: the user agent is no valid header value");
  EXPECT_TRUE(pauses.empty());
}

// The library's own readers: one Base64 unwrap, an invalid link dropped, the
// repeated one removed.
TEST_F(SubscriptionUpdate, ThroughTheContentReaders) {
  auto m = manager(std::nullopt, true, true);
  auto got = update(m, server.url("/text/base64"));
  ASSERT_TRUE(got) << got.error().fmt();
  ASSERT_EQ(got->nodes.size(), 1u);
  EXPECT_EQ(got->nodes[0].server, "1.2.3.4");
  EXPECT_EQ(got->nodes[0].port, 443);
  EXPECT_EQ(got->nodes[0].name, "one");
  EXPECT_EQ(text_of(update(m, server.url("/text/blank"))), "no supported nodes found");
}

// Every entry the readers leave out is named with why, then every node the
// validation refuses; a repeated node is not. When nothing is left, the
// failure names them.
TEST_F(SubscriptionUpdate, WhatIsLeftOutIsNamed) {
  auto m = manager(std::nullopt, true, true);
  const auto body_url = [&](std::string_view body) {
    return server.url("/answer/200/" + koru_common::base64::encode_url_nopad(std::span(
                                           reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  };
  const std::string vless = "vless://00000000-0000-4000-8000-000000000001@1.2.3.4:443#ok";
  struct Case {
    std::string body;
    std::string expected;  // the outcome's node count, or the failure's text
    std::vector<std::pair<std::string, std::string>> skipped;
  };
  const Case cases[] = {
      {vless + "\n" + vless + "\ntuic://x@1.2.3.4:1#tu\nvless://@1.2.3.4:1#nouuid\n",
       "1 nodes",
       {{"tu", "unsupported format: unsupported scheme in URI"}, {"nouuid", "missing required field: uuid"}}},
      {"proxies:\n  - {name: vm, type: vmess, server: 1.2.3.4, port: 1}\n"
       "  - {name: w, type: wireguard, server: 1.2.3.4, port: 1}\n"
       "  - {name: hy, type: hysteria2, server: 1.2.3.4, port: 1, password: p, obfs: salamander, obfs-password: o}\n",
       "1 nodes",
       {{"w", "proxy type 'wireguard' is not supported"}, {"vm", "missing required credential field `uuid` for VMess"}}},
      {"tuic://x@1.2.3.4:1#a\ntuic://x@1.2.3.4:1#b\ntuic://x@1.2.3.4:1#c\ntuic://x@1.2.3.4:1#d\n"
       "tuic://x@1.2.3.4:1#e\ntuic://x@1.2.3.4:1#f\ntuic://x@1.2.3.4:1#g\n",
       "no supported nodes found; left out: a (unsupported format: unsupported scheme in URI), b (unsupported "
       "format: unsupported scheme in URI), c (unsupported format: unsupported scheme in URI), d (unsupported "
       "format: unsupported scheme in URI), e (unsupported format: unsupported scheme in URI) and 2 more",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto got = update(m, body_url(c.body));
    EXPECT_EQ(text_of(got), c.expected);
    if (!got) continue;
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const auto& issue : got->skipped) skipped.emplace_back(issue.source, issue.message);
    EXPECT_EQ(skipped, c.skipped);
  }
}

TEST_F(SubscriptionUpdate, RetriesAndStatus) {
  auto m = manager();
  struct Case {
    std::string path;
    std::string expected;
    std::size_t requests;
    std::vector<long> pauses;
  };
  const Case cases[] = {
      {"/flaky/a/3/503", "HTTP 503", 3, {1000, 2000}},
      {"/flaky/b/2/500", "1 nodes", 3, {1000, 2000}},
      {"/flaky/c/1/502", "1 nodes", 2, {1000}},
      {"/status/404", "HTTP 404", 1, {}},
      {"/status/301", "HTTP 301", 1, {}},  // a redirect without Location
      {"/redirect/5", "1 nodes", 6, {}},
      // A refused redirect says why, and is not tried again.
      {"/redirect/6", "network error: error following redirect: too many redirects", 6, {}},
      {"/to?http://127.0.0.2/", "network error: error following redirect: redirect to blocked host: 127.0.0.2", 1,
       {}},
      {"/to?file:///etc/passwd", "network error: error following redirect: unsupported URL scheme 'file'", 1, {}},
      {"/text/empty", "empty response", 1, {}},
      {"/text/blank", "no supported nodes found", 1, {}},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    pauses.clear();
    EXPECT_EQ(text_of(update(m, server.url(c.path))), c.expected);
    const std::size_t now = server.requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
    EXPECT_EQ(pauses, c.pauses);
  }
}

TEST_F(SubscriptionUpdate, BodyLimitAndStall) {
  auto m = manager();
  for (const std::string mode : {"length", "chunked"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(text_of(update(m, server.url("/size/10485760/" + mode))), "1 nodes");
    const std::size_t before = server.requests().size();
    EXPECT_EQ(text_of(update(m, server.url("/size/10485761/" + mode))), "response too large (>10485760 bytes)");
    EXPECT_EQ(server.requests().size() - before, 1u);  // not retried
  }
  EXPECT_TRUE(pauses.empty());

  // The attempt's limit covers the body: a stalled body is a network error
  // that says it ran out of time, retried.
  attempt_timeout = 1500ms;
  auto quick = manager();
  const std::size_t before = server.requests().size();
  EXPECT_EQ(text_of(update(quick, server.url("/stall"))),
            "network error: request or response body error: request timed out after 1500ms");
  EXPECT_EQ(server.requests().size() - before, 3u);
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000}));
}

TEST_F(SubscriptionUpdate, TwoUpdatesOfOneUrl) {
  auto m = manager();
  std::optional<SubscriptionResult<UpdateOutcome>> first, second;
  const std::string url = server.url("/hold");
  asio::co_spawn(io, tarvo_test::store_result(m.update(url, {}, {}, {}), &first), asio::detached);
  asio::co_spawn(io, tarvo_test::store_result(m.update(url, {}, {}, {}), &second), asio::detached);
  io.run_for(30s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(text_of(*first), "1 nodes");
  EXPECT_EQ(text_of(*second), "update already in progress");
  // The URL is free again afterwards.
  EXPECT_EQ(text_of(update(m, url)), "1 nodes");
  EXPECT_EQ(server.requests().size(), 2u);
}

// A cancelled update lets the URL go: the next update of it runs.
TEST_F(SubscriptionUpdate, ACancelledUpdateFreesItsUrl) {
  auto m = manager();
  const std::string url = server.url("/hold/0");
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, m.update(url, {}, {}, {}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(update(m, url)), "1 nodes");
}

TEST_F(SubscriptionUpdate, AddressGuardAtConnect) {
  auto m = manager();
  auto strict = manager(std::nullopt, false);
  const std::uint16_t port = server.port;
  // The check before the request sees a public address, the connect gets
  // loopback (not admitted here): refused at the connect, nothing sent, not
  // retried.
  answers["rebind.test"] = {{"93.184.216.34"}, {"127.0.0.1"}};
  EXPECT_EQ(text_of(update(strict, fmt::format("http://rebind.test:{}/text/links", port))),
            "blocked URL (local/private address): rebind.test");
  EXPECT_EQ(lookups, (std::vector<std::string>{"rebind.test", "rebind.test"}));

  // A name of a private address: refused before any request, not retried.
  lookups.clear();
  answers["private.test"] = {{"192.168.1.10"}};
  EXPECT_EQ(text_of(update(m, fmt::format("http://private.test:{}/text/links", port))),
            "blocked URL (local/private address): private.test");
  EXPECT_EQ(lookups, std::vector<std::string>{"private.test"});

  // A redirect to that name is refused when its connection is opened.
  lookups.clear();
  EXPECT_EQ(text_of(update(m, server.url(fmt::format("/to?http://private.test:{}/text/links", port)))),
            "blocked URL (local/private address): private.test");
  EXPECT_EQ(lookups, std::vector<std::string>{"private.test"});

  EXPECT_TRUE(pauses.empty());

  // A name that does not resolve: a network error, retried.
  EXPECT_EQ(text_of(update(m, "http://unknown.test/")), "network error: dns lookup failed: Name or service not known");
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000}));

  // A name of the admitted address passes at both checks.
  lookups.clear();
  answers["sub.test"] = {{"127.0.0.1"}};
  EXPECT_EQ(text_of(update(m, fmt::format("http://sub.test:{}/text/links", port))), "1 nodes");
  EXPECT_EQ(lookups.size(), 2u);

  // Without the admission the server's own address is refused too.
  EXPECT_EQ(text_of(update(strict, server.url("/text/links"))), "blocked URL (local/private address): 127.0.0.1");
  EXPECT_EQ(server.requests().size(), 2u);  // the redirecting one and sub.test
}

TEST_F(SubscriptionUpdate, EnvironmentProxyAndTls) {
  auto tinyproxy = koru_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy, "tinyproxy is not installed");
  certs = tarvo_test::make_fixture_certs(dir.path());
  KORU_REQUIRE_PEER(certs, "openssl is not available");
  tls_server = tarvo_test::start_http_fixture(dir, certs);
  ASSERT_TRUE(tls_server);

  // A stand-in for the program's own listener: nothing may reach it. The
  // system proxy points at it, as the program sets it while connected, and
  // so do the process's own proxy variables (the manager reads its own
  // environment only): a fetch that took either would land there.
  asio::io_context own_io;
  asio::ip::tcp::acceptor own(own_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<int> reached{0};
  std::function<void()> accept_next = [&] {
    own.async_accept([&](std::error_code ec, asio::ip::tcp::socket) {
      if (ec) return;
      ++reached;
      accept_next();
    });
  };
  accept_next();
  const std::string own_address = fmt::format("127.0.0.1:{}", own.local_endpoint().port());
  koru_test::EnvVar settings_backend("GSETTINGS_BACKEND", "memory");
  koru_test::EnvVar state_home("XDG_STATE_HOME", (dir.path() / "state").string());
  auto& registry = tarvo_runtime::sysproxy::host_registry();
  tarvo_runtime::sysproxy::SysProxyState saved;
  const auto pointed = tarvo_runtime::sysproxy::enable(registry, saved, own_address);
  KORU_REQUIRE_PEER(pointed, "the desktop's proxy settings are not available: " + pointed.error());
  ASSERT_EQ(tarvo_runtime::sysproxy::is_own_proxy(registry).value_or(false), true);
  struct Restore {
    tarvo_runtime::RegistryBackend& registry;
    tarvo_runtime::sysproxy::SysProxyState& saved;
    ~Restore() { (void)tarvo_runtime::sysproxy::restore(registry, saved); }
  } restore{registry, saved};
  std::vector<std::unique_ptr<koru_test::EnvVar>> process_proxy;
  for (const char* name : {"ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "http_proxy", "https_proxy"})
    process_proxy.push_back(std::make_unique<koru_test::EnvVar>(name, "http://" + own_address));

  // HTTPS straight to the server, with the test CA.
  auto direct = manager();
  EXPECT_EQ(text_of(update(direct, tls_server->url("/text/links"))), "1 nodes");

  auto relay = tarvo_test::start_tinyproxy(dir, *tinyproxy, tls_server->port);
  ASSERT_TRUE(relay);
  const std::uint16_t proxy_port = relay->port;
  env["HTTP_PROXY"] = fmt::format("http://127.0.0.1:{}", proxy_port);
  env["https_proxy"] = fmt::format("127.0.0.1:{}", proxy_port);
  auto proxied = manager();
  // The proxy's own loopback address is not judged; the target is judged by
  // its literal.
  EXPECT_EQ(text_of(update(proxied, server.url("/text/links"))), "1 nodes");
  EXPECT_EQ(text_of(update(proxied, tls_server->url("/text/links"))), "1 nodes");
  EXPECT_EQ(text_of(update(proxied, "http://10.0.0.1/sub")), "blocked URL (local/private address): 10.0.0.1");
  EXPECT_EQ(text_of(update(proxied, fmt::format("http://LocalHost:{}/", proxy_port))),
            "blocked URL (local/private address): localhost");
  EXPECT_TRUE(lookups.empty());
  // NO_PROXY sends it straight again.
  env["NO_PROXY"] = "127.0.0.1";
  auto exempt = manager();
  EXPECT_EQ(text_of(update(exempt, server.url("/text/links"))), "1 nodes");

  const auto plain = server.requests();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_TRUE(plain[0]["headers"].contains("via"));  // tinyproxy carried it
  EXPECT_FALSE(plain[1]["headers"].contains("via"));
  EXPECT_EQ(tls_server->requests().size(), 2u);
  own_io.poll();
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
