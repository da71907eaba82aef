/*
 * Drives the fake-IP pool, which gives each name an address from a configured range and, once the
 * range is used up, starts over and takes addresses from older names. The pool holds the range and
 * the cursor, while the mappings sit in a store passed to it, so the tests look at both sides:
 * what the pool answers and what the store holds. Small prefixes such as /29 make a wrap happen
 * after a few names. The last tests check the mappings over many wraps and with several threads.
 */
#include <koru_dns/fakeip_pool.hpp>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <koru_common/log.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_persistent_store.hpp"
#include "support/fakeip_fixtures.hpp"

namespace koru_dns::fakeip {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using test::ip;
using test::net;

// The 1024 entries exceed the 300 names of the largest test using this store, so evictions seen
// here come from the address range and not from the store's capacity.
std::shared_ptr<MemoryFakeIpStore> memory() { return std::make_shared<MemoryFakeIpStore>(1024); }

// A memory store that also answers with a cursor, as a snapshot-backed one does.
class CursorStore final : public FakeIpStore {
 public:
  explicit CursorStore(std::optional<Cursor> c) : cursor_(c) {}
  std::optional<asio::ip::address> get_by_host(std::string_view h) override { return inner_.get_by_host(h); }
  std::optional<std::string> get_by_ip(const asio::ip::address& a) override { return inner_.get_by_ip(a); }
  void put(std::string_view h, const asio::ip::address& a) override { inner_.put(h, a); }
  void del_by_ip(const asio::ip::address& a) override { inner_.del_by_ip(a); }
  bool exist(const asio::ip::address& a) override { return inner_.exist(a); }
  void clear() override { inner_.clear(); }
  // Overwrites the one cursor, so a test can seed a start through the constructor and later read
  // back what the pool stored last.
  void set_cursor(const Cursor& c) override { cursor_ = c; }
  std::optional<Cursor> cursor() override { return cursor_; }
  // Claims to be persistent while path() is empty: the pool deals with a stored cursor, yet no
  // file is involved.
  bool is_persistent() const override { return true; }
  std::optional<std::filesystem::path> path() const override { return std::nullopt; }

