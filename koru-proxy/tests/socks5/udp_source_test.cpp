// The datagram-source check of the UDP relays and the outbound address of a
// configured host.

#include <gtest/gtest.h>

#include "socks5/udp_source.hpp"

namespace {

using koru_common::Address;
using koru_common::SocketAddr;
using koru_proxy::udp_source_matches;

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

TEST(UdpSourceMatches, Table) {
  // Equality on address_v6 also compares the scope id, so this address differs from the plain
  // 2001:db8::1 in the table, and the "scope id ignored" row fails if the check compares addresses
  // directly.
  auto v6_scoped = asio::ip::make_address_v6("2001:db8::1");
  v6_scoped.scope_id(7);
  struct Case {
    const char* what;
    Address expected;
    SocketAddr source;
    bool match;
  };
  const Case cases[] = {
      {"mapped source", SocketAddr{ip("10.0.0.1"), 1080}, SocketAddr{ip("::ffff:10.0.0.1"), 1080}, true},
      {"mapped source, other port", SocketAddr{ip("10.0.0.1"), 1080}, SocketAddr{ip("::ffff:10.0.0.1"), 1081}, false},
      {"mapped expected", SocketAddr{ip("::ffff:10.0.0.1"), 53}, SocketAddr{ip("10.0.0.1"), 53}, true},
      {"scope id ignored", SocketAddr{ip("2001:db8::1"), 53}, SocketAddr{v6_scoped, 53}, true},
      {"other address", SocketAddr{ip("10.0.0.1"), 53}, SocketAddr{ip("10.0.0.2"), 53}, false},
      {"families differ", SocketAddr{ip("::1"), 53}, SocketAddr{ip("127.0.0.1"), 53}, false},
      {"domain: port only", Address::domain("relay.example", 443), SocketAddr{ip("192.0.2.9"), 443}, true},
      {"domain: other port", Address::domain("relay.example", 443), SocketAddr{ip("192.0.2.9"), 444}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_source_matches(c.expected, c.source), c.match) << c.what;
}

TEST(AddressFromHostPort, LiteralsAndNames) {
  // The brackets belong to the host notation and have to be gone before parsing, since the result
  // must equal the bare ::1 literal.
  EXPECT_EQ(koru_proxy::address_from_host_port("[::1]", 53), Address(SocketAddr{ip("::1"), 53}));
  EXPECT_EQ(koru_proxy::address_from_host_port("10.1.2.3", 80), Address(SocketAddr{ip("10.1.2.3"), 80}));
  EXPECT_EQ(koru_proxy::address_from_host_port("dns.example", 53), Address::domain("dns.example", 53));
}

}  // namespace
