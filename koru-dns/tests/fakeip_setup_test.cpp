/*
 * Runs the fake-IP set-up, which turns a specification into slots holding a pool for each family
 * and a name filter, and checks what it builds, reuses or refuses. A restart is played by letting
 * the slots go, which writes the snapshot, and running the set-up again on the same folder. A kill
 * is played by copying the folder while the slots are still alive. Since the cursor decides which
 * address comes next, several tests work out the exact address expected after the reload.
 */
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <koru_common/log.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_persistent_store.hpp"
#include "fakeip_setup.hpp"
#include "support/fakeip_fixtures.hpp"

namespace koru_dns::fakeip {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using test::ip;
using test::net;

class FakeIpSetup : public ::testing::Test {
 protected:
  // A set-up that never finishes becomes an ordinary failure with its own text, so callers have a
  // single result to check.
  koru_common::Result<void, std::string> run(const FakeIpSpec& spec, FakeIpSlots& slots,
                                             SetupOptions opts = {}) {
    // Replaces whatever delay the caller passed.
    opts.persist_delay = std::chrono::hours(1);  // only the drop writes, when the test lets the slots go
    auto r = test::run_task(io, setup(spec, slots, opts));
    if (!r) return koru_common::fail(std::string("set-up did not finish"));
    return *r;
  }
  FakeIpSpec stored(std::optional<std::string> range = std::nullopt) {
    FakeIpSpec s;
    s.range = std::move(range);
    s.store_fake_ip = true;
    s.persist_path = dir.path();
    return s;
  }

