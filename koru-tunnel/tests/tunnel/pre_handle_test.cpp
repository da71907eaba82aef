// Metadata pre-handling: literals, invalid hosts, fake-IP destinations.
#include <gtest/gtest.h>

#include "koru_tunnel/tunnel.hpp"
#include "support/fakes.hpp"

namespace koru_tunnel::tunnel {
namespace {

using namespace koru_tunnel::testing;

// make_address throws on text that is not an address, so a typo in the table fails the test
// instead of passing as an absent address.
asio::ip::address ip(std::string_view s) { return asio::ip::make_address(s); }

// Each row is run through pre_handle_metadata with fresh metadata and notes against one shared
// tunnel, checking both the drop verdict and the fields it rewrites in place.
TEST(PreHandle, Cases) {
  auto fake = std::make_shared<FakeIpTable>();
  // One address for each state: mapped to a valid name, in the pool without a name, mapped to an
  // invalid name, and named earlier but outside the pool.
  fake->pool[ip("198.18.0.4")] = "example.com";
  fake->pool[ip("198.18.0.5")] = "";  // no live mapping
  fake->pool[ip("198.18.0.6")] = "bad name";
  fake->earlier[ip("93.184.216.34")] = "earlier.example";
  Tunnel t(adapter("DIRECT", koru_common::AdapterType::Direct),
           adapter("REJECT", koru_common::AdapterType::Reject));
  t.set_fake_ip_view(fake);

  // `host`, `sniff` and `dst` are the input, `drop` is the expected return value, and the `want_`
  // fields are the metadata afterwards. A null `note` means the notes are not checked.
  struct Case {
    std::string host, sniff;
    std::optional<std::string> dst;
    bool drop;
    std::string want_host, want_sniff;
    std::optional<std::string> want_dst;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"[::1]", "", std::nullopt, false, "", "", "::1", nullptr},
      {"10.0.0.1", "", "10.0.0.2", false, "", "", "10.0.0.2", nullptr},
      {"bad host", "", std::nullopt, true, "bad host", "", std::nullopt,
       "Destination bad host is not a hostname; dropped"},
      {"", "", "::ffff:10.0.0.1", false, "", "", "10.0.0.1", nullptr},
      {"", "", "93.184.216.34", false, "earlier.example", "", "93.184.216.34",
       "93.184.216.34 was resolved earlier for earlier.example; using that name"},
      // another resolver's fake address with a sniffed name
      {"", "sniffed.test", "198.19.1.1", false, "sniffed.test", "sniffed.test", std::nullopt,
       "198.19.1.1 is a fake IP from another resolver (198.18.0.0/15); dialing the sniffed name sniffed.test "
       "instead"},
      {"other.test", "sniffed.test", "198.19.1.1", false, "other.test", "sniffed.test", "198.19.1.1",
       nullptr},
      {"", "example.com.", "198.18.0.4", false, "example.com", "example.com.", std::nullopt,
       "Fake IP 198.18.0.4 maps to example.com"},
      {"", "other.com", "198.18.0.4", false, "example.com", "", std::nullopt, nullptr},
      {"", "", "198.18.0.6", true, "", "", "198.18.0.6",
       "Fake IP 198.18.0.6 maps to bad name, which is not a hostname; dropped"},
      {"", "", "198.18.0.5", true, "", "", "198.18.0.5",
       "Fake IP 198.18.0.5 has no live mapping and the flow carries no name; dropped"},
      {"example.com", "", "198.18.0.5", false, "example.com", "", std::nullopt,
       "Fake IP 198.18.0.5 has no live mapping; using the name example.com"},
      {"", "sniffed.test", "198.18.0.5", false, "sniffed.test", "sniffed.test", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    koru_common::Metadata m;
    m.host = c.host;
    m.sniff_host = c.sniff;
    if (c.dst) m.destination_ip = ip(*c.dst);
    auto notes = std::make_shared<koru_common::ConnNotes>();
    const std::string label = c.host + "|" + c.dst.value_or("-");
    EXPECT_EQ(t.pre_handle_metadata(m, notes), c.drop) << label;
    EXPECT_EQ(m.host.view(), c.want_host) << label;
    EXPECT_EQ(m.sniff_host.view(), c.want_sniff) << label;
    EXPECT_EQ(m.destination_ip ? m.destination_ip->to_string() : std::optional<std::string>(),
              c.want_dst ? c.want_dst : std::nullopt)
        << label;
    if (c.note) {
      const auto list = notes->notes();
      // Must stop the test here, since back() on an empty list is undefined. Only the last note is
      // compared; earlier ones may vary.
      ASSERT_FALSE(list.empty()) << label;
      EXPECT_EQ(list.back().text, c.note);
    }
  }
}

}  // namespace
}  // namespace koru_tunnel::tunnel
