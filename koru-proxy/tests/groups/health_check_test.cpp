/*
 * Checks test-URL parsing, the matching of a status against an expected list, the strict check of
 * that list's grammar, and whole URL tests through an outbound. The first three call plain
 * functions with tables of cases and do no I/O. The URL tests run an io_context against loopback
 * servers; in the table-driven one a manual clock, moved by the member's dial, supplies the
 * elapsed time, so a delay comes out as an exact number.
 */
#include <koru_proxy/health_check.hpp>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

using namespace group_test;
using namespace koru_proxy::health_check;

TEST(TestUrl, Parse) {
  // In the good rows the fragment is dropped but the query kept, so "/p?q=1#frag" gives "/p?q=1".
  // A query straight after the host gets a "/" put before it, user info is left out of the host,
  // and an IPv6 host loses its brackets.
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    std::uint16_t port;
    // Holds the expected error text instead when ok is false; tls, host and port are then not
    // compared.
    std::string path;
  } cases[] = {
      {"http://example.com", true, false, "example.com", 80, "/"},
      {"HTTPS://www.example.com/generate_204", true, true, "www.example.com", 443, "/generate_204"},
      {"http://127.0.0.1:8080/p?q=1#frag", true, false, "127.0.0.1", 8080, "/p?q=1"},
      {"http://[::1]:81", true, false, "::1", 81, "/"},
      {"http://h?x=1", true, false, "h", 80, "/?x=1"},
      {"http://user@h/", true, false, "h", 80, "/"},
      {"ftp://h/", false, false, "", 0, "unsupported test URL scheme in 'ftp://h/'"},
      {"example.com/x", false, false, "", 0, "unsupported test URL scheme in 'example.com/x'"},
      {"http:///x", false, false, "", 0, "test URL 'http:///x' has no host"},
      {"http://h:0/", false, false, "", 0, "test URL 'http://h:0/' has a bad port"},
      {"http://h:70000/", false, false, "", 0, "test URL 'http://h:70000/' has a bad port"},
      {"http://[::1]x/", false, false, "", 0, "test URL 'http://[::1]x/' has a bad port"},
  };
  for (const auto& c : cases) {
    auto r = parse_test_url(c.url);
    // Must be an ASSERT: the lines below read the value or the error according to c.ok, which is
    // valid only once the two agree.
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.path);
      continue;
    }
    EXPECT_EQ(r->tls, c.tls) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
  }
}

// The matcher returns a plain yes or no, so an item it can't use, such as "abc" or the reversed
// "300-200", simply matches nothing. An empty list accepts the status, and both "/" and ","
// separate items.
TEST(ExpectedStatus, Items) {
  struct Case {
    std::string expected;
    std::uint16_t status;
    bool want;
  } cases[] = {
      {"", 500, true},        {"204", 204, true},      {"204", 200, false},        {"200/204", 204, true},
      {"200-299", 250, true}, {"200-299", 300, false}, {"200-299/304", 304, true}, {" 204 / 200 ", 200, true},
      {"abc", 204, false},    {"300-200", 250, false}, {"200,204", 204, true},     {"*", 503, true},
      {"200/*", 404, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_expected(c.expected, c.status), c.want) << "'" << c.expected << "' " << c.status;
}

TEST(ExpectedStatus, TheStrictGrammar) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"*", std::nullopt},
      {"204", std::nullopt},
      {"200/204,300-399", std::nullopt},
      {" 200 , 204 ", std::nullopt},
      {"", "expected-status is empty"},
      {"200/*", "expected-status '200/*': '*' cannot be combined with other statuses"},
      {"abc", "expected-status 'abc': 'abc' is not a status code"},
      {"200//204", "expected-status '200//204': '' is not a status code"},
      {"200-", "expected-status '200-': '200-' is not a status code"},
      {"70000", "expected-status '70000': '70000' is not a status code"},
      {"300-200", "expected-status '300-200': range '300-200' ends below its start"},
  };
  for (const auto& [text, reason] : cases) {
    auto checked = check_expected_status(text);
    // Turns the result into an optional error, so accepted and refused texts go through one
    // comparison; nullopt stands for accepted.
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), reason)
        << "'" << text << "'";
  }
}

// The URL test over a member that reaches real loopback HTTP servers; the
// member moves the test's clock to stand for the time the exchange took.
TEST(UrlTest, DelayStatusAndTimeout) {
  asio::io_context io;
  Server ok(io, Server::http(204));
  Server broken(io, Server::http(500));
  // Reads the request, then closes without a reply.
  Server closing(io, [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
    std::string head;
    char buf[1024];
    asio::error_code ec;
    // The request head may arrive in pieces, so this reads up to the blank line that ends it.
    // Closing with bytes still unread could reset the connection and give the client a different
    // error.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n =
          co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      head.append(buf, n);
    }
  });
  Server echo(io, Server::echo());
  auto clock = manual_clock();

  struct Case {
    std::string name;
    std::uint16_t port;
    std::chrono::milliseconds takes;
    std::string expected;
    std::string url;
    // In milliseconds; nullopt marks a case that must fail with the text in error.
    std::optional<std::uint16_t> delay;
    std::string error;
  } cases[] = {
      {"fast", ok.port(), 12ms, "", "", 12, ""},
      {"zero time still counts as 1 ms", ok.port(), 0ms, "204", "", 1, ""},
      {"status refused", broken.port(), 5ms, "200-299", "", std::nullopt,
       "Proxy error: health check: unexpected status 500"},
      {"status accepted", broken.port(), 5ms, "500", "", 5, ""},
      {"too slow", ok.port(), 1500ms, "", "", std::nullopt,
       "IO error: health check: timed out after 1000 ms"},
      {"closed early", closing.port(), 1ms, "", "", std::nullopt,
       "Proxy error: health check: connection closed before the status line"},
      {"https speaks TLS first", echo.port(), 1ms, "", "https://probe.test/", std::nullopt, "TLS"},
      {"bad url", ok.port(), 1ms, "", "gopher://x/", std::nullopt,
       "Config error: unsupported test URL scheme in 'gopher://x/'"},
  };
  for (const auto& c : cases) {
    LoopbackOutbound member(c.name, c.port);
    // Takes is copied into the hook while the clock is shared with url_test. The "too slow" row
    // therefore passes its 1000 ms limit by moving the clock 1500 ms, with no real wait of that
    // length.
    member.on_dial = [&clock, takes = c.takes] { clock->advance(takes); };
    ProbeSettings settings;
    // The name probe.test needs no DNS: the member connects to its own loopback port and just
    // records the target it was asked for.
    settings.url = c.url.empty() ? "http://probe.test:8080/generate_204" : c.url;
    settings.expected_status = c.expected;
    settings.timeout = 1000ms;
    auto r = run(io, url_test(member, settings, clock));
    if (c.delay) {
      // The streamed message is evaluated only if the assertion fails, so error() isn't called on
      // a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.delay) << c.name;
      EXPECT_EQ(member.targets(), std::vector<std::string>{"probe.test:8080"}) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      if (c.error == "TLS") {
        // The echo server sends the ClientHello back: the handshake fails.
        EXPECT_NE(r.error().message().find("TLS handshake failed"), std::string::npos) << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST(UrlTest, MemberThatCannotConnectFails) {
  asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    // The server ends with this block, which leaves a port number that nothing in the test listens
    // on any more.
    Server gone(io, Server::echo());
    closed_port = gone.port();
  }
  LoopbackOutbound member("down", closed_port);
  ProbeSettings settings;
  settings.url = "http://probe.test/";
  auto r = run(io, url_test(member, settings, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), koru_common::ProxyErrorKind::Io);
}