 private:
  MemoryFakeIpStore inner_{1024};
  std::optional<Cursor> cursor_;
};

TEST(FakeIpPool, RangeArithmeticAndFirstAllocation) {
  struct Case {
    const char* prefix;
    const char* network;
    const char* gateway;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"198.18.0.1/16", "198.18.0.0", "198.18.0.1", "198.18.0.4", "198.18.255.255"},
      {"10.1.2.3/8", "10.0.0.0", "10.0.0.1", "10.0.0.4", "10.255.255.255"},
      {"198.18.0.0/29", "198.18.0.0", "198.18.0.1", "198.18.0.4", "198.18.0.7"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.1", "0.0.0.4", "255.255.255.255"},
      {"fdfe:dcba:9876::1/64", "fdfe:dcba:9876::", "fdfe:dcba:9876::1", "fdfe:dcba:9876::4",
       "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"},
      {"fd00::/125", "fd00::", "fd00::1", "fd00::4", "fd00::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto pool = FakeIpPool::create(net(c.prefix), memory());
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ((*pool)->prefix().network, net(c.prefix).network);  // kept as configured
    EXPECT_EQ((*pool)->network(), ip(c.network));
    EXPECT_EQ((*pool)->gateway(), ip(c.gateway));
    EXPECT_EQ((*pool)->first(), ip(c.first));
    EXPECT_EQ((*pool)->last(), ip(c.last));
    EXPECT_EQ((*pool)->lookup_or_allocate("a.test"), ip(c.first));
  }
}

TEST(FakeIpPool, PrefixTooSmallNamesThePrefixAsWritten) {
  // A /30 or /126 has only offsets 0 to 3, so the first address to give out, offset 4, does not
  // exist. The /29 and /125 of the test above are the smallest prefixes that pass.
  for (const char* p : {"198.18.0.0/30", "198.18.0.9/32", "fd00::1/126", "fd00::/128"}) {
    auto pool = FakeIpPool::create(net(p), memory());
    ASSERT_FALSE(pool) << p;
    EXPECT_EQ(pool.error(),
              fmt::format("fakeip prefix '{}' is too small: at least 4 host addresses required", p));
  }
}

TEST(FakeIpPool, WrapsToFirstSetsCycleAndEvictsTheOldHost) {
  auto store = memory();
  // Of the eight addresses only .4, .5 and .6 are given out, as .7 is the last one and stays
  // reserved. The fourth name therefore wraps.
  auto pool = *FakeIpPool::create(net("198.18.0.0/29"), store);
  EXPECT_EQ(pool->lookup_or_allocate("a"), ip("198.18.0.4"));
  EXPECT_EQ(pool->lookup_or_allocate("b"), ip("198.18.0.5"));
  EXPECT_EQ(pool->lookup_or_allocate("c"), ip("198.18.0.6"));
  EXPECT_FALSE(pool->cursor().cycle);
  EXPECT_EQ(pool->lookup_or_allocate("d"), ip("198.18.0.4"));
  EXPECT_TRUE(pool->cursor().cycle);
  // "d" took over .4, so the forward entry of "a" must go too; otherwise "a" would still be
  // answered with an address that now belongs to "d".
  EXPECT_EQ(store->get_by_host("a"), std::nullopt);
  EXPECT_EQ(pool->host_for(ip("198.18.0.4")), "d");
  // From now on every allocation evicts its candidate's old host.
  EXPECT_EQ(pool->lookup_or_allocate("e"), ip("198.18.0.5"));
  EXPECT_EQ(store->get_by_host("b"), std::nullopt);
  EXPECT_EQ(pool->lookup_or_allocate("c"), ip("198.18.0.6"));  // still mapped: no allocation
}

TEST(FakeIpPool, StoredCursorIsTakenOnlyInsideTheRange) {
  struct Case {
    std::optional<Cursor> stored;
    const char* next;  // the first allocation
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, "198.18.0.4", false},
      {Cursor{ip("198.18.0.4"), false}, "198.18.0.5", false},
      {Cursor{ip("198.18.3.9"), true}, "198.18.3.10", false},
      {Cursor{ip("198.18.255.255"), false}, "198.18.0.4", true},  // the broadcast address
      {Cursor{ip("198.18.0.3"), false}, "198.18.0.4", true},      // network + 3
      {Cursor{ip("10.0.0.9"), false}, "198.18.0.4", true},        // outside
      {Cursor{ip("fd00::9"), false}, "198.18.0.4", true},         // the other family
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored->offset.to_string() : "none");
    // The stored cursor is checked while the pool is created, so the capture has to be in place
    // before that.
    Capture cap;
    auto pool = *FakeIpPool::create(net("198.18.0.1/16"), std::make_shared<CursorStore>(c.stored));
    EXPECT_EQ(cap.contains(Level::Warn, "outside range; resetting"), c.warns);
    if (c.warns) {
      EXPECT_TRUE(cap.contains(
          Level::Warn,
          fmt::format("fakeip: persisted offset {} outside range; resetting", c.stored->offset.to_string())));
    }
    EXPECT_EQ(pool->lookup_or_allocate("x.test"), ip(c.next));
    // The cycle flag of a taken cursor carries over too.
    EXPECT_EQ(pool->cursor().cycle, c.stored && !c.warns && c.stored->cycle);
  }
}

TEST(FakeIpPool, PersistentStoreGetsTheCursorAfterEveryAllocation) {
  auto store = std::make_shared<CursorStore>(std::nullopt);
  auto pool = *FakeIpPool::create(net("198.18.0.0/29"), store);
  for (const char* h : {"a", "b", "c", "d"}) pool->lookup_or_allocate(h);
  // Three addresses and four names: the last allocation wrapped to .4 and set the flag. A store
  // that was one allocation behind would still hold .6 without it.
  EXPECT_EQ(store->cursor(), (Cursor{ip("198.18.0.4"), true}));
}

TEST(FakeIpPool, NamesAreKeyedLowerCased) {
  auto store = memory();
  auto pool = *FakeIpPool::create(net("198.18.0.1/16"), store);
  const auto a = pool->lookup_or_allocate("WWW.Example.COM");
  EXPECT_EQ(pool->lookup_or_allocate("www.example.com"), a);
  EXPECT_EQ(pool->host_for(a), "www.example.com");
  EXPECT_EQ(store->host_count(), 1u);
}