  // Declared before io and so destroyed after it: handlers still queued go away while the folder
  // object exists.
  test::TempDir dir;
  asio::io_context io;
};

TEST_F(FakeIpSetup, MemoryStoreWhenNothingIsKept) {
  struct Case {
    const char* name;
    bool store;
    bool offline;
  };
  // Either condition is enough for the memory store: offline validation leaves the folder alone
  // even though keeping is switched on.
  for (const Case& c : {Case{"store-fake-ip off", false, false}, Case{"offline validation", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeIpSpec spec = stored();
    spec.store_fake_ip = c.store;
    FakeIpSlots slots;
    ASSERT_TRUE(run(spec, slots, SetupOptions{.offline = c.offline}));
    ASSERT_TRUE(slots.v4);
    EXPECT_EQ(slots.v6, nullptr);
    auto* mem = dynamic_cast<MemoryFakeIpStore*>(slots.v4->store().get());
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(mem->capacity(), 1'048'576u);
    EXPECT_EQ(slots.v4->prefix().network, ip("198.18.0.1"));  // the default range
    ASSERT_NE(slots.filter, nullptr);                         // installed even for an empty list
    EXPECT_TRUE(slots.filter->empty());
    slots.v4->lookup_or_allocate("a.test");
    // Letting the slots go is the moment a persistent store would write its file, so the folder is
    // looked at only afterwards.
    slots = {};
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST_F(FakeIpSetup, SnapshotPerFamilyInTheDataFolder) {
  FakeIpSlots slots;
  FakeIpSpec v4 = stored("10.0.0.1/8");
  ASSERT_TRUE(run(v4, slots));
  FakeIpSpec v6 = v4;
  // The IPv6 range is passed already parsed, unlike the IPv4 range, which is text and can fail in
  // the set-up. Each family has its own file name, so both snapshots fit in one folder.
  v6.range6 = net("fd00::1/64");
  ASSERT_TRUE(run(v6, slots));
  EXPECT_EQ(slots.v4->store()->path(), dir.path() / "fakeip-v4.json");
  EXPECT_EQ(slots.v6->store()->path(), dir.path() / "fakeip-v6.json");
  EXPECT_EQ(slots.v4->lookup_or_allocate("a.test"), ip("10.0.0.4"));
  EXPECT_EQ(slots.v6->lookup_or_allocate("a.test"), ip("fd00::4"));
}

TEST_F(FakeIpSetup, Failures) {
  struct Case {
    FakeIpSpec spec;
    const char* error;
  };
  FakeIpSpec strict_bad = stored();
  // One good pattern beside one with an empty label: strict mode fails on the second, and the
  // lenient run below shows that the first still works.
  strict_bad.filter = {"+.ok.test", "a..b"};
  strict_bad.strict = true;
  const Case cases[] = {
      {stored("nope"), "dns.fake-ip-range 'nope' is not a valid CIDR: invalid IP address syntax"},
      {stored("198.18.0.0/30"),
       "cannot build fakeip pool: fakeip prefix '198.18.0.0/30' is too small: at least 4 host addresses "
       "required"},
      {strict_bad, "dns.fake-ip-filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeIpSlots slots;
    auto r = run(c.spec, slots);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // Holds for the bad filter as well, whose range is valid: a failed set-up installs nothing,
    // not even the part that could be built.
    EXPECT_EQ(slots.v4, nullptr);
    EXPECT_EQ(slots.filter, nullptr);
  }
  // Not strict: the pattern is only warned about and handed on.
  FakeIpSpec lenient = strict_bad;
  lenient.strict = false;
  FakeIpSlots slots;
  ASSERT_TRUE(run(lenient, slots));
  EXPECT_TRUE(slots.filter->skips("x.ok.test"));
}

TEST_F(FakeIpSetup, ReloadCarriesThePoolOverOnlyWithTheSameRangeAndPath) {
  FakeIpSlots old;
  ASSERT_TRUE(run(stored(), old));
  const auto a = old.v4->lookup_or_allocate("a.test");
  struct Case {
    const char* name;
    FakeIpSpec spec;
    bool reused;
  };
  // Each variant departs from the specification of the old slots in one point, so a pool that is
  // not reused can be put down to that point.
  FakeIpSpec memory = stored();
  memory.store_fake_ip = false;
  FakeIpSpec other_folder = stored();
  other_folder.persist_path = dir.path() / "elsewhere";
  const Case cases[] = {
      {"same", stored(), true},
      {"same range, other host bits", stored("198.18.9.9/16"), true},
      {"other range", stored("198.18.0.1/15"), false},
      {"persist off", memory, false},
      {"other folder", other_folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIpSlots next;
    ASSERT_TRUE(run(c.spec, next, SetupOptions{.previous = &old}));
    // Compares pointers: a reused pool is the same object, shared by the old and the new slots,
    // not a copy with equal mappings.
    EXPECT_EQ(next.v4 == old.v4, c.reused);
    if (c.reused) {
      EXPECT_EQ(next.v4->host_for(a), "a.test");
    }
    EXPECT_NE(next.filter, old.filter);  // the filter is always rebuilt
  }
}

// Allocate, stop (the store's drop writes the snapshot), start again from
// the file: every name keeps its address and new names continue after them.
TEST_F(FakeIpSetup, MappingsSurviveARestart) {
  std::map<std::string, asio::ip::address> given;
  {
    FakeIpSlots slots;
    ASSERT_TRUE(run(stored("198.18.0.1/24"), slots));
    // The range gives out .4 to .254, so the first 49 names lose their addresses to the last 49.
    for (int i = 0; i < 300; ++i) {  // 251 addresses: wraps and evicts
      const std::string host = fmt::format("n{}.test", i);
      given[host] = slots.v4->lookup_or_allocate(host);
    }
  }
  // A stopped io_context would return from run_for at once, hence restart(). The short run lets
  // handlers left over from the dropped slots finish before the file is read again.
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  FakeIpSlots slots;
  Capture cap;
  ASSERT_TRUE(run(stored("198.18.0.1/24"), slots));
  EXPECT_FALSE(cap.contains(Level::Warn, "fakeip:"));
  std::size_t kept = 0;
  for (const auto& [host, a] : given) {
    const auto back = slots.v4->host_for(a);
    // The address of an evicted name now answers with a later name, so such a name is not counted.
    // Of the 300, 251 remain.
    if (back == host) {
      ++kept;
      // Asking for a mapped name allocates nothing and leaves the cursor where it is, which the
      // address expected for new.test below depends on.
      EXPECT_EQ(slots.v4->lookup_or_allocate(host), a);
    }
  }
  EXPECT_EQ(kept, 251u);
  EXPECT_TRUE(slots.v4->cursor().cycle);
  const auto next = slots.v4->lookup_or_allocate("new.test");
  // Counting from zero, this is allocation 300, and 300 % 251 = 49, so the address is 198.18.0.53.
  EXPECT_EQ(next, ip(fmt::format("198.18.0.{}", 4 + (300 % 251)).c_str()));
  EXPECT_TRUE(slots.is_fake_ip(next));
  EXPECT_EQ(slots.host_for_address(next), "new.test");
}

// A kill at any moment between allocations: what the file holds then is
// all the next process has (the folder is copied, and the process that goes
// on writing into the old one is never seen again), with a temporary file of
// a write cut short beside it. Every address answered before a kill maps to
// the name last answered for it, or to nothing; without a wrap no address is
// ever answered for two names.
TEST_F(FakeIpSetup, AKillNeverGivesAnAnsweredAddressToAnotherName) {
  struct Case {
    const char* range;
    int lives;
    int most_per_life;
    bool wraps;
  };
  // Eight lives of at most 4000 names stay below the 65531 addresses of the /16, so the first case
  // cannot wrap. The /24 has 251 addresses for up to 3750 requests.
  for (const Case& c : {Case{"198.18.0.1/16", 8, 4000, false}, Case{"198.18.0.1/24", 25, 150, true}}) {
    SCOPED_TRACE(c.range);
    // The fixed seed repeats the same lives and names on every run.
    std::mt19937 random(7);
    std::map<asio::ip::address, std::string> last_name;       // address -> name last answered for it
    std::map<asio::ip::address, std::set<std::string>> ever;  // address -> every name answered for it
    std::vector<std::string> asked;
    int fresh = 0;
    // The two cases use separate folder names, so neither starts from a snapshot of the other.
    std::filesystem::path folder = dir.path() / fmt::format("{}-life-0", c.wraps ? "wrap" : "flat");
    for (int life = 0; life < c.lives; ++life) {
      FakeIpSpec spec = stored(c.range);
      spec.persist_path = folder;
      // Lives until the end of the iteration, past the copy below, so what its drop writes goes
      // into the old folder, where the next life does not look.
      FakeIpSlots slots;
      ASSERT_TRUE(run(spec, slots));
      // The set-up must have cleared away the unfinished file planted by the previous life. It
      // must also have created the first folder, as the test does not and the iterator would
      // throw.
      for (const auto& e : std::filesystem::directory_iterator(folder))
        EXPECT_NE(e.path().extension(), ".tmp") << "left by the killed write: " << e.path();
      for (const auto& [address, name] : last_name) {
        const auto now = slots.v4->host_for(address);
        // The message is put together only on failure, and then `now` holds a value, so
        // dereferencing it there is fine.
        EXPECT_TRUE(!now || *now == name) << address.to_string() << " was " << name << ", now " << *now;
      }
      // Zero is a possible draw: a process killed before it answered anything.
      const int count = std::uniform_int_distribution<int>(0, c.most_per_life)(random);
      for (int i = 0; i < count; ++i) {
        // Mostly new names, some asked again.
        const bool again = !asked.empty() && random() % 4 == 0;
        const std::string name = again ? asked[random() % asked.size()] : fmt::format("n{}.test", fresh++);
        const asio::ip::address a = slots.v4->lookup_or_allocate(name);
        // Only new names are added, so the list stays free of duplicates.
        if (!again) asked.push_back(name);
        last_name[a] = name;
        ever[a].insert(name);
      }
      // The kill.
      const std::filesystem::path next =
          dir.path() / fmt::format("{}-life-{}", c.wraps ? "wrap" : "flat", life + 1);
      std::filesystem::create_directories(next);
      // The file may not be there yet, for example when the first life allocated nothing.
      if (std::filesystem::exists(folder / "fakeip-v4.json"))
        std::filesystem::copy_file(folder / "fakeip-v4.json", next / "fakeip-v4.json");
      // Cut off in the middle of the JSON, like a write that was interrupted, and dated a second
      // back so that it is older than the next start.
      std::ofstream(next / fmt::format("fakeip-v4.json.{}.{}.tmp", 1000 + life, life)) << R"({"entries":{"n)";
      std::filesystem::last_write_time(
          next / fmt::format("fakeip-v4.json.{}.{}.tmp", 1000 + life, life),
          std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1));
      folder = next;
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
    if (!c.wraps) {
      // Makes sure enough names were drawn for the check that follows to mean something.
      EXPECT_GT(fresh, 5000);
      for (const auto& [address, names] : ever)
        EXPECT_EQ(names.size(), 1u) << address.to_string() << " was answered for " << names.size()
                                    << " names";
    }
  }
}

TEST_F(FakeIpSetup, SnapshotOfAnotherRangeIsDroppedAndTheCursorReset) {
  {
    FakeIpSlots slots;
    ASSERT_TRUE(run(stored("198.18.0.0/16"), slots));
    slots.v4->lookup_or_allocate("a.test");
    slots.v4->lookup_or_allocate("b.test");
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  Capture cap;
  FakeIpSlots slots;
  ASSERT_TRUE(run(stored("10.0.0.0/8"), slots));
  EXPECT_EQ(cap.count(Level::Warn, "fakeip: dropped 2 snapshot entries outside 10.0.0.0/8"), 1u);
  EXPECT_TRUE(cap.contains(Level::Warn, "fakeip: persisted offset 198.18.0.5 outside range; resetting"));
  EXPECT_EQ(slots.v4->store()->get_by_host("a.test"), std::nullopt);
  EXPECT_EQ(slots.v4->lookup_or_allocate("a.test"), ip("10.0.0.4"));
}

// The slots are filled by hand instead of through the set-up, which leaves the filter null.
TEST(FakeIpSlots, ReverseLookupAndRangeSearchOverBothPools) {
  FakeIpSlots slots;
  slots.v4 = *FakeIpPool::create(net("198.18.0.1/16"), std::make_shared<MemoryFakeIpStore>(64));
  slots.v6 = *FakeIpPool::create(net("fd00::/64"), std::make_shared<MemoryFakeIpStore>(64));
  const auto a4 = slots.v4->lookup_or_allocate("a.test");
  const auto a6 = slots.v6->lookup_or_allocate("six.test");
  EXPECT_EQ(slots.host_for_address(a4), "a.test");
  EXPECT_EQ(slots.host_for_address(a6), "six.test");
  // The gateway lies in the range but is never mapped, so it is neither found by a reverse lookup
  // nor taken for a fake address, in both families.
  EXPECT_EQ(slots.host_for_address(ip("198.18.0.1")), std::nullopt);
  EXPECT_TRUE(slots.is_fake_ip(a6));
  EXPECT_FALSE(slots.is_fake_ip(ip("fd00::1")));
  // Host bits do not matter for finding a pool, but the prefix length does: the /15 matches
  // neither pool and gives null.
  EXPECT_EQ(slots.pool_for_range(net("198.18.5.5/16")), slots.v4);
  EXPECT_EQ(slots.pool_for_range(net("fd00::9/64")), slots.v6);
  EXPECT_EQ(slots.pool_for_range(net("198.18.0.1/15")), nullptr);
  EXPECT_FALSE(slots.skips("a.test"));  // no filter: nothing skipped
}

}  // namespace
}  // namespace koru_dns::fakeip
