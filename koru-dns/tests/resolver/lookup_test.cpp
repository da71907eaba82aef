// The resolver's lookups against loopback nameservers: one upstream query for
// many waiters, a cancelled leader, hosts and cache before the network, the
// address filter, the policy/main/fallback order and the entry points.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include "fakeip_setup.hpp"
#include "local_answer.hpp"
#include "koru_common/conn_notes.hpp"
#include "koru_common/log.hpp"
#include "koru_dns/dns_resolver.hpp"
#include "support/dns_test_util.hpp"
#include "support/held_udp_server.hpp"
#include "support/zone.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using client::ClientPtr;
using client::DnsClient;
using resolver::DnsResolver;
using resolver::QueryAnswer;
using resolver::QueryFamilies;
using Z = dns_test::ZoneName;
using Ips = std::vector<asio::ip::address>;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

// The names cover the cases the tests need: both families, IPv4 alone, an address for the fake-IP
// filter and an NXDOMAIN. A name missing here, such as mixed.test, is answered with NXDOMAIN too.
const dns_test::Script kZone = dns_test::zone({
    {"www.test", Z::of({"192.0.2.1", "192.0.2.2"}, {"2001:db8::1"})},
    {"v4.test", Z::of({"192.0.2.3"})},
    {"fake.test", Z::of({"198.18.0.9"})},
    {"gone.test", Z::answering(message::rcode::NxDomain)},
});

// Tests fill the option members first and then call make(), which reads them at that moment;
// assigning policy, exclusive or filter later affects only resolvers built afterwards. Client and
// server share the one io_context in most tests, so neither moves unless run(), until() or a poll
// drives it.
class Lookup : public ::testing::Test {
 protected:
  ClientPtr udp(std::uint16_t port) { return DnsClient::new_udp({kLoopback, port}); }
  // IPv6 is off unless a test asks for it, so by default a lookup sends one A query and the
  // in-flight entry is found under the IPv4 set.
  std::shared_ptr<DnsResolver> make(resolver::ClientList main, bool ipv6 = false,
                                    std::optional<resolver::ClientList> fallback = std::nullopt) {
    DnsResolver::Parts parts;
    parts.nameservers = std::move(main);
    parts.fallback = std::move(fallback);
    parts.hosts = hosts;
    parts.policy = policy;
    parts.policy_exclusive = exclusive;
    parts.fallback_filter = filter;
    parts.ipv6 = ipv6;
    // Cache expiry and the warning windows follow this manual clock, so a test crosses them with
    // advance() instead of sleeping.
    parts.settings.clock = now;
    return std::make_shared<DnsResolver>(std::move(parts));
  }
  // Drives the io_context until the operation ends and hands back its value. An empty optional
  // means it did not end in time; the throw then stops the test before anything reads the missing
  // value.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = dns_test::run(io, std::move(op));
    EXPECT_TRUE(r.has_value()) << "did not end";
    if (!r) throw std::runtime_error("hung");
    return std::move(*r);
  }
  // Folds an error and a lookup without addresses into the same empty list. A test that must tell
  // the two apart calls lookup_ips through run() and looks at both layers.
  Ips ips(const std::shared_ptr<DnsResolver>& r, const char* host) {
    auto got = run(r->lookup_ips(host));
    if (!got || !*got) return {};
    return **got;
  }
  // Runs the io until `done` holds, bounded.
  template <class F>
  void until(F done) {
    // Each turn runs at most one handler and waits at most 10 ms for it, so the condition is
    // checked after every handler and an idle wait ends after about 2000 x 10 ms = 20 s.
    for (int i = 0; i < 2000 && !done(); ++i) io.run_one_for(10ms);
    ASSERT_TRUE(done());
  }

  asio::io_context io;
  // Time stands still between calls to advance(), which is why tests can compare a remaining TTL
  // for equality.
  std::shared_ptr<koru_common::time::ManualTimeSource> now = [] {
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    clock->advance(1000h);
    return clock;
  }();
  std::shared_ptr<koru_trie::HostsTable> hosts = std::make_shared<koru_trie::HostsTable>();
  std::shared_ptr<const NameserverPolicy> policy;
  bool exclusive = false;
  std::shared_ptr<const resolver::FallbackFilter> filter;
};

