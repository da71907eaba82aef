/*
 * Checks the value logic of a lookup result with no nameserver involved. Slots made by the
 * FamilySlot factories are joined by result() into a LookupResult, which then goes through
 * is_all_negative, addresses or shape_result. The wanted family set steers the first and the last:
 * a slot outside it does not count towards a negative verdict, and that verdict decides whether an
 * accompanying error is reported.
 */
#include <gtest/gtest.h>

#include "koru_dns/lookup_result.hpp"

namespace {

using namespace koru_dns::resolver;
using namespace std::chrono_literals;

asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

LookupResult result(FamilySlot v4, FamilySlot v6) {
  return LookupResult{"udp://192.0.2.53:53", std::move(v4), std::move(v6)};
}

TEST(LookupResult, AllNegativeOnlyWhenEveryWantedFamilyIsNegative) {
  const FamilySlot nx = FamilySlot::nx_domain(30s), nodata = FamilySlot::no_data(30s),
                   failed = FamilySlot::failed();
  // An empty address list still has the address kind, so it is kept apart from NODATA: paired with
  // a NODATA slot it makes is_all_negative false.
  const FamilySlot empty = FamilySlot::of_addresses({}, 30s),
                   some = FamilySlot::of_addresses({ip("192.0.2.1")}, 30s);
  struct Case {
    const char* what;
    LookupResult r;
    QueryFamilies want;
    bool all_negative;
  };
  const Case cases[] = {
      {"NXDOMAIN and NODATA, both wanted", result(nx, nodata), QueryFamilies::both(), true},
      {"IPv6 failed", result(nx, failed), QueryFamilies::both(), false},
      {"IPv6 failed but not wanted", result(nx, failed), QueryFamilies::ipv4(), true},
      {"an empty address list is not negative", result(empty, nodata), QueryFamilies::both(), false},
      {"addresses", result(some, nx), QueryFamilies::ipv6(), false},
      {"nothing wanted", result(nx, nx), QueryFamilies{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.is_all_negative(c.want), c.all_negative) << c.what;
  EXPECT_EQ(QueryFamilies::both().debug_text(), "QueryFamilies(3)");
}

TEST(LookupResult, AddressesAreIpv4First) {
  const LookupResult r = result(FamilySlot::of_addresses({ip("192.0.2.1"), ip("192.0.2.2")}, 1s),
                                FamilySlot::of_addresses({ip("2001:db8::1")}, 1s));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.addresses(), (std::vector{ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1")}));
  EXPECT_TRUE(result(FamilySlot::nx_domain(1s), FamilySlot::not_asked()).addresses().empty());
}

TEST(LookupResult, ShapingChoosesResultOrError) {
  using S = Shaped<std::string>;
  const auto shaped = [](std::optional<LookupResult> r, std::optional<std::string> e, QueryFamilies want) {
    const S s = shape_result(std::move(r), std::move(e), want);
    // The variant is read by position: 0 is nothing, 2 the error, and what remains is the result.
    if (s.index() == 0) return std::string("nothing");
    if (s.index() == 2) return "error " + std::get<2>(s);
    return std::string("result");
  };
  const LookupResult empty_v4 = result(FamilySlot::of_addresses({}, 1s), FamilySlot::not_asked());
  const LookupResult negative = result(FamilySlot::nx_domain(1s), FamilySlot::no_data(1s));
  const LookupResult with = result(FamilySlot::of_addresses({ip("192.0.2.1")}, 1s), FamilySlot::failed());
  // A result without addresses that is not negative either gives way to an error, but is returned
  // when there is none.
  EXPECT_EQ(shaped(empty_v4, "timeout", QueryFamilies::ipv4()), "error timeout");
  EXPECT_EQ(shaped(empty_v4, std::nullopt, QueryFamilies::ipv4()), "result");
  EXPECT_EQ(shaped(negative, "timeout", QueryFamilies::both()), "result");
  EXPECT_EQ(shaped(with, "timeout", QueryFamilies::both()), "result");
  // With no family wanted the two negative slots prove nothing, so the error wins here although it
  // lost with both wanted.
  EXPECT_EQ(shaped(negative, "timeout", QueryFamilies{}), "error timeout");
  EXPECT_EQ(shaped(std::nullopt, "timeout", QueryFamilies::both()), "error timeout");
  EXPECT_EQ(shaped(std::nullopt, std::nullopt, QueryFamilies::both()), "nothing");
}

}  // namespace
