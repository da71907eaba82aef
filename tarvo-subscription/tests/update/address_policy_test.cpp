// The address table on its own, the first check of a URL and the redirect
// decision: no lookups, no connections.

#include <gtest/gtest.h>

#include <string>

#include <koru_common/url.hpp>
#include <tarvo_subscription/address_policy.hpp>
#include <tarvo_subscription/update.hpp>

namespace {

using namespace tarvo_subscription;

TEST(AddressPolicy, BlockTable) {
  struct Case {
    const char* host;
    bool blocked;
  };
  const Case cases[] = {
      // names
      {"localhost", true}, {"LOCALHOST.", true}, {"localhost..", true}, {"example.com", false},
      {"localhost.example", false}, {"10.example", false},
      // IPv4 rows, edges included
      {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false}, {"127.0.0.1", true},
      {"127.255.255.254", true}, {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true},
      {"172.32.0.0", false}, {"192.168.1.10", true}, {"169.254.1.1", true}, {"0.0.0.0", true},
      {"255.255.255.255", true}, {"255.255.255.254", true}, {"224.0.0.1", true}, {"239.255.255.255", true},
      {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.0", false}, {"192.0.2.7", true},
      {"198.51.100.7", true}, {"203.0.113.7", true}, {"100.64.0.1", true}, {"100.127.255.255", true},
      {"100.128.0.0", false}, {"240.0.0.1", true}, {"8.8.8.8", false}, {"1.2.3.4", false},
      // the whole of 0.0.0.0/8
      {"0.1.2.3", true}, {"0.255.255.255", true},
      // IPv6 rows
      {"::", true}, {"::1", true}, {"[::1]", true}, {"[::1]]", true}, {"ff02::1", true}, {"fe80::1", true},
      {"febf::1", true}, {"fc00::1", true}, {"fdff::1", true}, {"fec0::1", true}, {"feff::1", true},
      {"2001:db8::1", true}, {"2001:db9::1", false}, {"2606:4700::1111", false}, {"[2606:4700::1111]", false},
      // IPv4-mapped and IPv4-compatible: the IPv4 rows decide
      {"::ffff:127.0.0.1", true}, {"[::ffff:10.1.2.3]", true}, {"::ffff:8.8.8.8", false},
      {"::ffff:7f00:1", true}, {"::127.0.0.1", true}, {"::192.168.0.1", true}, {"::8.8.8.8", false},
      // NAT64
      {"64:ff9b::1.2.3.4", true}, {"64:ff9b::", true}, {"64:ff9b:1::1", false},
      // not literals: names, judged by nothing here
      {"010.0.0.1", false}, {"127.1", false}, {"[example.com]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_host(c.host), c.blocked) << c.host;
}

// An admission opens one pair of address and port in a policy that otherwise blocks loopback. The
// first check runs before admit, to show that the pass afterwards comes from the admission and not
// from the table.
TEST(AddressPolicy, AdmitsExactlyOneAddress) {
  AddressPolicy policy;
  const koru_common::SocketAddr own{asio::ip::make_address("127.0.0.1"), 8080};
  EXPECT_FALSE(policy.allows(own));
  policy.admit(own);
  EXPECT_TRUE(policy.allows(own));
  EXPECT_FALSE(policy.allows({own.ip, 8081}));
  EXPECT_FALSE(policy.allows({asio::ip::make_address("127.0.0.2"), 8080}));
  // The IPv4-mapped form of the admitted address is not the same address to the policy, so it
  // stays blocked.
  EXPECT_FALSE(policy.allows({asio::ip::make_address("::ffff:127.0.0.1"), 8080}));
  // A public address needs no admission, on whatever port.
  EXPECT_TRUE(policy.allows({asio::ip::make_address("8.8.8.8"), 53}));
  EXPECT_FALSE(policy.blocks_host("127.0.0.1", 8080));
  EXPECT_TRUE(policy.blocks_host("127.0.0.1", 80));
  // blocks_host takes the host as text: the admitted literal passes on its own port, but localhost
  // stays blocked even there, because the name is not turned into the admitted address.
  EXPECT_TRUE(policy.blocks_host("localhost", 8080));
}

// Covers the check made on a URL before any request: scheme, then a host that is there, then the
// block table. The error shows the host as parsed, not as typed: LOCALHOST. comes back in lower
// case with its dot, and IPv6 keeps its brackets but loses the port.
TEST(SubscriptionUrl, FirstCheck) {
  struct Case {
    const char* url;
    const char* expected;  // the error's text, or "" for a pass
  };
  const Case cases[] = {
      {"ftp://example.com/sub", "invalid URL: unsupported scheme: ftp"},
      {"http:///sub", "invalid URL: missing host"},
      {"http://LOCALHOST./sub", "blocked URL (local/private address): localhost."},
      {"http://[::1]:8080/sub", "blocked URL (local/private address): [::1]"},
      {"http://10.1.2.3/sub", "blocked URL (local/private address): 10.1.2.3"},
      {"https://100.64.0.1/sub", "blocked URL (local/private address): 100.64.0.1"},
      {"http://[::ffff:192.168.0.1]/", "blocked URL (local/private address): [::ffff:192.168.0.1]"},
      {"http://[2606:4700::1111]/sub", ""},
      {"HTTPS://Example.COM/sub?token=1", ""},
  };
  for (const auto& c : cases) {
    // A pass is turned into an empty string, so both outcomes fit one comparison with the expected
    // column.
    auto got = parse_subscription_url(c.url);
    EXPECT_EQ(got ? std::string() : got.error().fmt(), c.expected) << c.url;
  }
  // Only the start of the text is pinned here; the detail after it is left open and printed on
  // failure.
  auto garbage = parse_subscription_url("not a url");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().fmt().starts_with("invalid URL: ")) << garbage.error().fmt();
}

// The decision takes the next URL and those already visited. The list starts with the first
// request, so the rounds see 1 to 5 earlier URLs and pass; with 6 in it, the sixth redirect is
// refused.
TEST(SubscriptionUrl, RedirectDecision) {
  // The parse result is dereferenced without a check, so pass only literals known to parse.
  auto url = [](const char* text) { return *koru_common::url::parse(text); };
  std::vector<boost::urls::url> earlier{url("http://example.com/0")};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(subscription_redirect_policy(url("http://example.com/next"), earlier)) << i;
    earlier.push_back(url("http://example.com/n"));
  }
  auto sixth = subscription_redirect_policy(url("http://example.com/next"), earlier);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "too many redirects");
  // One earlier URL keeps the count far below the limit, so a refusal here can only come from the
  // host. The message names the host without its port 81.
  const std::vector<boost::urls::url> one{url("http://example.com/0")};
  auto blocked = subscription_redirect_policy(url("http://192.168.0.1:81/x"), one);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "redirect to blocked host: 192.168.0.1");
  // Names are not resolved here.
  EXPECT_TRUE(subscription_redirect_policy(url("http://private.test/x"), one));
}

// Pins the wording of each error, which the update tests also compare in full. The size in the
// too_large text is 10 * 1024 * 1024 bytes, and timeout takes whole seconds.
TEST(SubscriptionError, Texts) {
  struct Case {
    SubscriptionError error;
    const char* text;
  };
  const Case cases[] = {
      {SubscriptionError::invalid_url("x"), "invalid URL: x"},
      {SubscriptionError::blocked_url("h"), "blocked URL (local/private address): h"},
      {SubscriptionError::network("error sending request"), "network error: error sending request"},
      {SubscriptionError::timeout(15), "timeout after 15s"},
      {SubscriptionError::http_status(503), "HTTP 503"},
      {SubscriptionError::too_large(), "response too large (>10485760 bytes)"},
      {SubscriptionError::in_progress(), "update already in progress"},
      {SubscriptionError::empty_response(), "empty response"},
      {SubscriptionError::no_nodes(), "no supported nodes found"},
      {SubscriptionError::storage("disk"), "storage error: disk"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
  // Published SHA-256 vectors.
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // update_test.cpp computes its expected content hash with this same function, so a wrong digest
  // would go unnoticed there; these fixed values are what pins it, down to the lowercase hex.
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