TEST_F(Lookup, AHundredConcurrentLookupsOfOneNameSendOneQuery) {
  dns_test::HeldUdpServer server(io, kZone);
  auto r = make({udp(server.port())});
  // Sized before the spawns because each completion handler keeps a reference to its slot; growing
  // the vector later would leave those references dangling.
  std::vector<std::optional<koru_common::IoResult<std::optional<Ips>>>> results(100);
  for (auto& slot : results)
    asio::co_spawn(io, r->lookup_ips("www.test"),
                   [&slot](std::exception_ptr, auto v) { slot.emplace(std::move(v)); });
  until([&] { return server.queries() == 1; });
  // The server is still holding the first answer, so these passes give the other 99 lookups time
  // to start and join it. A lookup that went its own way would show up as a second query.
  for (int i = 0; i < 100; ++i) io.poll();
  EXPECT_EQ(server.queries(), 1u);
  EXPECT_EQ(r->inflight(QueryFamilies::ipv4()), 1u);
  server.release();
  until([&] { return std::all_of(results.begin(), results.end(), [](auto& s) { return s.has_value(); }); });
  for (auto& s : results) {
    // Three layers are opened in turn: the slot filled by the handler, the IoResult that may hold
    // an error, and the optional that is empty when there is no address.
    ASSERT_TRUE(*s && **s);
    EXPECT_EQ(***s, (Ips{ip("192.0.2.1"), ip("192.0.2.2")}));
  }
  EXPECT_EQ(server.queries(), 1u);
  EXPECT_EQ(r->inflight(QueryFamilies::ipv4()), 0u);
}