TEST(FakeIpPool, GatewayAndLastAreNeverLookedUpOrClaimed) {
  auto store = memory();
  auto pool = *FakeIpPool::create(net("198.18.0.1/16"), store);
  // Written straight into the store, so a mapping does exist and the refusals below can only come
  // from the pool's own check of reserved addresses.
  store->put("gw.test", ip("198.18.0.1"));
  store->put("last.test", ip("198.18.255.255"));
  EXPECT_EQ(pool->host_for(ip("198.18.0.1")), std::nullopt);
  EXPECT_EQ(pool->host_for(ip("198.18.255.255")), std::nullopt);
  EXPECT_FALSE(pool->claims(ip("198.18.0.1")));
  EXPECT_FALSE(pool->claims(ip("198.18.255.255")));
  const auto a = pool->lookup_or_allocate("a.test");
  EXPECT_TRUE(pool->claims(a));
  EXPECT_FALSE(pool->claims(ip("198.18.0.9")));  // in range, not mapped
  store->put("out.test", ip("10.0.0.5"));
  EXPECT_FALSE(pool->claims(ip("10.0.0.5")));  // mapped, but outside the prefix
}

TEST(FakeIpPool, SameRangeIgnoresHostBitsOnly) {
  auto pool = *FakeIpPool::create(net("198.18.0.1/16"), memory());
  EXPECT_TRUE(pool->same_range(net("198.18.5.5/16")));
  EXPECT_TRUE(pool->same_range(net("198.18.0.0/16")));
  EXPECT_FALSE(pool->same_range(net("198.18.0.1/15")));
  EXPECT_FALSE(pool->same_range(net("198.19.0.1/16")));
  EXPECT_FALSE(pool->same_range(net("::ffff:198.18.0.1/16")));
}

// The eviction before each put keeps both directions consistent: an address
// maps back to exactly the name that maps to it, and a name evicted from its
// address maps to nothing rather than to an address now held by another.
TEST(FakeIpPool, NoStaleMappingAcrossManyWraps) {
  asio::io_context io;
  test::TempDir dir;
  const std::function<FakeIpStorePtr()> stores[] = {
      [] { return std::make_shared<MemoryFakeIpStore>(1024); },
      [&] {
        // With a delay of an hour and an io_context that is never run, no timed write takes part
        // in the loop below.
        return std::make_shared<PersistentFakeIpStore>(dir.path() / "fakeip-v4.json", PersistedSnapshot{},
                                                       io.get_executor(), std::chrono::hours(1));
      },
  };
  for (const auto& make : stores) {
    FakeIpStorePtr store = make();
    auto pool = *FakeIpPool::create(net("198.18.0.0/28"), store);  // 11 addresses
    std::map<std::string, asio::ip::address> last_given;
    for (int i = 0; i < 200; ++i) {
      // As 7 and 23 share no factor, the 23 names come round in a fixed order, and 22 others are
      // asked between two turns of one name. With 11 addresses it has been evicted by then, so all
      // 200 calls allocate and the range wraps about 18 times.
      const std::string host = fmt::format("h{}.test", (i * 7) % 23);
      const auto a = pool->lookup_or_allocate(host);
      last_given[host] = a;
      EXPECT_EQ(store->get_by_ip(a), host);
      // Rechecks the names given so far, not just the newest, because an eviction damages the
      // entry of some earlier name. A name that is gone from the store is fine; one still there
      // must have its last address and be found again from it.
      for (const auto& [h, given] : last_given) {
        const auto now = store->get_by_host(h);
        if (!now) continue;
        EXPECT_EQ(*now, given) << h;
        EXPECT_EQ(store->get_by_ip(*now), h) << "stale name " << h << " for " << now->to_string();
      }
    }
  }
}

TEST(FakeIpPool, ConcurrentCallersShareOneAddressPerName) {
  auto store = memory();
  auto pool = *FakeIpPool::create(net("198.18.0.1/16"), store);
  constexpr int kThreads = 4;
  constexpr int kNames = 300;
  // Sized before the threads start, so each of them appends to its own inner vector and the outer
  // one never moves.
  std::vector<std::vector<asio::ip::address>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The threads ask for the same names in the same order, which makes them meet on names not
      // yet mapped. 300 distinct addresses show that no two names share one; equal lists show that
      // no name was given two.
      for (int i = 0; i < kNames; ++i)
        seen[t].push_back(pool->lookup_or_allocate(fmt::format("n{}.test", i)));
    });
  for (auto& th : threads) th.join();
  std::set<asio::ip::address> distinct(seen[0].begin(), seen[0].end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kNames));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
}  // namespace koru_dns::fakeip
