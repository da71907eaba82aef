/*
 * Tests building a set of address ranges from CIDR blocks and asking it for membership. Blocks go
 * into a builder, which may join them as they arrive; build consumes the builder and finishes the
 * merging. IPv4 and IPv6 ranges are kept apart, so an IPv4 block does not match an IPv6 address,
 * not even a mapped one.
 */
#include <gtest/gtest.h>

#include "koru_rules/ip_set.hpp"

using asio::ip::make_address;
using koru_rules::IpRangeSet;
using koru_rules::IpRangeSetBuilder;

namespace {

IpRangeSet set_of(std::initializer_list<std::pair<const char*, unsigned>> blocks) {
  IpRangeSetBuilder b;
  for (auto [a, p] : blocks) EXPECT_TRUE(b.push_cidr(make_address(a), p)) << a;
  return std::move(b).build();
}

}  // namespace

TEST(IpRangeSet, MembershipAtTheEdges) {
  struct Case {
    std::vector<std::pair<const char*, unsigned>> blocks;
    const char* address;
    bool in;
  } cases[] = {
      {{{"0.0.0.0", 0}}, "255.255.255.255", true},
      {{{"0.0.0.0", 0}}, "::1", false},
      {{{"::", 0}}, "ffff::1", true},
      {{{"::", 0}}, "1.2.3.4", false},
      {{{"192.168.1.77", 24}}, "192.168.1.0", true},
      {{{"192.168.1.77", 24}}, "192.168.1.255", true},
      {{{"192.168.1.77", 24}}, "192.168.0.255", false},
      {{{"192.168.1.77", 24}}, "192.168.2.0", false},
      {{{"192.168.0.0", 16}}, "192.168.255.255", true},
      {{{"192.168.0.0", 16}}, "192.169.0.0", false},
      {{{"10.0.0.0", 8}}, "::ffff:10.0.0.1", false},
      {{{"2001:db8::", 32}}, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {{{"2001:db8::", 32}}, "2001:db9::", false},
      {{{"1.2.3.4", 32}}, "1.2.3.4", true},
      {{{"1.2.3.4", 32}}, "1.2.3.5", false},
      {{{"::1", 128}}, "::1", true},
      {{}, "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    IpRangeSetBuilder b;
    for (auto [a, p] : c.blocks) b.push_cidr(make_address(a), p);
    IpRangeSet s = std::move(b).build();
    EXPECT_EQ(s.contains(make_address(c.address)), c.in) << c.address;
  }
  EXPECT_TRUE(IpRangeSet().is_empty());
}

TEST(IpRangeSet, PushMergesInOrderNeighboursAndBuildMergesTheRest) {
  IpRangeSetBuilder in_order;
  in_order.push_cidr(make_address("10.0.0.0"), 24);
  in_order.push_cidr(make_address("10.0.1.0"), 24);
  EXPECT_EQ(in_order.pending_v4(), 1u);

  IpRangeSetBuilder reversed;
  reversed.push_cidr(make_address("10.0.1.0"), 24);
  reversed.push_cidr(make_address("10.0.0.0"), 24);
  EXPECT_EQ(reversed.pending_v4(), 2u);
  EXPECT_EQ(reversed.entries(), 2u);
  IpRangeSet s = std::move(reversed).build();
  EXPECT_EQ(s.len(), 1u);
  EXPECT_EQ(s.v4_starts()[0], 0x0A000000u);
  // Ends are inclusive: 0x0A0001FF is 10.0.1.255.
  EXPECT_EQ(s.v4_ends()[0], 0x0A0001FFu);

  // identical, nested and touching blocks merge; a gap of one address does not
  EXPECT_EQ(set_of({{"10.0.0.0", 24}, {"10.0.0.0", 24}}).len(), 1u);
  EXPECT_EQ(set_of({{"10.0.0.0", 8}, {"10.1.0.0", 16}}).len(), 1u);
  EXPECT_EQ(set_of({{"10.0.0.2", 31}, {"10.0.0.0", 31}}).len(), 1u);
  IpRangeSet gap = set_of({{"10.0.0.0", 31}, {"10.0.0.3", 32}});
  EXPECT_EQ(gap.len(), 2u);
  EXPECT_FALSE(gap.contains(make_address("10.0.0.2")));
  // The first range ends at the highest address, where a merge test that adds 1 to the end would
  // overflow.
  EXPECT_EQ(set_of({{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128}, {"::", 0}}).len(), 1u);
}

TEST(IpRangeSet, RejectsBadPrefixesAndLengths) {
  IpRangeSetBuilder b;
  EXPECT_FALSE(b.push_cidr(make_address("1.2.3.4"), 33));
  EXPECT_FALSE(b.push_cidr(make_address("::"), 129));
  // Five bytes fit neither an IPv4 nor an IPv6 address, and a refused push leaves no entry behind.
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(b.push_cidr(std::span<const std::uint8_t>(five), 8));
  EXPECT_EQ(b.entries(), 0u);
}