// Lookups spread over four threads: every one gets its name's addresses and
// nothing stays in flight. The nameserver runs on a thread of its own.
TEST_F(Lookup, LookupsOnManyThreadsAllEndWithTheirAnswers) {
  // Name n{i} maps to 192.0.2.{i+1}, so each name has its own address and an answer delivered to
  // the wrong lookup is noticed.
  std::map<std::string, Z> names;
  for (int i = 0; i < 20; ++i)
    names.emplace(fmt::format("n{}.test", i), Z::of({fmt::format("192.0.2.{}", i + 1)}));
  asio::io_context server_io;
  dns_test::UdpServer server(server_io, dns_test::zone(names));
  // Keeps run() on the server thread from returning in a moment without pending work.
  auto guard = asio::make_work_guard(server_io);
  std::thread server_thread([&] { server_io.run(); });
  auto r = make({udp(server.port())});
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int right = 0;
  {
    asio::thread_pool pool(4);
    for (int i = 0; i < 200; ++i) {
      // 200 lookups over 20 names make ten per name, so the pool threads both share lookups and
      // run different ones. For i = 37, n is 17 and the expected address is 192.0.2.18.
      const int n = i % 20;
      asio::co_spawn(pool, r->lookup_ips(fmt::format("n{}.test", n)), [&, n](std::exception_ptr e, auto v) {
        // The exception is tested first, then the result layers from the outside in, so nothing is
        // dereferenced that is not there.
        const bool ok = !e && v && *v && **v == Ips{asio::ip::make_address(fmt::format("192.0.2.{}", n + 1))};
        // Handlers run on any of the four pool threads, so both counters change only under the
        // mutex. The 200th handler wakes the waiting test thread.
        std::lock_guard lock(mu);
        right += ok ? 1 : 0;
        if (++done == 200) cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return done == 200; });  // a bound against a hang
    // Must be released before the join: a handler blocked on the mutex would otherwise keep its
    // pool thread from ending.
    lock.unlock();
    pool.stop();
    pool.join();
  }
  // The server thread has to be joined before server_io and the server are destroyed, and a
  // std::thread destroyed while joinable terminates the program. Resetting the guard and stopping
  // the context make run() return.
  guard.reset();
  server_io.stop();
  server_thread.join();
  EXPECT_EQ(done, 200);
  EXPECT_EQ(right, 200);
  EXPECT_EQ(r->inflight(QueryFamilies::ipv4()), 0u);
}

TEST_F(Lookup, AWaiterIsNotedAndADifferentFamilySetRunsItsOwnLookup) {
  dns_test::HeldUdpServer server(io, kZone);
  auto r = make({udp(server.port())}, true);
  auto notes = std::make_shared<koru_common::ConnNotes>();
  std::optional<koru_common::IoResult<std::optional<resolver::LookupResult>>> lead, wait, other;
  // Builds a completion handler that stores the outcome in the given slot by reference, so the
  // slots must outlive the spawned lookups.
  const auto keep = [](auto& slot) {
    return [&slot](std::exception_ptr, auto v) { slot.emplace(std::move(v)); };
  };
  asio::co_spawn(io, r->lookup_singleflight("www.test", QueryFamilies::both()), keep(lead));
  // Only this second lookup runs with the notes in scope. The text checked below can therefore
  // come only from the waiter, not from the leader or the IPv4 lookup.
  asio::co_spawn(
      io,
      koru_common::kConnNotesScope.scope(notes, r->lookup_singleflight("www.test", QueryFamilies::both())),
      keep(wait));
  asio::co_spawn(io, r->lookup_singleflight("www.test", QueryFamilies::ipv4()), keep(other));
  until([&] { return server.queries() == 3; });  // A and AAAA for BOTH, A for IPV4
  server.release();
  until([&] { return lead && wait && other; });
  ASSERT_TRUE(*lead && **lead && *wait && **wait);
  EXPECT_EQ((**lead)->addresses(), (**wait)->addresses());
  bool noted = false;
  for (const auto& n : notes->notes())
    noted = noted || n.text == "Waiting for a lookup of www.test already in flight";
  EXPECT_TRUE(noted);
}

TEST_F(Lookup, ACancelledLeaderLeavesNoWaiterHangingAndNoEntryBehind) {
  dns_test::HeldUdpServer server(io, kZone);
  auto r = make({udp(server.port())});
  asio::cancellation_signal cancel;
  bool leader_done = false;
  std::optional<koru_common::IoResult<std::optional<resolver::LookupResult>>> waiter;
  // The cancellation slot belongs to the leader's completion handler alone, so emitting the signal
  // does not touch the waiter, which is spawned without one.
  asio::co_spawn(
      io, r->lookup_singleflight("v4.test", QueryFamilies::ipv4()),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { leader_done = true; }));
  until([&] { return server.queries() == 1; });
  asio::co_spawn(io, r->lookup_singleflight("v4.test", QueryFamilies::ipv4()),
                 [&](std::exception_ptr, auto v) { waiter.emplace(std::move(v)); });
  // Lets the waiter join the leader's entry before the cancel. Cancelled earlier, the leader would
  // be gone and the waiter would merely start a lookup of its own, leaving the handover untested.
  for (int i = 0; i < 20; ++i) io.poll();
  // Coroutines started with co_spawn react by default to terminal cancellation only, so a weaker
  // type would leave the leader running.
  cancel.emit(asio::cancellation_type::terminal);
  until([&] { return leader_done; });
  // The waiter leads a fresh lookup: a second query reaches the server.
  until([&] { return server.queries() == 2; });
  // Checked while the server still holds its answers: nothing may be cached yet, whoever leads.
  EXPECT_FALSE(r->cache().lookup("v4.test")) << "the cancelled leader cached nothing";
  server.release();
  until([&] { return waiter.has_value(); });
  ASSERT_TRUE(*waiter && **waiter);
  EXPECT_EQ((**waiter)->v4.addresses, Ips{ip("192.0.2.3")});
  EXPECT_EQ(r->inflight(QueryFamilies::ipv4()), 0u);
}

