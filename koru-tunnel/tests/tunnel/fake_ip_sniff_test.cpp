// When the tunnel's TCP entry must read a destination's name from the
// client's first bytes.
#include <gtest/gtest.h>

#include <koru_common/sniffer.hpp>

#include "koru_tunnel/tunnel.hpp"
#include "support/fakes.hpp"

namespace koru_tunnel::tunnel {
namespace {

using namespace koru_tunnel::testing;

TEST(FakeIpSniff, OnlyUnnamedUnmappedFakeAddressesNeedIt) {
  auto fake = std::make_shared<FakeIpTable>();
  fake->pool[asio::ip::make_address("28.0.0.4")] = "example.com";
  fake->pool[asio::ip::make_address("28.0.0.5")] = "";  // in the pool, no entry
  fake->earlier[asio::ip::make_address("198.18.0.9")] = "earlier.example";
  Tunnel t(adapter("DIRECT", koru_common::AdapterType::Direct),
           adapter("REJECT", koru_common::AdapterType::Reject));
  t.set_fake_ip_view(fake);

  struct Case {
    const char* host;
    const char* sniff;
    const char* dst;  // "" for none
    bool want;
  } cases[] = {
      {"", "", "28.0.0.5", true},
      {"", "", "::ffff:28.0.0.5", true},
      {"", "", "198.19.255.1", true},     // another resolver's range
      {"28.0.0.5", "", "", true},         // the host as the address
      {"1.2.3.4", "", "28.0.0.5", true},  // an IP literal is no name
      {"", "", "28.0.0.4", false},        // mapped
      {"", "", "198.18.0.9", false},      // named by an earlier answer
      {"", "", "10.0.0.1", false},        // not a fake address
      {"site.example", "", "28.0.0.5", false},
      {"", "sniffed.example", "28.0.0.5", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    koru_common::Metadata m;
    m.host = koru_common::CompactText(c.host);
    m.sniff_host = koru_common::CompactText(c.sniff);
    if (*c.dst) m.destination_ip = asio::ip::make_address(c.dst);
    EXPECT_EQ(t.needs_fake_ip_sniff(m), c.want) << c.host << " / " << c.sniff << " / " << c.dst;
  }
}

TEST(FakeIpSniff, TlsRecordCompleteness) {
  using koru_common::sniffer::tls_record_incomplete;
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool more;
  } cases[] = {
      {{}, false},
      {{22}, true},
      {{23}, false},
      {{22, 1}, false},
      {{22, 3}, true},
      {{22, 3, 1, 0}, true},
      {{22, 3, 1, 0, 2, 9}, true},
      {{22, 3, 1, 0, 2, 9, 9}, false},  // exactly header + record
      {{22, 3, 1, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(tls_record_incomplete(c.bytes), c.more) << c.bytes.size();
}

}  // namespace
}  // namespace koru_tunnel::tunnel
