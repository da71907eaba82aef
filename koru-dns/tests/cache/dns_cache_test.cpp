// The answer cache with a clock the test moves: expiry of each family, the
// reverse map's floor, what a NoData merge keeps, the other family's part,
// duplicates, case folding, shard eviction and the limits.

#include <gtest/gtest.h>

#include "koru_dns/dns_cache.hpp"

namespace {

using namespace std::chrono_literals;
using koru_dns::cache::AnswerKind;
using koru_dns::cache::CachedFamily;
using koru_dns::cache::DnsCache;
using koru_dns::resolver::QueryFamilies;
using Kind = CachedFamily::Kind;

// make_address throws on malformed text, so a mistyped literal fails its test instead of giving
// some other address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// A clock the test sets to any moment, also back.
struct SetTime final : koru_common::time::TimeSource {
  // The start lies 1000 hours past the clock's epoch, so a test can also step back, as the probe
  // test does by 20 s, without coming near time zero.
  Clock::time_point t = Clock::time_point() + 1000h;
  Clock::time_point now() const override { return t; }
  // Wall time is the real one and does not follow t, so an expectation must not rest on it.
  WallClock::time_point wall_now() const override { return WallClock::now(); }
  asio::awaitable<void> wait_until(Clock::time_point at, koru_common::sync::Notify& wake) override {
    // The deadline goes straight to the Notify; moving t signals nothing here.
    return wake.wait_until(at);
  }
};

struct Fixture {
  // Must be declared before t and cache, because members are initialised in declaration order and
  // both of those use it.
  std::shared_ptr<SetTime> time = std::make_shared<SetTime>();
  // A reference into the shared clock: writing f.t moves the time the cache reads.
  std::chrono::steady_clock::time_point& t = time->t;
  DnsCache cache{4096, time};
  void merge(std::string_view name, QueryFamilies f, AnswerKind kind, std::vector<asio::ip::address> list,
             std::chrono::seconds ttl) {
    // Every merge names the same upstream, so differences between results come from the other
    // arguments and the clock.
    cache.lookup_merge(name, f, kind, std::move(list), ttl, "udp://127.0.0.1:53");
  }
  // Absent covers both a missing entry and an entry without a live IPv4 part. The call is a real
  // lookup, so it also counts as a use of the name for eviction.
  Kind v4(std::string_view name) {
    auto l = cache.lookup(name);
    return l ? l->v4.kind : Kind::Absent;
  }
  Kind v6(std::string_view name) {
    auto l = cache.lookup(name);
    return l ? l->v6.kind : Kind::Absent;
  }
};

// For 4096 the forward limit is a sixteenth, 256, and the reverse limit four times that, 1024. For
// 10 a sixteenth would be less than one, so 8 and 16 are lower bounds; the reverse bound is its
// own, not 4 x 8 = 32.
TEST(DnsCache, LimitsPerShard) {
  EXPECT_EQ(DnsCache(10).forward_limit(), 8u);
  EXPECT_EQ(DnsCache(10).reverse_limit(), 16u);
  EXPECT_EQ(DnsCache(4096).forward_limit(), 256u);
  EXPECT_EQ(DnsCache(4096).reverse_limit(), 1024u);
}

// Pins one result of the mapping from name to shard. The eviction test chooses its names through
// the same function.
TEST(DnsCache, ShardOfTheEmptyNameIsFive) { EXPECT_EQ(DnsCache::shard_of(""), 5u); }

TEST(DnsCache, AFamilyLivesUntilItsTtlAndTheEntryGoesWithBothParts) {
  Fixture f;
  f.merge("a.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.1")}, 30s);
  f.t += 29s;
  auto l = f.cache.lookup("a.test");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v4.kind, Kind::Addresses);
  // 30 s of life less the 29 s that have passed.
  EXPECT_EQ(l->v4.remaining, 1s);
  EXPECT_EQ(l->ttl, 1s);
  f.t += 1s;  // at the expiry instant the part is dead
  EXPECT_FALSE(f.cache.lookup("a.test"));
}