TEST_F(Lookup, CachedFamiliesAreNotAskedAgain) {
  dns_test::UdpServer server(io, kZone);
  auto r = make({udp(server.port())}, true);
  EXPECT_EQ(ips(r, "www.test"), (Ips{ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1")}));
  const std::size_t asked = server.queries();
  auto notes = std::make_shared<koru_common::ConnNotes>();
  // The different spelling must hit the same cache entry, while the note keeps the name as the
  // caller wrote it.
  auto again = run(koru_common::kConnNotesScope.scope(notes, r->lookup_ips("WWW.test")));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(server.queries(), asked);
  ASSERT_FALSE(notes->notes().empty());
  EXPECT_EQ(notes->notes().back().text, "Cached: WWW.test → 192.0.2.1, 192.0.2.2, 2001:db8::1");

  // IPv4 cached alone: only AAAA goes upstream.
  r->cache().lookup_merge("half.test", QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                          {ip("192.0.2.50")}, 60s, "test");
  dns_test::UdpServer v6(io, dns_test::zone({{"half.test", Z::of({"192.0.2.99"}, {"2001:db8::50"})}}));
  auto r2 = make({udp(v6.port())}, true);
  r2->cache().lookup_merge("half.test", QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                           {ip("192.0.2.50")}, 60s, "test");
  EXPECT_EQ(ips(r2, "half.test"), (Ips{ip("192.0.2.50"), ip("2001:db8::50")}));
  EXPECT_EQ(v6.queries(), 1u);
}

TEST_F(Lookup, HostsAliasesTheIpv6SwitchAndTheFakeIpRange) {
  dns_test::UdpServer server(io, kZone);
  hosts->insert_lowercased("pinned.test",
                           koru_trie::HostsTarget(koru_trie::HostsTarget::Addresses{{ip("192.0.2.77")}}));
  hosts->insert_lowercased("alias.test", koru_trie::HostsTarget(koru_trie::HostsTarget::Alias{"v4.test"}));
  hosts->insert_lowercased("v6host.test",
                           koru_trie::HostsTarget(koru_trie::HostsTarget::Addresses{{ip("2001:db8::77")}}));
  // Built with IPv6 off, which is what makes the v6host.test entry unusable further down.
  auto r = make({udp(server.port())});
  EXPECT_EQ(ips(r, "pinned.test"), Ips{ip("192.0.2.77")});
  EXPECT_EQ(server.queries(), 0u);
  // The alias is followed first and the lookup goes on under v4.test, so the address comes from
  // the zone.
  EXPECT_EQ(ips(r, "alias.test"), Ips{ip("192.0.2.3")});
  EXPECT_TRUE(r->cache().lookup("v4.test")) << "the alias target is the cache key";
  EXPECT_FALSE(r->cache().lookup("alias.test"));
  // IPv6 off: the IPv6-only hosts entry is dropped and the name goes upstream (NXDOMAIN here).
  EXPECT_EQ(ips(r, "v6host.test"), Ips{});

  fakeip::FakeIpSpec spec;
  ASSERT_TRUE(run(fakeip::setup(spec, r->fake_ip())));
  auto fake = run(r->lookup_ips("fake.test"));
  ASSERT_TRUE(fake);
  EXPECT_FALSE(*fake) << "an answer inside the fake-IP range is no address";
}

TEST_F(Lookup, NegativeAnswersErrorsAndTheEntryPoints) {
  dns_test::UdpServer server(io, kZone);
  auto r = make({udp(server.port())}, true);
  // The same NXDOMAIN takes two forms: lookup_ips succeeds with nothing, while lookup_first has to
  // produce an address and so turns it into a NotFound error.
  auto gone = run(r->lookup_ips("gone.test"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto first = run(r->lookup_first("gone.test"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), koru_common::IoErrorKind::NotFound);
  EXPECT_EQ(first.error().message(), "koru-dns resolver: no address for gone.test");
  auto one = run(r->resolve_first("www.test"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, ip("192.0.2.1"));

  // A silent server: the client's timeout, a limit the test sets short.
  dns_test::HeldUdpServer silent(io, kZone);
  auto c = udp(silent.port());
  // The silent server is never released, so this timeout is the only way for the lookup to end.
  c->set_timeout(50ms);
  auto quiet = make({c});
  auto timed_out = run(quiet->lookup_ips("www.test"));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), koru_common::IoErrorKind::TimedOut);
  EXPECT_FALSE(run(quiet->lookup_dispatch("www.test")));
}

TEST_F(Lookup, LookupForQueryByFamily) {
  dns_test::UdpServer server(io, kZone);
  auto r = make({udp(server.port())}, true);
  // MX is not an address type, so the call returns empty and the query count stays at zero.
  EXPECT_FALSE(run(r->lookup_for_query("www.test", message::type::MX)));
  EXPECT_EQ(server.queries(), 0u);
  auto a = run(r->lookup_for_query("www.test", message::type::A));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, QueryAnswer::Kind::Address);
  EXPECT_EQ(a->ip, ip("192.0.2.1"));
  // The name does not exist at all, which is reported as NxDomain and kept apart from the NoData
  // of a name that lacks only this family.
  auto gone = run(r->lookup_for_query("gone.test", message::type::AAAA));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, QueryAnswer::Kind::NxDomain);
  // Cached NODATA for IPv6 next to IPv4 addresses: NoData, no query.
  r->cache().lookup_merge("mixed.test", QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                          {ip("192.0.2.60")}, 60s, "test");
  r->cache().lookup_merge("mixed.test", QueryFamilies::ipv6(), cache::AnswerKind::NoData, {}, 60s, "test");
  // Taken before the two cached lookups and compared after them, so a query sent by either one
  // would fail the test.
  const std::size_t before = server.queries();
  auto nodata = run(r->lookup_for_query("mixed.test", message::type::AAAA));
  ASSERT_TRUE(nodata);
  EXPECT_EQ(nodata->kind, QueryAnswer::Kind::NoData);
  // A live cached part without addresses of its family answers NoData.
  r->cache().lookup_merge("hollow.test", QueryFamilies::ipv4(), cache::AnswerKind::Addresses, {}, 60s,
                          "test");
  auto hollow = run(r->lookup_for_query("hollow.test", message::type::A));
  ASSERT_TRUE(hollow);
  EXPECT_EQ(hollow->kind, QueryAnswer::Kind::NoData);
  EXPECT_EQ(server.queries(), before);
  // Expiry follows the resolver's clock.
  now->advance(61s);
  EXPECT_TRUE(
      run(r->lookup_for_query("mixed.test", message::type::AAAA)));  // asked again (NXDOMAIN: unknown)
  EXPECT_GT(server.queries(), before);
}

// Answers along CNAME chains are cached under the asked name, with the
// chain's smallest TTL (raised to 10 s).
TEST_F(Lookup, CnameChainsByCase) {
  dns_test::UdpServer server(io, dns_test::zone({
                                     {"www.site.test", Z::alias("edge.cdn.test", 300)},
                                     {"edge.cdn.test", Z::of({"192.0.2.20"}, {}, 120)},
                                     {"two.site.test", Z::alias("mid.cdn.test", 30)},
                                     {"mid.cdn.test", Z::alias("edge.cdn.test", 600)},
                                     {"short.site.test", Z::alias("edge.cdn.test", 2)},
                                     {"loop-a.test", Z::alias("loop-b.test")},
                                     {"loop-b.test", Z::alias("loop-a.test")},
                                     {"dangling.test", Z::alias("nowhere.test")},
                                 }));
  struct Case {
    const char* host;
    Ips expect;
    cache::CachedFamily::Kind cached;
    std::chrono::seconds ttl;
  };
  const std::vector<Case> cases{
      {"www.site.test", {ip("192.0.2.20")}, cache::CachedFamily::Kind::Addresses, 120s},
      {"two.site.test", {ip("192.0.2.20")}, cache::CachedFamily::Kind::Addresses, 30s},
      {"short.site.test", {ip("192.0.2.20")}, cache::CachedFamily::Kind::Addresses, 10s},
      {"loop-a.test", {}, cache::CachedFamily::Kind::NoData, 10s},
      {"dangling.test", {}, cache::CachedFamily::Kind::NoData, 10s},
  };
  auto r = make({udp(server.port())});
  for (const Case& c : cases) {
    EXPECT_EQ(ips(r, c.host), c.expect) << c.host;
    auto cached = r->cache().lookup(c.host);
    ASSERT_TRUE(cached) << c.host;
    EXPECT_EQ(cached->v4.kind, c.cached) << c.host;
    // Equality holds because the clock has not moved since the answer was stored.
    EXPECT_EQ(cached->v4.remaining, c.ttl) << c.host;
  }
  EXPECT_FALSE(r->cache().lookup("edge.cdn.test")) << "the chain's target is not cached on its own";
}

TEST_F(Lookup, TheDnsServersLocalAnswersReadTheResolversHostsAndCache) {
  hosts->insert_lowercased("pinned.test",
                           koru_trie::HostsTarget(koru_trie::HostsTarget::Addresses{{ip("192.0.2.77")}}));
  // With no nameservers, the answers below can come only from the hosts table and the cache.
  auto r = make({});
  r->cache().lookup_merge("cached.test", QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                          {ip("192.0.2.61")}, 60s, "test");
  r->cache().lookup_merge("nx.test", QueryFamilies::ipv4(), cache::AnswerKind::NxDomain, {}, 60s, "test");
  const auto view = r->local_view();
  const auto cached = local_answer::answer_v4(view, "cached.test");
  ASSERT_TRUE(std::holds_alternative<local_answer::Address>(cached));
  EXPECT_EQ(std::get<local_answer::Address>(cached).ip, ip("192.0.2.61"));
  EXPECT_EQ(std::get<local_answer::Address>(cached).ttl, 60s);
  EXPECT_TRUE(std::holds_alternative<local_answer::NxDomain>(local_answer::answer_v4(view, "nx.test")));
  const auto pinned = local_answer::answer_v4(view, "pinned.test");
  ASSERT_TRUE(std::holds_alternative<local_answer::Address>(pinned));
  EXPECT_EQ(std::get<local_answer::Address>(pinned).ip, ip("192.0.2.77"));
  // A name found in neither place is not treated as negative; Forward leaves it to be asked
  // upstream.
  EXPECT_TRUE(std::holds_alternative<local_answer::Forward>(local_answer::answer_v4(view, "other.test")));
}

TEST_F(Lookup, SingleFlightRefusesAFamilySetBeyondBothAndGivesNothingForNone) {
  auto r = make({});
  // An empty family set is a success with no result, not an error.
  auto none = run(r->lookup_singleflight("x.test", QueryFamilies{}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Both families together are the value 3, so 7 carries a bit beyond them and is refused with an
  // error that shows the value.
  auto bad = run(r->lookup_singleflight("x.test", QueryFamilies{7}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "internal error: singleflight requires a non-empty family set, got QueryFamilies(7)");
}

// The order of the lists: exclusive policy alone; a non-exclusive policy's
// NODATA saved while main and fallback are asked; fallback-filter domains go
// to the fallback servers.
TEST_F(Lookup, PolicyMainAndFallbackOrder) {
  // A default Z{} is a name without records and gives NODATA. For f.test each of the three servers
  // has its own address, 30, 31 or 32 at the end, so the answer tells which list supplied it.
  dns_test::UdpServer policy_ns(io, dns_test::zone({{"p.test", Z{}}, {"f.test", Z::of({"192.0.2.30"})}}));
  dns_test::UdpServer main_ns(io, dns_test::zone({{"p.test", Z::answering(message::rcode::ServFail)},
                                                  {"f.test", Z::of({"192.0.2.31"})}}));
  dns_test::UdpServer fallback_ns(io, dns_test::zone({{"p.test", Z{}}, {"f.test", Z::of({"192.0.2.32"})}}));
  auto pol = std::make_shared<NameserverPolicy>();
  pol->add_domain("+.p.test", {std::make_shared<resolver::ClientNameserver>(udp(policy_ns.port()))});
  pol->add_domain("f.test", {std::make_shared<resolver::ClientNameserver>(udp(policy_ns.port()))});
  policy = pol;

  // The flag is read inside make(), so it is set before each resolver is built: true for this one,
  // false for the next.
  exclusive = true;
  auto only_policy = make({udp(main_ns.port())}, false, resolver::ClientList{udp(fallback_ns.port())});
  auto out = run(only_policy->lookup_upstream("p.test", QueryFamilies::ipv4()));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->v4.kind, resolver::FamilySlot::Kind::NoData);
  EXPECT_EQ(main_ns.queries(), 0u);
  EXPECT_EQ(fallback_ns.queries(), 0u);

  exclusive = false;
  auto ordered = make({udp(main_ns.port())}, false, resolver::ClientList{udp(fallback_ns.port())});
  auto saved = run(ordered->lookup_upstream("p.test", QueryFamilies::ipv4()));
  // The count is exactly one because the exclusive lookup before it never reached this server.
  EXPECT_EQ(main_ns.queries(), 1u);
  EXPECT_EQ(fallback_ns.queries(), 1u);
  ASSERT_TRUE(saved.result);
  // Policy and fallback both give NODATA and main fails. The result names the policy server, so a
  // later NODATA does not replace the one saved first, and main's error is returned beside it.
  EXPECT_EQ(saved.result->text, "udp://127.0.0.1:" + std::to_string(policy_ns.port())) << "the first saved";
  ASSERT_TRUE(saved.error) << "main's SERVFAIL is recorded";

  auto f = std::make_shared<resolver::FallbackFilter>();
  f->domains.insert_lowercased("f.test");
  filter = f;
  auto filtered = make({udp(main_ns.port())}, false, resolver::ClientList{udp(fallback_ns.port())});
  // The policy also lists f.test, yet the fallback's address comes back: a filter domain takes
  // precedence over a non-exclusive policy.
  EXPECT_EQ(ips(filtered, "f.test"), Ips{ip("192.0.2.32")});

  // A main answer inside a filter prefix is rejected for the fallback's.
  auto g = std::make_shared<resolver::FallbackFilter>();
  g->networks.push_back({ip("192.0.2.0"), 24});
  filter = g;
  policy = nullptr;
  dns_test::UdpServer fb2(io, dns_test::zone({{"f.test", Z::of({"198.51.100.5"})}}));
  auto rejecting = make({udp(main_ns.port())}, false, resolver::ClientList{udp(fb2.port())});
  EXPECT_EQ(ips(rejecting, "f.test"), Ips{ip("198.51.100.5")});
}

// A country database with two known addresses. Any other address gives nullopt, which stands for
// an address without a record.
class FixedCountries final : public CountryLookup {
 public:
  std::optional<std::string> country_code(const asio::ip::address& a) const override {
    if (a == asio::ip::make_address("192.0.2.40")) return std::string("CN");
    if (a == asio::ip::make_address("192.0.2.41")) return std::string("US");
    return std::nullopt;
  }
};

// GeoIP: an address of another country sends the lookup to the fallback
// servers; one of the configured country, or without a record, does not.
TEST_F(Lookup, TheFallbackFilterRejectsAnswersOfAnotherCountry) {
  dns_test::UdpServer main_ns(io, dns_test::zone({{"home.test", Z::of({"192.0.2.40"})},
                                                  {"abroad.test", Z::of({"192.0.2.41"})},
                                                  {"unknown.test", Z::of({"192.0.2.42"})}}));
  dns_test::UdpServer fallback_ns(io, dns_test::zone({{"home.test", Z::of({"198.51.100.1"})},
                                                      {"abroad.test", Z::of({"198.51.100.2"})},
                                                      {"unknown.test", Z::of({"198.51.100.3"})}}));
  auto f = std::make_shared<resolver::FallbackFilter>();
  // The filter's country is left at its default, under which CN is accepted and US rejected.
  f->geoip = true;
  f->country_db = std::make_shared<FixedCountries>();
  filter = f;
  auto r = make({udp(main_ns.port())}, false, resolver::ClientList{udp(fallback_ns.port())});
  auto notes = std::make_shared<koru_common::ConnNotes>();
  EXPECT_EQ(ips(r, "home.test"), Ips{ip("192.0.2.40")});
  auto abroad = run(koru_common::kConnNotesScope.scope(notes, r->lookup_ips("abroad.test")));
  ASSERT_TRUE(abroad && *abroad);
  EXPECT_EQ(**abroad, Ips{ip("198.51.100.2")});
  bool noted = false;
  for (const auto& n : notes->notes())
    noted = noted || n.text == "fallback-filter rejects 192.0.2.41; asking the fallback servers";
  EXPECT_TRUE(noted);
  EXPECT_EQ(ips(r, "unknown.test"), Ips{ip("192.0.2.42")});
}

// A lookup that every nameserver failed is one warning naming the name and
// what each server said; the same name again within 30 seconds adds none, and
// a storm of failing names is cut to ten warnings per 30 seconds, the next
// one counting those left out. Answers and negative answers warn nothing.
TEST_F(Lookup, FailedLookupsWarnRateLimited) {
  std::map<std::string, Z> names{{"www.test", Z::of({"192.0.2.1"})},
                                 {"gone.test", Z::answering(message::rcode::NxDomain)}};
  // Twelve failing names are two more than the ten warnings a window allows.
  for (int i = 0; i < 12; ++i)
    names.emplace(fmt::format("down{}.test", i), Z::answering(message::rcode::ServFail));
  dns_test::UdpServer a(io, dns_test::zone(names));
  dns_test::UdpServer b(io, dns_test::zone(names));
  auto r = make({udp(a.port()), udp(b.port())});
  // Created before the first lookup, so the counts below cover the whole test.
  koru_common::log::Capture log;
  const auto warnings = [&] { return log.count(koru_common::log::Level::Warn, "DNS lookup of "); };
  EXPECT_EQ(ips(r, "www.test"), Ips{ip("192.0.2.1")});
  EXPECT_EQ(ips(r, "gone.test"), Ips{});
  EXPECT_EQ(warnings(), 0u);

  EXPECT_FALSE(run(r->lookup_ips("down0.test")));
  const std::string servfail = "upstream returned rcode SERVFAIL";
  EXPECT_EQ(log.count(koru_common::log::Level::Warn, "DNS lookup of down0.test failed: "), 1u);
  EXPECT_TRUE(
      log.contains(koru_common::log::Level::Warn, fmt::format("udp://127.0.0.1:{}: {}", a.port(), servfail)));
  EXPECT_TRUE(
      log.contains(koru_common::log::Level::Warn, fmt::format("udp://127.0.0.1:{}: {}", b.port(), servfail)));
  // This repeat is suppressed but counted; the next warning, for down1.test, reports it as "1
  // more".
  EXPECT_FALSE(run(r->lookup_ips("down0.test")));
  EXPECT_EQ(warnings(), 1u) << "the same name within the window";

  // One of the ten warnings is already used by down0, so down1 to down9 take the other nine, and
  // down10 and down11 are left out.
  for (int i = 1; i < 12; ++i) EXPECT_FALSE(run(r->lookup_ips(fmt::format("down{}.test", i))));
  EXPECT_EQ(warnings(), 10u) << "ten per window in all";
  EXPECT_EQ(log.count(koru_common::log::Level::Warn, "DNS lookup of down1.test failed: "), 1u);
  EXPECT_TRUE(
      log.contains(koru_common::log::Level::Warn, "(1 more failed lookups not logged in the last 30 s)"))
      << "the repeated name, counted in the next warning";
  EXPECT_FALSE(log.contains(koru_common::log::Level::Warn, "DNS lookup of down10.test"));

  now->advance(31s);
  EXPECT_FALSE(run(r->lookup_ips("down0.test")));
  // A new window has begun, so down0 may warn again: 10 + 1 = 11. Its text accounts for the two
  // names left out before.
  EXPECT_EQ(warnings(), 11u);
  EXPECT_TRUE(
      log.contains(koru_common::log::Level::Warn, "(2 more failed lookups not logged in the last 30 s)"));
}

}  // namespace

// A nameserver that fails while another answers is warned about by name,
// once per upstream in 30 seconds (the next warning counting those left
// out); the lookup itself succeeds and warns nothing.
TEST_F(Lookup, AFailingUpstreamWarnsOncePerWindow) {
  std::map<std::string, Z> failing{{"www.test", Z::answering(message::rcode::ServFail)},
                                   {"v4.test", Z::answering(message::rcode::ServFail)}};
  dns_test::UdpServer bad(io, dns_test::zone(failing));
  dns_test::HeldUdpServer good(io, kZone);
  auto r = make({udp(bad.port()), udp(good.port())});
  koru_common::log::Capture log;
  // Ends before the looked-up name, so it counts warnings about this upstream whichever name
  // failed.
  const std::string line = fmt::format("DNS upstream udp://127.0.0.1:{} failed for ", bad.port());
  // The good server holds its answer until the bad one has failed.
  const auto lookup = [&](const char* host, std::size_t warnings) {
    std::optional<koru_common::IoResult<std::optional<Ips>>> got;
    asio::co_spawn(io, r->lookup_ips(host), [&](std::exception_ptr, auto v) { got.emplace(std::move(v)); });
    // Waits for both events: the good server holds a query and the bad one's failure is logged.
    // The debug count runs over the whole test, so callers pass 1, 2 and 3. Releasing earlier
    // could end the lookup before the failure was recorded.
    until([&] { return good.held() == 1 && log.count(koru_common::log::Level::Debug, "DNS upstream query failed") >=
                                               warnings; });
    good.release();
    until([&] { return got.has_value(); });
    ASSERT_TRUE(*got && **got) << host;
    EXPECT_FALSE((***got).empty());
  };
  lookup("www.test", 1);
  EXPECT_EQ(log.count(koru_common::log::Level::Warn, line + "www.test: upstream returned rcode SERVFAIL"), 1u);
  lookup("v4.test", 2);
  EXPECT_EQ(log.count(koru_common::log::Level::Warn, line), 1u) << "the same upstream within the window";

  now->advance(61s);  // past the window and the cached answers' lifetime
  lookup("www.test", 3);
  EXPECT_EQ(log.count(koru_common::log::Level::Warn, line), 2u);
  EXPECT_TRUE(log.contains(koru_common::log::Level::Warn, "(1 more upstream failures not logged in the last 30 s)"));
  EXPECT_EQ(log.count(koru_common::log::Level::Warn, "DNS lookup of "), 0u);
}
