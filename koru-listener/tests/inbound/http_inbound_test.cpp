// The HTTP proxy inbound behind the mixed port: the canned refusals a raw
// client gets, the Basic credentials check and the handshake deadline.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_listener/http_proxy.hpp"
#include "support/harness.hpp"

namespace koru_listener::http_proxy {
namespace {

using koru_common::log::Level;
using listener_test::MixedHarness;
using listener_test::RawClient;

// Reads until the server closes, so the result holds all it sent: comparing it with a canned reply
// also proves that nothing followed the reply.
std::string exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  const auto bytes = client.read_to_end();
  return std::string(bytes.begin(), bytes.end());
}

// Waits (bounded) for a debug line: the inbound logs after it closed.
bool logged(const koru_common::log::Capture& capture, const char* needle) {
  // 500 rounds of 10 ms bound the wait at about 5 s. A line that is already there returns at once,
  // without a sleep.
  for (int i = 0; i < 500; ++i) {
    if (capture.contains(Level::Debug, needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string basic(std::string_view user_pass) {
  // The encoder takes bytes, so the characters are viewed as such without a copy. For example,
  // "a:b" gives "Basic YTpi".
  return "Basic " + koru_common::base64::encode_standard(
                        std::span(reinterpret_cast<const std::uint8_t*>(user_pass.data()), user_pass.size()));
}

// Every case gets the same 400 reply, so only the logged reason tells which check refused the
// request. A case that trips an earlier check would still match the reply but fail on its log
// line.
TEST(HttpInbound, RefusedRequests) {
  MixedHarness h;
  // The request is an owning string because the last case is built at run time: its 8200 letters
  // alone exceed the 8192 byte limit, whatever the rest of the head adds.
  struct Case {
    const char* what;
    std::string request;
    std::string_view reply;
    const char* log;
  } cases[] = {
      {"a malformed request line", "GET  / HTTP/1.1\r\n\r\n", kReply400, "invalid HTTP request line"},
      {"a bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", kReply400, "bare CR or LF in request headers"},
      {"a CONNECT target without host", "CONNECT :443 HTTP/1.1\r\n\r\n", kReply400,
       "CONNECT target :443 is not host:port"},
      {"origin form without Host", "GET / HTTP/1.1\r\n\r\n", kReply400, "request target / has no valid host"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", kReply400,
       "duplicate Host header"},
      {"an https target in clear", "GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
       kReply400, "request target https://example.com/ needs CONNECT"},
      {"a head over 8192 bytes", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", kReply400,
       "request headers too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and before the request goes out, so the line is caught and one
    // case's reason cannot satisfy the next.
    koru_common::log::Capture capture;
    EXPECT_EQ(exchange(h.port(), c.request), c.reply);
    EXPECT_TRUE(logged(capture, c.log));
  }
}

TEST(HttpInbound, CredentialsWhenTheListenerHasUsers) {
  MixedHarness h([](auto& c) {
    auto table = std::make_shared<koru_common::inbound_access::UserTable>();
    (*table)["alice"] = "secret";
    c.auth = std::make_shared<koru_common::inbound_access::Authenticator>(
        std::vector<koru_common::inbound_access::IpNet>{}, table);
  });
  // Spells the reply out once, since the cases below compare against the constant and would not
  // notice a change in its text.
  EXPECT_EQ(kReply407,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"koru\"\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  // Only a pair that decodes but does not match is logged with its user. A missing header, another
  // scheme and undecodable base64 all count as no credentials.
  struct Case {
    const char* what;
    std::string headers;
    const char* log;
  } cases[] = {
      {"no credentials", "", "proxy authentication required"},
      {"a wrong password", "Proxy-Authorization: " + basic("alice:wrong") + "\r\n",
       "HTTP auth failed for user alice"},
      {"not Basic", "Proxy-Authorization: Bearer abc\r\n", "proxy authentication required"},
      {"bad base64", "Proxy-Authorization: Basic !!!!\r\n", "proxy authentication required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    koru_common::log::Capture capture;
    // The headers are either empty or end in their own CRLF, so the CRLF added here is the blank
    // line that ends the head in both cases.
    EXPECT_EQ(exchange(h.port(), "CONNECT 127.0.0.1:9 HTTP/1.1\r\n" + c.headers + "\r\n"), kReply407);
    EXPECT_TRUE(logged(capture, c.log));
  }
  RawClient ok(h.port());
  ok.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\nProxy-Authorization: " + basic("alice:secret") + "\r\n\r\n");
  // Reads exactly the length of the reply instead of up to a close, because an accepted CONNECT
  // leaves the connection open as a tunnel.
  const auto got = ok.read(kReply200Connect.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), kReply200Connect);
}

// The head also has a lower-case method and two Host headers. Both are accepted for a CONNECT,
// while RefusedRequests expects a GET with two Host headers to be refused.
TEST(HttpInbound, BytesSentWithTheConnectHeadReachTheDestinationFirst) {
  listener_test::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server can be asked for it.
  std::ofstream(dir.path() / "early.txt") << "early bytes arrived\n";
  listener_test::HttpServer server(dir.path());
  ASSERT_TRUE(server.ready());
  MixedHarness h;
  const std::string port = std::to_string(server.port());
  // One write: the CONNECT head and, behind it, the request for the tunnel.
  const std::string all = exchange(h.port(), "connect 127.0.0.1:" + port +
                                                 " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"
                                                 "GET /early.txt HTTP/1.0\r\n\r\n");
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // tunnel's 200 comes before any byte from the destination.
  ASSERT_EQ(all.rfind(kReply200Connect, 0), 0u) << all;
  EXPECT_NE(all.find("HTTP/1.0 200 OK"), std::string::npos) << all;
  EXPECT_NE(all.find("early bytes arrived\n"), std::string::npos) << all;
}

TEST(HttpInbound, ASilentClientTimesOutWithoutAReply) {
  // The deadline runs on the tunnel's clock, which the test moves.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  MixedHarness h([&](auto& c) {
    c.handshake_timeout = std::chrono::milliseconds(100);
    c.tunnel->set_time_source(clock);
  });
  koru_common::log::Capture capture;
  RawClient client(h.port());
  // One byte is enough to get past protocol detection, but the head never ends, so the handshake
  // is left waiting.
  client.send("G");
  // Protocol detection may wait on the same clock (15 s) before the first
  // byte is seen: the wait counted is the handshake's.
  ASSERT_TRUE(koru_test::eventually(
      [&] { return clock->waiting(clock->now() + std::chrono::milliseconds(100)) == 1; }));
  // Moved only once the wait is seen on the clock: a deadline set after the move would lie another
  // 100 ms ahead and never come.
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(client.read_to_end().empty());
  EXPECT_TRUE(logged(capture, "HTTP proxy handshake timed out"));
}

}  // namespace
}  // namespace koru_listener::http_proxy