TEST(DnsCache, ZeroTtlStoresAnExpiredFamilyButTheReverseEntryLivesTenMinutes) {
  Fixture f;
  f.merge("zero.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.2")}, 0s);
  // With a TTL of 0 the expiry instant is the moment of the merge, and a part is already dead at
  // that instant.
  EXPECT_FALSE(f.cache.lookup("zero.test"));
  f.t += 599s;
  // The reverse entry does not share the forward one's fate: it is held for 600 s, so it answers
  // at 599 s and is gone at 600 s.
  EXPECT_EQ(f.cache.lookup_address(ip("192.0.2.2")), "zero.test");
  f.t += 1s;
  EXPECT_FALSE(f.cache.lookup_address(ip("192.0.2.2")));
}

TEST(DnsCache, ReverseEntriesLiveAtLeastTenMinutesAndOtherwiseTheTtl) {
  struct Case {
    std::chrono::seconds ttl;
    std::chrono::seconds alive_at;
    std::chrono::seconds dead_at;
  };
  // The reverse lifetime is the larger of the TTL and 600 s: 30 s is raised to 600 s, 600 s sits
  // on the boundary, and 3600 s is kept as it is.
  for (const Case& c : {Case{30s, 599s, 600s}, Case{600s, 599s, 600s}, Case{3600s, 3599s, 3600s}}) {
    Fixture f;
    // Stored in mixed case but expected back as "rev.test", so the reverse map returns the folded
    // name.
    f.merge("Rev.Test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.3")}, c.ttl);
    const auto start = f.t;
    f.t = start + c.alive_at;
    EXPECT_EQ(f.cache.lookup_address(ip("192.0.2.3")), "rev.test") << c.ttl.count();
    f.t = start + c.dead_at;
    EXPECT_FALSE(f.cache.lookup_address(ip("192.0.2.3"))) << c.ttl.count();
  }
}

TEST(DnsCache, OnlyASingleFamilyIsMerged) {
  // 0 selects no family and 3 selects both. Neither says which part the list belongs to, so
  // nothing may be stored, not even the reverse entry.
  for (std::uint8_t bits : {0, 3}) {
    Fixture f;
    f.merge("both.test", QueryFamilies{bits}, AnswerKind::Addresses, {ip("192.0.2.4")}, 60s);
    EXPECT_FALSE(f.cache.lookup("both.test"));
    EXPECT_FALSE(f.cache.lookup_address(ip("192.0.2.4")));
  }
}

TEST(DnsCache, AsciiLettersFoldOthersDoNot) {
  Fixture f;
  f.merge("MiXeD.Test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.5")}, 60s);
  EXPECT_EQ(f.v4("mixed.test"), Kind::Addresses);
  EXPECT_EQ(f.v4("MIXED.TEST"), Kind::Addresses);
  // The name starts with the UTF-8 bytes C3 89 and the lookup below with C3 A9, the capital and
  // small form of one letter. Folding touches ASCII letters only, so these remain two different
  // keys.
  f.merge("\xC3\x89t\xC3\xA9.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.6")}, 60s);
  EXPECT_EQ(f.v4("\xC3\xA9t\xC3\xA9.test"), Kind::Absent);
}

// What a second merge of the same family leaves, by the part it meets.
TEST(DnsCache, WhatANoDataMergeKeeps) {
  struct Case {
    const char* what;
    AnswerKind first;
    std::vector<asio::ip::address> first_list;
    std::chrono::seconds wait;  // before the second merge (the first lives 60 s)
    AnswerKind second;
    std::vector<asio::ip::address> second_list;
    Kind expect;
    std::chrono::seconds remaining;  // after the second merge
  };
  // A kept part goes on with its old expiry, 60 - 10 = 50 s, while a replacing part starts anew
  // with 300 s. The second case waits the full 60 s, so the addresses are just dead and no longer
  // shield themselves from NoData.
  const std::vector<Case> cases{
      {"NoData keeps live addresses",
       AnswerKind::Addresses,
       {ip("192.0.2.7")},
       10s,
       AnswerKind::NoData,
       {},
       Kind::Addresses,
       50s},
      {"NoData replaces expired addresses",
       AnswerKind::Addresses,
       {ip("192.0.2.7")},
       60s,
       AnswerKind::NoData,
       {},
       Kind::NoData,
       300s},
      {"NoData keeps a live NxDomain",
       AnswerKind::NxDomain,
       {},
       10s,
       AnswerKind::NoData,
       {},
       Kind::NxDomain,
       50s},
      {"NxDomain replaces addresses",
       AnswerKind::Addresses,
       {ip("192.0.2.7")},
       10s,
       AnswerKind::NxDomain,
       {},
       Kind::NxDomain,
       300s},
      {"addresses replace NxDomain",
       AnswerKind::NxDomain,
       {},
       10s,
       AnswerKind::Addresses,
       {ip("192.0.2.8")},
       Kind::Addresses,
       300s},
      {"NoData replaces NoData", AnswerKind::NoData, {}, 10s, AnswerKind::NoData, {}, Kind::NoData, 300s},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.merge("k.test", QueryFamilies::ipv4(), c.first, c.first_list, 60s);
    f.t += c.wait;
    // The TTL differs from the first merge's 60 s on purpose: when NoData meets NoData the kind is
    // equal either way, and only the remaining time tells which merge won.
    f.merge("k.test", QueryFamilies::ipv4(), c.second, c.second_list, 300s);
    auto l = f.cache.lookup("k.test");
    ASSERT_TRUE(l) << c.what;
    EXPECT_EQ(l->v4.kind, c.expect) << c.what;
    EXPECT_EQ(l->v4.remaining, c.remaining) << c.what;
  }
}

