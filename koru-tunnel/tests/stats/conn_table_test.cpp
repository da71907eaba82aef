// The connection table: registration, removal, the closed history, the
// listing, and registrations racing rule, proxy and cold reloads.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "koru_tunnel/conn_table.hpp"
#include "koru_tunnel/tcp_setup.hpp"
#include "koru_test/eventually.hpp"
#include "support/fakes.hpp"

namespace koru_tunnel {
namespace {

using namespace koru_tunnel::testing;
using koru_common::AdapterType;

TrackedConnection entry_with(bool metadata, bool traffic,
                             std::shared_ptr<koru_common::ConnNotes> notes = nullptr) {
  TrackedConnection e;
  e.id = new_conn_id();
  if (metadata) e.metadata = std::make_shared<const koru_common::Metadata>(conn("x.test"));
  if (traffic) {
    e.traffic = std::make_shared<ConnCounters>();
    e.traffic->notes = std::move(notes);
  }
  return e;
}

TEST(ConnTable, SnapshotAllSkipsEntriesWithoutASnapshotAndGoesOn) {
  auto table = std::make_shared<ConnTable>();
  std::vector<ConnectionGuard> guards;
  for (int i = 0; i < 40; ++i) guards.push_back(table->insert(entry_with(i % 3 != 0, i % 5 != 0)));
  std::size_t showable = 0;
  for (int i = 0; i < 40; ++i) showable += (i % 3 != 0 && i % 5 != 0);
  EXPECT_EQ(table->size(), 40u);
  EXPECT_EQ(table->snapshot_all().size(), showable);
}

TEST(ConnTable, RemovalClosesWakesAndRecordsHistoryOnce) {
  auto table = std::make_shared<ConnTable>();
  auto notes = std::make_shared<koru_common::ConnNotes>();
  TrackedConnection e = entry_with(true, true, notes);
  auto counters = e.traffic;
  int woken = 0;
  counters->set_close_notifier([&] { ++woken; });
  const ConnId id = e.id;
  {
    ConnectionGuard g = table->insert(std::move(e));
    table->remove_by_id(id);  // closed from outside (API, reload)
    EXPECT_TRUE(counters->closed.load());
    EXPECT_EQ(woken, 1);
  }  // the guard's own removal finds nothing
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(table->history().size(), 1u);
  // without notes a connection never enters the history
  { ConnectionGuard g = table->insert(entry_with(true, true)); }
  EXPECT_EQ(table->history().size(), 1u);
  // the 257th closed connection evicts the oldest
  for (std::size_t i = 0; i < ConnTable::kHistory; ++i) {
    ConnectionGuard g = table->insert(entry_with(true, true, notes));
  }
  const auto h = table->history();
  EXPECT_EQ(h.size(), ConnTable::kHistory);
  EXPECT_NE(h.front().entry.id, id);
}

// Every connection the listing could show leaves its final totals once,
// whether it closed by its guard or from outside, with or without notes; a
// listing that drains after its snapshot misses none and double-reads only
// the ones that closed in between.
TEST(ConnTable, ClosedConnectionsLeaveTheirFinalTotalsOnce) {
  auto table = std::make_shared<ConnTable>();
  struct Case {
    const char* what;
    bool metadata, traffic, notes, from_outside;
    std::int64_t up, down;
    bool recorded;
  };
  const Case cases[] = {
      {"closed by its guard", true, true, false, false, 1200, 21'000'000, true},
      {"closed from outside, with notes", true, true, true, true, 5, 7, true},
      {"a short one that moved nothing", true, true, false, false, 0, 0, true},
      {"no metadata", false, true, false, false, 1, 1, false},
      {"no counters", true, false, false, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    TrackedConnection e =
        entry_with(c.metadata, c.traffic, c.notes ? std::make_shared<koru_common::ConnNotes>() : nullptr);
    const ConnId id = e.id;
    {
      ConnectionGuard g = table->insert(std::move(e));
      if (c.traffic) {
        g.counters()->upload += c.up;
        g.counters()->download += c.down;
      }
      if (c.from_outside) table->remove_by_id(id);
    }
    const auto closed = table->closed_totals()->drain();
    ASSERT_EQ(closed.size(), c.recorded ? 1u : 0u) << c.what;
    if (!c.recorded) continue;
    EXPECT_EQ(closed[0].id, to_string(id)) << c.what;
    EXPECT_EQ(closed[0].upload, c.up) << c.what;
    EXPECT_EQ(closed[0].download, c.down) << c.what;
    EXPECT_EQ(closed[0].metadata->host.view(), "x.test") << c.what;
  }

  // Closes racing listings: each connection is in a snapshot, in a drain,
  // or (closed between the two) in both; never in neither.
  std::atomic<bool> stop{false};
  std::set<std::string> listed, drained;
  std::thread lister([&] {
    while (!stop.load()) {
      for (const auto& s : table->snapshot_all()) listed.insert(s.id);
      for (const auto& s : table->closed_totals()->drain()) drained.insert(s.id);
    }
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    ConnectionGuard g = table->insert(entry_with(true, true));
    ids.push_back(to_string(g.id()));
  }
  stop = true;
  lister.join();
  for (const auto& s : table->closed_totals()->drain()) drained.insert(s.id);
  for (const auto& id : ids) EXPECT_TRUE(drained.contains(id)) << id;
  EXPECT_EQ(drained.size(), ids.size());
}

// The record is bounded (the oldest give way, counted), and a record
// installed later takes over what the table's own still held.
TEST(ConnTable, ClosedTotalsBoundedAndHandedOver) {
  ClosedTotals small(3);
  for (int i = 0; i < 5; ++i) {
    ConnSnapshot s;
    s.id = std::to_string(i);
    small.push(std::move(s));
  }
  EXPECT_EQ(small.dropped(), 2u);
  std::vector<std::string> kept;
  for (const auto& s : small.drain()) kept.push_back(s.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(small.size(), 0u);

  auto table = std::make_shared<ConnTable>();
  { ConnectionGuard g = table->insert(entry_with(true, true)); }
  auto owners = std::make_shared<ClosedTotals>();
  table->use_closed_totals(owners);
  EXPECT_EQ(table->closed_totals(), owners);
  EXPECT_EQ(owners->size(), 1u);
  { ConnectionGuard g = table->insert(entry_with(true, true)); }
  EXPECT_EQ(owners->size(), 2u);
  // The record outlives the table.
  table.reset();
  EXPECT_EQ(owners->drain().size(), 2u);
}

TEST(ConnTable, IdsAndStartTexts) {
  std::set<ConnId> seen;
  for (int i = 0; i < 100; ++i) {
    const ConnId id = new_conn_id();
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(id).second);
  }
  using namespace std::chrono;
  const auto t = sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{3} + milliseconds{250};
  EXPECT_EQ(start_text(t), "2024-03-09T07:05:03Z");
  // The listing's start in Unix seconds: read back from the text, the
  // fraction dropped; anything not of that form gives none.
  EXPECT_EQ(start_unix_seconds(start_text(t)), 1709967903u);
  EXPECT_EQ(start_unix_seconds("1970-01-01T00:00:00Z"), 0u);
  // The epoch, 2000-02-29T23:59:59 and 2099-12-31T23:59:59 there and back.
  for (const std::uint64_t s : {0ull, 951868799ull, 4102444799ull})
    EXPECT_EQ(start_unix_seconds(start_text(system_clock::time_point{seconds(s)})), s) << s;
  for (const char* bad : {"", "2024-03-09T07:05:03", "2024-03-09 07:05:03Z", "2024-02-30T00:00:00Z",
                          "2024-03-09T24:00:00Z", "2024-3-09T07:05:03Zx", "1969-12-31T23:59:59Z",
                          "1709967903"})
    EXPECT_EQ(start_unix_seconds(bad), std::nullopt) << bad;
  EXPECT_EQ(to_string(ConnId{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 1, 2, 3, 4, 5, 6, 7}),
            "12345678-9abc-4def-8001-020304050607");
}

TEST(SetupRouting, ChainNoteAndColdReload) {
  auto direct = adapter("DIRECT", AdapterType::Direct);
  tunnel::Tunnel t(direct, adapter("REJECT", AdapterType::Reject));
  auto node = adapter("node");
  auto sel = adapter("sel", AdapterType::Selector);
  sel->member = node;
  const koru_common::Metadata m = conn("x.test");
  auto notes = std::make_shared<koru_common::ConnNotes>();
  const std::uint64_t gen = t.generation();
  auto g = tcp::setup_routing(t, gen, m, tunnel::RouteDecision{"Final", "", sel, nullptr}, notes);
  ASSERT_TRUE(g);
  ASSERT_EQ(t.conn_table()->size(), 1u);
  const auto snap = t.conn_table()->snapshot_all();
  EXPECT_EQ(snap[0].chains, (std::vector<std::string>{"node", "sel"}));
  ASSERT_FALSE(notes->notes().empty());
  EXPECT_EQ(notes->notes().back().text, "Policy path: sel \u2192 node");
  t.advance_generation();
  EXPECT_FALSE(tcp::setup_routing(t, gen, m, tunnel::RouteDecision{"Final", "", direct, nullptr}));
  EXPECT_EQ(t.conn_table()->size(), 1u);
  // groups nested deeper than 16: the chain is cut at the target and 16 hops
  std::vector<std::shared_ptr<FakeAdapter>> nest;
  for (int i = 0; i < 20; ++i) {
    nest.push_back(adapter(fmt::format("g{}", i), AdapterType::Selector));
    if (i > 0) nest[i - 1]->member = nest[i];
  }
  EXPECT_EQ(tcp::record_chain(nest[0], m).size(), 17u);
}

// An entry lent the handler's record shows what an entry with its own copy
// shows, in the listing, the closed totals and the history, and what left
// the table outlives the record; listings racing lenders that close and
// free their records read none after it went.
TEST(SetupRouting, ALentRecordShowsAsACopyAndNothingOutlivesIt) {
  auto direct = adapter("DIRECT", AdapterType::Direct);
  tunnel::Tunnel t(direct, adapter("REJECT", AdapterType::Reject));
  const tunnel::RouteDecision decision{"DomainSuffix", "a-rather-long-suffix.example.test", direct, nullptr};
  auto record = [] {
    auto m = std::make_unique<koru_common::Metadata>(conn("a-host-name-longer-than-inline.example.test"));
    m->sniff_host = "sniffed.example.test";
    m->inbound_name = "mixed-in";
    m->destination_geoip = {"ZZ"};
    m->process = "a-process-name-longer-than-inline";
    return m;
  };
  std::map<tcp::MetadataHold, nlohmann::ordered_json> listed, closed, kept;
  for (const tcp::MetadataHold hold : {tcp::MetadataHold::Copy, tcp::MetadataHold::Lend}) {
    SCOPED_TRACE(hold == tcp::MetadataHold::Lend ? "lent" : "copied");
    auto m = record();
    auto notes = std::make_shared<koru_common::ConnNotes>();
    auto g = tcp::setup_routing(t, t.generation(), *m, decision, notes, hold);
    ASSERT_TRUE(g);
    const auto snap = t.conn_table()->snapshot_all();
    ASSERT_EQ(snap.size(), 1u);
    listed[hold] = snap[0].metadata->to_json();
    t.conn_table()->remove_by_id(g->id());  // from outside: the record is still alive
    g.reset();
    m.reset();  // the handler's frame goes
    const auto totals = t.conn_table()->closed_totals()->drain();
    ASSERT_EQ(totals.size(), 1u);
    closed[hold] = totals[0].metadata->to_json();
    const auto h = t.conn_table()->history();
    ASSERT_FALSE(h.empty());
    ASSERT_TRUE(h.back().entry.metadata);
    EXPECT_EQ(h.back().entry.lent, nullptr);
    kept[hold] = h.back().entry.metadata->to_json();
  }
  EXPECT_EQ(listed[tcp::MetadataHold::Lend], listed[tcp::MetadataHold::Copy]);
  EXPECT_EQ(closed[tcp::MetadataHold::Lend], listed[tcp::MetadataHold::Copy]);
  EXPECT_EQ(kept[tcp::MetadataHold::Lend], listed[tcp::MetadataHold::Copy]);
  EXPECT_EQ(listed[tcp::MetadataHold::Copy]["sniffHost"], "");  // the tracking copy's trimming holds

  std::atomic<bool> stop{false};
  std::size_t seen = 0;
  std::thread lister([&] {
    while (!stop.load()) {
      for (const auto& s : t.conn_table()->snapshot_all())
        seen += s.metadata->host.view() == "a-host-name-longer-than-inline.example.test";
      t.conn_table()->closed_totals()->drain();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto m = record();
    auto g = tcp::setup_routing(t, t.generation(), *m, decision, nullptr, tcp::MetadataHold::Lend);
    ASSERT_TRUE(g);
    if (i % 2) t.conn_table()->remove_by_id(g->id());
    g.reset();
  }  // each record is freed right after its entry left
  stop = true;
  lister.join();
  EXPECT_EQ(t.conn_table()->size(), 0u);
}

TEST(SetupRouting, RegistrationsRacingReloadsNeverKeepAnOldGeneration) {
  auto direct = adapter("DIRECT", AdapterType::Direct);
  auto t = std::make_shared<tunnel::Tunnel>(direct, adapter("REJECT", AdapterType::Reject));
  t->update_rules(parse_rules({"DOMAIN-SUFFIX,test,A", "MATCH,DIRECT"}));
  std::atomic<bool> stop{false};
  std::mutex seen_mu;
  std::map<ConnId, std::uint64_t> registered_gen;
  std::vector<std::thread> workers;
  std::vector<ConnectionGuard> kept;
  std::mutex kept_mu;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        koru_common::Metadata m = conn(fmt::format("h{}-{}.test", w, i));
        const std::uint64_t gen = t->generation();
        tunnel::RouteDecision d = run(t->resolve_route_tcp(m));
        auto g = tcp::setup_routing(*t, gen, m, d);
        if (!g) continue;
        {
          std::lock_guard lock(seen_mu);
          registered_gen[g->id()] = gen;
        }
        std::lock_guard lock(kept_mu);
        kept.push_back(std::move(*g));
      }
    });
  }
  // A cold reload: advance the generation, then close what the old
  // configuration registered.
  auto sweep = [&] {
    std::vector<ConnId> ids;
    {
      std::lock_guard lock(seen_mu);
      for (const auto& [id, gen] : registered_gen)
        if (gen < t->generation()) ids.push_back(id);
    }
    for (const auto& id : ids) t->conn_table()->remove_by_id(id);
  };
  std::thread reloader([&] {
    auto a = adapter("A");
    for (int i = 0; i < 60 && !stop; ++i) {
      ProxyTable table;
      table.emplace("A", a);
      t->update_proxies(std::move(table));
      t->update_rules(parse_rules({"DOMAIN-SUFFIX,test,A", fmt::format("DOMAIN,r{}.test,DIRECT", i)}));
      t->advance_generation();
      sweep();
    }
  });
  for (auto& th : workers) th.join();
  stop = true;
  reloader.join();
  sweep();
  // Every connection still in the table was registered under the current
  // generation.
  const std::uint64_t now = t->generation();
  std::size_t live = 0;
  {
    std::lock_guard lock(seen_mu);
    for (const auto& [id, gen] : registered_gen) {
      (void)id;
      EXPECT_LE(gen, now);
      live += gen == now;
    }
  }
  EXPECT_EQ(t->conn_table()->size(), live);
  std::lock_guard lock(kept_mu);
  kept.clear();
  EXPECT_EQ(t->conn_table()->size(), 0u);
}

// The core's stop closes every connection while registrations go on from
// other threads: each one registered before the close is closed by it (its
// counters marked, its totals left), and none registers after it, whatever
// generation it read.
TEST(SetupRouting, ClosingAllWhileRegistrationsRaceLeavesNothingOpen) {
  auto direct = adapter("DIRECT", AdapterType::Direct);
  auto t = std::make_shared<tunnel::Tunnel>(direct, adapter("REJECT", AdapterType::Reject));
  const tunnel::RouteDecision d{"Final", "", direct, nullptr};
  std::atomic<int> started{0};
  std::atomic<bool> closed_seen{false};
  std::mutex kept_mu;
  std::vector<ConnectionGuard> kept;
  std::atomic<int> refused_after{0}, registered_after{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Until it has tried 100 times after the close.
      for (int i = 0, tried_after = 0; tried_after < 100; ++i) {
        const koru_common::Metadata m = conn(fmt::format("h{}-{}.test", w, i));
        const bool after = closed_seen.load();
        auto g = tcp::setup_routing(*t, t->generation(), m, d);
        if (after) {
          ++tried_after;
          (g ? registered_after : refused_after)++;
        }
        if (i == 0) ++started;
        if (!g) continue;
        std::lock_guard lock(kept_mu);
        kept.push_back(std::move(*g));
      }
    });
  }
  EXPECT_TRUE(koru_test::eventually([&] { return started.load() == 4; }));
  t->close_all_connections();
  closed_seen = true;
  for (auto& th : workers) th.join();
  EXPECT_TRUE(t->closed());
  EXPECT_EQ(registered_after.load(), 0);
  EXPECT_EQ(refused_after.load(), 400);
  EXPECT_EQ(t->conn_table()->size(), 0u);
  std::lock_guard lock(kept_mu);
  for (const ConnectionGuard& g : kept) EXPECT_TRUE(g.counters()->closed.load());
  // Each closed one left its final totals, and only it.
  EXPECT_EQ(t->conn_table()->closed_totals()->drain().size(), kept.size());
  kept.clear();
  EXPECT_TRUE(t->conn_table()->closed_totals()->drain().empty());
}

}  // namespace
}  // namespace koru_tunnel
