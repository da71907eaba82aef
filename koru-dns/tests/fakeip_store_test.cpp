#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/fakeip_pool.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_persistent_store.hpp"
#include "support/fakeip_fixtures.hpp"

namespace koru_dns::fakeip {
namespace {

using test::ip;
using test::run_until;

const auto A = ip("198.18.0.4");
const auto B = ip("198.18.0.5");
const auto C = ip("198.18.0.6");

TEST(MemoryFakeIpStore, TrimsTheLeastRecentlyUsedPairs) {
  struct Case {
    const char* name;
    std::function<void(MemoryFakeIpStore&)> between;  // after a and b, before c
    const char* gone_host;
    asio::ip::address gone_ip;
    const char* kept_host;
    asio::ip::address kept_ip;
  };
  const Case cases[] = {
      {"untouched", [](MemoryFakeIpStore&) {}, "a", A, "b", B},
      {"a looked up by host", [](MemoryFakeIpStore& s) { s.get_by_host("a"); }, "b", B, "a", A},
      {"a looked up by address", [](MemoryFakeIpStore& s) { s.get_by_ip(A); }, "b", B, "a", A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFakeIpStore s(2);
    s.put("a", A);
    s.put("b", B);
    c.between(s);
    s.put("c", C);
    EXPECT_EQ(s.get_by_host(c.gone_host), std::nullopt);
    EXPECT_EQ(s.get_by_ip(c.gone_ip), std::nullopt);
    EXPECT_EQ(s.get_by_host(c.kept_host), c.kept_ip);
    EXPECT_EQ(s.get_by_ip(c.kept_ip), c.kept_host);
    EXPECT_EQ(s.get_by_host("c"), C);
    EXPECT_EQ(s.get_by_ip(C), "c");
  }
}

TEST(MemoryFakeIpStore, CapacityZeroMeansOne) {
  MemoryFakeIpStore s(0);
  EXPECT_EQ(s.capacity(), 1u);
  s.put("a", A);
  s.put("b", B);
  EXPECT_EQ(s.host_count(), 1u);
  EXPECT_EQ(s.get_by_ip(B), "b");
}

// Both stores: a put over an address keeps the old host's entry until the
// address is removed; removing the address then drops only the host that
// still points at it.
TEST(FakeIpStores, ReplacedAddressAndDeleteByAddress) {
  asio::io_context io;
  test::TempDir dir;
  std::vector<FakeIpStorePtr> stores = {
      std::make_shared<MemoryFakeIpStore>(16),
      std::make_shared<PersistentFakeIpStore>(dir.path() / "s.json", PersistedSnapshot{}, io.get_executor(),
                                              std::chrono::hours(1))};
  for (const FakeIpStorePtr& s : stores) {
    SCOPED_TRACE(s->is_persistent() ? "persistent" : "memory");
    s->put("x", A);
    s->put("y", A);
    EXPECT_EQ(s->get_by_ip(A), "y");
    EXPECT_EQ(s->get_by_host("x"), A);
    s->del_by_ip(A);
    EXPECT_FALSE(s->exist(A));
    EXPECT_EQ(s->get_by_host("y"), std::nullopt);
    EXPECT_EQ(s->get_by_host("x"), A);
    s->del_by_ip(B);  // absent: nothing
    s->clear();
    EXPECT_EQ(s->get_by_host("x"), std::nullopt);
  }
}

TEST(PersistentFakeIpStore, DeleteOfAnAddressWhoseHostMovedOnIsNotAChange) {
  asio::io_context io;
  test::TempDir dir;
  // Read from a file in this order: h ends on B, and A still names h.
  PersistedSnapshot snap{{{"h", A}, {"h", B}}, std::nullopt, false};
  PersistentFakeIpStore s(dir.path() / "s.json", std::move(snap), io.get_executor(), std::chrono::hours(1));
  EXPECT_EQ(s.get_by_ip(A), "h");
  EXPECT_EQ(s.get_by_host("h"), B);
  EXPECT_FALSE(s.dirty());
  s.del_by_ip(A);
  EXPECT_FALSE(s.exist(A));
  EXPECT_EQ(s.get_by_host("h"), B);
  EXPECT_FALSE(s.dirty());
  s.del_by_ip(B);
  EXPECT_TRUE(s.dirty());
}

TEST(PersistentFakeIpStore, ClearResetsTheCursor) {
  asio::io_context io;
  test::TempDir dir;
  PersistentFakeIpStore s(dir.path() / "s.json", PersistedSnapshot{{}, A, true}, io.get_executor());
  EXPECT_EQ(s.cursor(), (Cursor{A, true}));
  s.clear();
  EXPECT_EQ(s.cursor(), std::nullopt);
}

TEST(PersistentFakeIpStore, LoopWritesOneOwnerOnlySnapshotAfterABurst) {
  asio::io_context io;
  test::TempDir dir;
  const auto path = dir.path() / "data" / "fakeip-v4.json";
  auto s = std::make_unique<PersistentFakeIpStore>(path, PersistedSnapshot{}, io.get_executor(),
                                                   std::chrono::milliseconds(0));
  s->put("a.test", A);
  s->set_cursor(Cursor{A, false});
  ASSERT_TRUE(run_until(io, [&] { return s->writes() >= 1 && !s->dirty(); }));
  const PersistedSnapshot on_disk = PersistedSnapshot::load(path);
  EXPECT_EQ(on_disk.entries, (decltype(on_disk.entries){{"a.test", A}}));
  EXPECT_EQ(on_disk.offset, A);
  EXPECT_FALSE(on_disk.cycle);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later change is written by a later pass.
  s->put("b.test", B);
  ASSERT_TRUE(run_until(io, [&] { return s->writes() >= 2 && !s->dirty(); }));
  EXPECT_EQ(PersistedSnapshot::load(path).entries.size(), 2u);
  s.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
}

TEST(PersistentFakeIpStore, DropWritesWhatIsUnsaved) {
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  {
    asio::io_context io;
    {
      // The loop waits an hour: only the drop can have written.
      PersistentFakeIpStore s(path, PersistedSnapshot{}, io.get_executor(), std::chrono::hours(1));
      io.run_for(std::chrono::milliseconds(5));
      s.put("a.test", A);
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      EXPECT_EQ(s.writes(), 0u);
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(PersistedSnapshot::load(path).entries,
            (std::vector<std::pair<std::string, asio::ip::address>>{{"a.test", A}}));
}

// Changes keep coming while the loop writes on other threads; the drop then
// saves whatever the last pass missed, so the file ends complete.
TEST(PersistentFakeIpStore, ChangesDuringWritesAreNeverLost) {
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto s = std::make_unique<PersistentFakeIpStore>(path, PersistedSnapshot{}, io.get_executor(),
                                                   std::chrono::milliseconds(0));
  constexpr int kNames = 2000;
  for (int i = 0; i < kNames; ++i) {
    s->put(fmt::format("n{}.test", i), asio::ip::address_v4(0xC6120004u + static_cast<std::uint32_t>(i)));
    if (i % 500 == 0) std::this_thread::yield();
  }
  s.reset();
  guard.reset();
  io.stop();
  runner.join();
  const PersistedSnapshot on_disk = PersistedSnapshot::load(path);
  EXPECT_EQ(on_disk.entries.size(), static_cast<std::size_t>(kNames));
}

// The pause before a write runs on the store's clock: the changes within it
// go into one write when it has passed, none before.
TEST(PersistentFakeIpStore, ThePauseRunsOnTheStoresClock) {
  asio::io_context io;
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  auto s = std::make_unique<PersistentFakeIpStore>(path, PersistedSnapshot{}, io.get_executor(),
                                                   std::chrono::seconds(1), std::nullopt, clock);
  s->put("a.test", A);
  ASSERT_TRUE(run_until(io, [&] { return clock->waiting() == 1; }));
  s->put("b.test", B);
  clock->advance(std::chrono::milliseconds(999));
  io.restart();
  io.poll();
  EXPECT_EQ(s->writes(), 0u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io, [&] { return s->writes() == 1 && !s->dirty(); }));
  EXPECT_EQ(PersistedSnapshot::load(path).entries.size(), 2u);
  s.reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
}

// A store that knows its pool's range writes a reservation: the offset on
// disk lies `ahead` steps (15 for a /24) past the cursor. The loop renews it
// without its pause once half is used; an allocation past it writes a new
// one before it returns; the drop writes the cursor itself.
TEST(PersistentFakeIpStore, WritesAReservationAheadOfTheCursor) {
  asio::io_context io;
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  const auto prefix = test::net("198.18.0.0/24");
  auto store = std::make_shared<PersistentFakeIpStore>(path, PersistedSnapshot{}, io.get_executor(),
                                                       std::chrono::hours(1),
                                                       address_math::AllocationRange::of(prefix));
  auto pool = *FakeIpPool::create(prefix, store);
  const auto name = [](int i) { return fmt::format("n{}.test", i); };
  store->reserve();
  EXPECT_EQ(PersistedSnapshot::load(path).offset, ip("198.18.0.18"));  // before .4, plus 15

  for (int i = 0; i < 7; ++i) pool->lookup_or_allocate(name(i));  // .4 to .10
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->writes(), 1u) << "less than half of the reservation used: the loop keeps its pause";
  EXPECT_EQ(pool->lookup_or_allocate(name(7)), ip("198.18.0.11"));
  ASSERT_TRUE(run_until(io, [&] { return store->writes() == 2; }));
  PersistedSnapshot on_disk = PersistedSnapshot::load(path);
  EXPECT_EQ(on_disk.offset, ip("198.18.0.26"));
  EXPECT_EQ(on_disk.entries.size(), 8u);
  EXPECT_FALSE(on_disk.cycle);

  // Up to .26 without the loop running, then one more: written on this thread.
  for (int i = 8; i < 23; ++i) pool->lookup_or_allocate(name(i));
  EXPECT_EQ(store->writes(), 2u);
  EXPECT_EQ(pool->lookup_or_allocate(name(23)), ip("198.18.0.27"));
  EXPECT_EQ(store->writes(), 3u);
  on_disk = PersistedSnapshot::load(path);
  EXPECT_EQ(on_disk.offset, ip("198.18.0.42"));
  EXPECT_EQ(on_disk.entries.size(), 24u);

  pool.reset();
  store.reset();
  on_disk = PersistedSnapshot::load(path);
  EXPECT_EQ(on_disk.offset, ip("198.18.0.27"));
  EXPECT_EQ(on_disk.entries.size(), 24u);
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
}

// Allocations from a pool run past the reservation on disk while the loop,
// on a thread of its own, writes new ones: every file read meanwhile holds
// a reservation no allocation has passed, and the drop leaves all names.
TEST(PersistentFakeIpStore, AllocationsRaceTheLoopsReservations) {
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  const auto prefix = test::net("198.18.0.0/16");
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto store = std::make_shared<PersistentFakeIpStore>(path, PersistedSnapshot{}, io.get_executor(),
                                                       std::chrono::milliseconds(0),
                                                       address_math::AllocationRange::of(prefix));
  auto pool = *FakeIpPool::create(prefix, store);
  constexpr std::uint32_t kNames = 6000;
  for (std::uint32_t i = 0; i < kNames; ++i) {
    ASSERT_EQ(pool->lookup_or_allocate(fmt::format("n{}.test", i)), asio::ip::address_v4(0xC6120004u + i));
    if (i % 700 == 0) {
      const PersistedSnapshot on_disk = PersistedSnapshot::load(path);
      ASSERT_TRUE(on_disk.offset);
      EXPECT_GE(on_disk.offset->to_v4().to_uint(), 0xC6120004u + i) << "allocation " << i;
    }
  }
  EXPECT_GT(store->writes(), kNames / 1024);
  pool.reset();
  store.reset();
  guard.reset();
  io.stop();
  runner.join();
  const PersistedSnapshot on_disk = PersistedSnapshot::load(path);
  EXPECT_EQ(on_disk.entries.size(), kNames);
  EXPECT_EQ(on_disk.offset, asio::ip::address_v4(0xC6120004u + kNames - 1));
}

TEST(PersistentFakeIpStore, OutlivesItsRuntime) {
  test::TempDir dir;
  const auto path = dir.path() / "fakeip-v4.json";
  std::unique_ptr<PersistentFakeIpStore> s;
  {
    asio::io_context io;
    s = std::make_unique<PersistentFakeIpStore>(path, PersistedSnapshot{}, io.get_executor(),
                                                std::chrono::hours(1));
    io.run_for(std::chrono::milliseconds(5));
  }
  s->put("a.test", A);  // the loop is gone: nothing is posted to the dead runtime
  s.reset();
  EXPECT_EQ(PersistedSnapshot::load(path).entries.size(), 1u);
}

}  // namespace
}  // namespace koru_dns::fakeip