TEST(DnsCache, AnotherFamilysLivePartIsKeptAndListedAfterIpv4) {
  Fixture f;
  f.merge("two.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.9")}, 100s);
  f.t += 10s;
  f.merge("two.test", QueryFamilies::ipv6(), AnswerKind::Addresses, {ip("2001:db8::9")}, 300s);
  auto l = f.cache.lookup("two.test");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v4.kind, Kind::Addresses);
  EXPECT_EQ(l->v6.kind, Kind::Addresses);
  // The order is by family, IPv4 first.
  EXPECT_EQ(l->addresses, (std::vector{ip("192.0.2.9"), ip("2001:db8::9")}));
  EXPECT_EQ(l->ttl, 90s);  // the smaller remaining time
  f.t += 90s;              // IPv4 expires; IPv6 stays
  // The entry still exists here because its IPv6 part has 300 - 90 = 210 s left; only the dead
  // part reads as Absent.
  EXPECT_EQ(f.v4("two.test"), Kind::Absent);
  EXPECT_EQ(f.v6("two.test"), Kind::Addresses);
}

TEST(DnsCache, RepeatedAddressesAreStoredOnce) {
  Fixture f;
  f.merge("dup.test", QueryFamilies::ipv4(), AnswerKind::Addresses,
          {ip("192.0.2.10"), ip("192.0.2.11"), ip("192.0.2.10")}, 60s);
  // The first occurrence keeps its place and the later repeat is dropped.
  EXPECT_EQ(f.cache.lookup("dup.test")->addresses, (std::vector{ip("192.0.2.10"), ip("192.0.2.11")}));
}

TEST(DnsCache, NegativePartsCarryNoAddressesAndNoTtl) {
  Fixture f;
  f.merge("nx.test", QueryFamilies::ipv4(), AnswerKind::NxDomain, {}, 60s);
  auto l = f.cache.lookup("nx.test");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v4.kind, Kind::NxDomain);
  EXPECT_TRUE(l->addresses.empty());
  // The entry's ttl speaks for addresses only. The negative part still has its own remaining time,
  // as the NoData cases above show for NxDomain.
  EXPECT_EQ(l->ttl, 0s);
}

