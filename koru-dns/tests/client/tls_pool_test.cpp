// The reuse budget of pooled and shared connections, the idle TLS list under
// a driven clock, and the request targets of DNS over HTTPS.

#include <gtest/gtest.h>

#include "client/encrypted.hpp"

namespace {

using namespace koru_dns::client;
using namespace std::chrono_literals;

TEST(ReuseCap, FourRoundTripsNeverBelow250msNorAboveHalfTheTimeout) {
  struct Case {
    Clock::duration rtt;
    std::optional<Clock::duration> cap;
  };
  const Case cases[] = {
      {0ms, 250ms},          {10ms, 250ms},          {20ms, 250ms},  {62500us, 250ms}, {100ms, 400ms},
      {700ms, 2500ms},       {1s, 2500ms},           {2499ms, 2500ms}, {2500ms, std::nullopt}, {3s, std::nullopt},
      {Clock::duration::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(short_duration(c.rtt));
    EXPECT_EQ(reuse_cap(5s, c.rtt), c.cap);
  }
  // An odd number of seconds halves exactly.
  EXPECT_EQ(reuse_cap(3s, 1s), std::optional<Clock::duration>(1500ms));
}

TEST(TlsIdleList, NewestFirstThirtySecondsIdleAndFourAtMost) {
  TlsIdleList list;
  auto now = std::make_shared<koru_common::time::ManualTimeSource>();
  list.set_time(now);
  const std::uint64_t g = network_generation();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(list.put(TlsConn{nullptr, i}, g, 0, std::chrono::milliseconds(i)));
    now->advance(1s);
  }
  // The one given back last is taken first.
  std::vector<TlsConn> evicted;
  auto taken = list.take(evicted);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->conn.fd, 2);
  EXPECT_TRUE(evicted.empty());

  // Entry 0 was given back 3 s before now: at 29.999 s idle it stays, at 30 s
  // it is moved out for closing.
  now->advance(27s - 1ms);
  taken = list.take(evicted);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->conn.fd, 1);
  EXPECT_TRUE(evicted.empty());
  EXPECT_FALSE(list.put(TlsConn{nullptr, 1}, g, 0, 1ms));
  now->advance(1ms);
  taken = list.take(evicted);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->conn.fd, 1);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].fd, 0);

  // A fifth connection is refused; so is one noted with another epoch.
  for (int i = 10; i < 14; ++i) EXPECT_FALSE(list.put(TlsConn{nullptr, i}, g, 0, 1ms));
  auto refused = list.put(TlsConn{nullptr, 14}, g, 0, 1ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->fd, 14);
  evicted.clear();
  (void)list.take(evicted);
  auto stale = list.put(TlsConn{nullptr, 15}, g, list.epoch() + 1, 1ms);
  ASSERT_TRUE(stale);
}

TEST(DohTargets, HostWithoutPortAndIpv6InBrackets) {
  struct Case {
    const char* server_name;
    const char* path;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"ns.example", "/q", "https://ns.example/q"},
      {"2001:db8::1", "/dns-query", "https://[2001:db8::1]/dns-query"},
      {"192.0.2.1", "/dns-query", "https://192.0.2.1/dns-query"},
      {"bad host", "/dns-query", std::nullopt},
      {"ns.example", "no-slash", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    EXPECT_EQ(doh_h2_uri(c.server_name, c.path), c.uri);
  }
  EXPECT_EQ(doh_http1_request_head(doh_host("2001:db8::1"), "/dns-query", 33),
            "POST /dns-query HTTP/1.1\r\nHost: [2001:db8::1]\r\nUser-Agent: koru\r\n"
            "Accept: application/dns-message\r\nAccept-Encoding: identity\r\n"
            "Content-Type: application/dns-message\r\nContent-Length: 33\r\n\r\n");
}

}  // namespace