TEST(DnsCache, ALiveAddressPartWithoutAddressesOfItsFamilyReadsAsNoData) {
  Fixture f;
  f.merge("empty.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {}, 60s);
  auto l = f.cache.lookup("empty.test");
  ASSERT_TRUE(l);
  // The part was merged as Addresses with an empty list; a caller that sees Kind::Addresses can
  // thus count on at least one address.
  EXPECT_EQ(l->v4.kind, Kind::NoData);
  EXPECT_TRUE(l->v4.addresses.empty());
  EXPECT_EQ(l->ttl, 0s);
}

TEST(DnsCache, A257thNameInOneShardEvictsItsLeastRecentlyUsed) {
  Fixture f;
  std::vector<std::string> names;
  // Tries n0.test, n1.test and so on until 257 of them fall into shard 3, one more than the 256 a
  // shard holds at this capacity.
  for (int i = 0; names.size() < 257; ++i) {
    std::string n = "n" + std::to_string(i) + ".test";
    if (DnsCache::shard_of(n) == 3) names.push_back(n);
  }
  // The clock stands still throughout, so nothing expires and the order of use alone decides what
  // is evicted.
  for (std::size_t i = 0; i < 256; ++i)
    f.merge(names[i], QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.12")}, 60s);
  EXPECT_EQ(f.v4(names[0]), Kind::Addresses);  // refreshes names[0]; names[1] is now the oldest
  f.merge(names[256], QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.12")}, 60s);
  EXPECT_EQ(f.v4(names[0]), Kind::Addresses);
  EXPECT_EQ(f.v4(names[1]), Kind::Absent);
  EXPECT_EQ(f.v4(names[256]), Kind::Addresses);
}

}  // namespace

namespace {

// The probe of one family reads what the full lookup shows for it, for every
// state of a part, in either letter case, and for a name too long for its
// stack room.
TEST(DnsCache, AProbeReadsWhatTheLookupShowsOfOneFamily) {
  Fixture f;
  // 250 letters and the 5 characters of ".test" make 255.
  const std::string long_name = std::string(250, 'l') + ".test";
  f.merge("both.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.1"), ip("192.0.2.2")}, 30s);
  f.merge("both.test", QueryFamilies::ipv6(), AnswerKind::Addresses, {ip("2001:db8::1")}, 20s);
  f.merge("empty.test", QueryFamilies::ipv4(), AnswerKind::NoData, {}, 30s);
  f.merge("gone.test", QueryFamilies::ipv4(), AnswerKind::NxDomain, {}, 30s);
  f.merge("short.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.3")}, 5s);
  f.merge("other.test", QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("2001:db8::9")}, 30s);
  f.merge(long_name, QueryFamilies::ipv4(), AnswerKind::Addresses, {ip("192.0.2.4")}, 30s);
  // At 10 s short.test with its 5 s is dead, while both parts of both.test live on with 20 s and
  // 10 s left.
  f.t += 10s;
  struct Case {
    std::string name;
    bool v6;
    Kind kind;
    // Left empty for the kinds that carry no address.
    std::optional<asio::ip::address> first{};
  } cases[] = {
      {"both.test", false, Kind::Addresses, ip("192.0.2.1")},
      {"BOTH.Test", true, Kind::Addresses, ip("2001:db8::1")},
      {"empty.test", false, Kind::NoData},
      {"empty.test", true, Kind::Absent},
      {"gone.test", false, Kind::NxDomain},
      {"short.test", false, Kind::Absent},  // expired
      {"other.test", false, Kind::NoData},  // an Addresses part without an address of its family
      {"missing.test", false, Kind::Absent},
      {long_name, false, Kind::Addresses, ip("192.0.2.4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + (c.v6 ? " AAAA" : " A"));
    const auto looked = f.cache.lookup(c.name);
    const CachedFamily* family = looked ? (c.v6 ? &looked->v6 : &looked->v4) : nullptr;
    const DnsCache::FamilyProbe probe = f.cache.probe(c.name, c.v6);
    // Checked against the table and then against the lookup, so an error that both readers share
    // still shows.
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.kind, family ? family->kind : Kind::Absent);
    // family may be null from here on when the lookup found no entry, so the comparisons below
    // must not be reached for Absent.
    if (c.kind == Kind::Absent) continue;
    EXPECT_EQ(probe.remaining, family->remaining);
    if (c.first) {
      EXPECT_EQ(probe.first, *c.first);
      EXPECT_EQ(probe.first, family->addresses.front());
    }
  }
  // A probe that finds both parts dead removes the entry, as a lookup does.
  f.t += 20s;
  // It is now 30 s after the merges, the exact expiry of the IPv4 part, and the IPv6 part died at
  // 20 s.
  EXPECT_EQ(f.cache.probe("both.test", false).kind, Kind::Absent);
  // Back at 10 s both parts would be live again if the entry were still there, so the failed
  // lookup proves removal and not mere expiry.
  f.t -= 20s;
  EXPECT_FALSE(f.cache.lookup("both.test"));
}

}  // namespace
