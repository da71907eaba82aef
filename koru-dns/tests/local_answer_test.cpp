/*
 * Builds a small local DNS view and checks what it answers without asking an upstream. World fills
 * a hosts table, a fake-IP pool with its filter, and a table-backed cache, then points one
 * LocalView at them; a test changes the World first and then calls the function under test on that
 * view. The expected values fix the order of the sources: hosts entries, then the fake-IP pools,
 * then the cache, and Forward when none of them answers. Further tests cover the limit on alias
 * chains, whether a name would be faked, and which response rule is picked.
 */
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_rules/domain_matcher.hpp>

#include "fakeip_memory_store.hpp"
#include "hosts.hpp"
#include "local_answer.hpp"
#include "support/fakeip_fixtures.hpp"

namespace koru_dns::local_answer {
namespace {

using fakeip::FakeIpFilter;
using fakeip::FakeIpPool;
using fakeip::FakeIpSlots;
using fakeip::FilterMode;
using fakeip::MemoryFakeIpStore;
using koru_trie::HostsTarget;
using resolver::EnhancedMode;
using resolver::ResponseAction;
using resolver::ResponseRule;
using std::chrono::seconds;
using test::ip;
using test::net;

// An answer cache that knows a fixed set of (name, family) states.
class TableCache final : public AnswerCacheView {
 public:
  // The bool in the key is true for IPv6, so the two families of one name are separate entries.
  std::map<std::pair<std::string, bool>, CacheProbe> table;
  CacheProbe probe(std::string_view name, bool v6) const override {
    auto it = table.find({std::string(name), v6});
    return it == table.end() ? CacheProbe{Miss{}} : it->second;
  }
};

// Each call makes a pool with a store of its own, so two pools share no allocations. The result of
// create is dereferenced directly, so the prefix has to be a valid one.
std::shared_ptr<FakeIpPool> pool(const char* prefix) {
  return *FakeIpPool::create(net(prefix), std::make_shared<MemoryFakeIpStore>(1024));
}

// Builds a matcher from trie patterns, which are written in lower case here. A leading "+." covers
// the name itself as well as the names below it: "+.app.test" matches "app.test" in the rule test
// further down.
koru_rules::DomainMatcher names(std::initializer_list<const char*> patterns) {
  koru_trie::DomainTrie<> t;
  for (const char* p : patterns) t.insert_lowercased(p);
  return koru_rules::domain_matcher::trie_set(std::move(t));
}

// The view holds plain pointers to the hosts, slots and cache members of the same object. A copied
// World would have a view that still points into the first one, so each test builds its World in
// place.
struct World {
  World() {
    auto add = [&](const char* pattern, HostsTarget target) {
      hosts.insert_lowercased(pattern, std::move(target), koru_trie::Duplicate::Replace);
    };
    add("both.test", HostsTarget::Addresses{{ip("10.0.0.1"), ip("fd00::1"), ip("10.0.0.2"), ip("fd00::2")}});
    add("v6only.test", HostsTarget::Addresses{{ip("fd00::7")}});
    add("alias.test", HostsTarget::Alias{"both.test"});
    // The alias target has no entry of its own, so the answer is a Forward that carries
    // "upstream.test" and not the name that was asked.
    add("dangling.test", HostsTarget::Alias{"upstream.test"});
    slots.v4 = pool("198.18.0.1/16");
    slots.filter =
        std::make_shared<const FakeIpFilter>(FakeIpFilter::build({"+.real.test"}, FilterMode::Blacklist));
    // The 4.5 seconds show that a cached lifetime comes through in milliseconds and is not cut to
    // whole seconds.
    cache.table[{"cached.test", false}] =
        CachedAddresses{std::chrono::milliseconds(4500), ip("93.184.216.34")};
    cache.table[{"cached.test", true}] = CachedAddresses{seconds(7), ip("2606:2800::1")};
    // This entry and the next two exist for IPv4 only. The IPv6 probe for the same names is a
    // Miss, which is why their AAAA cases expect a Forward.
    cache.table[{"empty.test", false}] = NoData{};
    cache.table[{"gone.test", false}] = NxDomain{};
    cache.table[{"www.real.test", false}] = CachedAddresses{seconds(30), ip("192.0.2.80")};
    view.hosts = &hosts;
    view.mode = EnhancedMode::FakeIp;
    view.fake_ip = &slots;
    view.ipv6 = true;
    view.cache = &cache;
  }
  koru_trie::HostsTable hosts;
  FakeIpSlots slots;
  TableCache cache;
  LocalView view;
};

TEST(LocalAnswer, AddressAnswersInResolverOrder) {
  World w;
  // Allocates in the pool of `w` while the table below is being built: app.test first, then
  // both.test, then app6.test. Asking that pool again for a name gives the address it already has.
  const auto fake = [&](const char* n) { return w.slots.v4->lookup_or_allocate(n); };
  struct Case {
    const char* name;
    std::function<void(World&)> tweak;
    LocalAnswer v4;
    LocalAnswer v6;
  };
  // An empty tweak leaves the World as built. In the last case the IPv6 pool is new and app6.test
  // is the first name in it, so the expected fd00::4 is the first address such a pool hands out.
  const Case cases[] = {
      {"both.test", {}, Address{seconds(60), ip("10.0.0.1")}, Address{seconds(60), ip("fd00::1")}},
      {"alias.test", {}, Address{seconds(60), ip("10.0.0.1")}, Address{seconds(60), ip("fd00::1")}},
      {"v6only.test", {}, NoData{}, Address{seconds(60), ip("fd00::7")}},
      // A chain that ends in a name without an entry goes upstream with it, fake-IP or not.
      {"dangling.test", {}, Forward{"upstream.test"}, Forward{"upstream.test"}},
      // Faked with only an IPv4 pool: AAAA is empty, the client uses the fake IPv4 address.
      {"app.test", {}, Address{seconds(1), fake("app.test")}, NoData{}},
      // Skipped names go to the cache, then upstream.
      {"www.real.test", {}, Address{seconds(30), ip("192.0.2.80")}, Forward{"www.real.test"}},
      {"WWW.Real.Test", {}, Forward{"WWW.Real.Test"}, Forward{"WWW.Real.Test"}},
      // Without fake-IP the cache answers.
      {"cached.test", [](World& world) { world.view.mode = EnhancedMode::Normal; },
       Address{std::chrono::milliseconds(4500), ip("93.184.216.34")},
       Address{seconds(7), ip("2606:2800::1")}},
      {"empty.test", [](World& world) { world.view.mode = EnhancedMode::Normal; }, NoData{},
       Forward{"empty.test"}},
      {"gone.test", [](World& world) { world.view.mode = EnhancedMode::RedirHost; }, NxDomain{},
       Forward{"gone.test"}},
      {"nowhere.test", [](World& world) { world.view.mode = EnhancedMode::Normal; }, Forward{"nowhere.test"},
       Forward{"nowhere.test"}},
      // Hosts off: straight to the pool.
      {"both.test", [](World& world) { world.view.use_hosts = false; },
       Address{seconds(1), fake("both.test")}, NoData{}},
      // IPv6 off: AAAA is always empty.
      {"both.test", [](World& world) { world.view.ipv6 = false; }, Address{seconds(60), ip("10.0.0.1")},
       NoData{}},
      // With an IPv6 pool, AAAA is faked as well.
      {"app6.test", [](World& world) { world.slots.v6 = pool("fd00::/64"); },
       Address{seconds(1), fake("app6.test")}, Address{seconds(1), ip("fd00::4")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World local;
    // A pool of its own would see both.test as its first name, whereas `w` allocated it second, so
    // the addresses could differ from the table.
    local.slots.v4 = w.slots.v4;  // the addresses of `fake` above
    // Calling an empty std::function throws, so the cases without a tweak are skipped here.
    if (c.tweak) c.tweak(local);
    EXPECT_EQ(answer_v4(local.view, c.name), c.v4);
    EXPECT_EQ(answer_v6(local.view, c.name), c.v6);
  }
}

TEST(LocalAnswer, HostsAddressesFollowTheChain) {
  World w;
  EXPECT_EQ(hosts_addresses(w.view, "alias.test"),
            (std::vector{ip("10.0.0.1"), ip("fd00::1"), ip("10.0.0.2"), ip("fd00::2")}));
  // A chain that ends in a name without an entry gives no list at all, the same result as for a
  // name that is not in the table.
  EXPECT_EQ(hosts_addresses(w.view, "dangling.test"), std::nullopt);
  EXPECT_EQ(hosts_addresses(w.view, "nowhere.test"), std::nullopt);
  w.view.use_hosts = false;
  EXPECT_EQ(hosts_addresses(w.view, "both.test"), std::nullopt);
}

TEST(HostsChain, SixtyFourEntriesAtMost) {
  // The address entry at the end counts too: 63 aliases and one address make 64 entries, which
  // still resolves, while 64 aliases make 65.
  for (int aliases : {63, 64}) {
    koru_trie::HostsTable t;
    for (int i = 0; i < aliases; ++i)
      t.insert_lowercased(fmt::format("n{}.test", i), HostsTarget::Alias{fmt::format("n{}.test", i + 1)});
    t.insert_lowercased(fmt::format("n{}.test", aliases), HostsTarget::Addresses{{ip("10.9.9.9")}});
    // The capture has to exist before the chain is followed, or the error logged on the way would
    // be missed.
    koru_common::log::Capture cap;
    const hosts::HostsMatch m = hosts::follow_alias_chain(t, "n0.test");
    if (aliases == 63) {
      ASSERT_TRUE(std::holds_alternative<const std::vector<asio::ip::address>*>(m));
      EXPECT_FALSE(cap.contains(koru_common::log::Level::Error, "alias chain"));
    } else {
      // A chain that is too long yields NoEntry, so a caller sees it as a name that hosts does not
      // know.
      EXPECT_TRUE(std::holds_alternative<hosts::NoEntry>(m));
      EXPECT_TRUE(cap.contains(koru_common::log::Level::Error, "hosts alias chain exceeded 64 entries"));
    }
  }
}

// A name counts as faked as soon as one of its two address types is left to the pools. With A
// refused by a rule, AAAA still falls to them and the result is true; with IPv6 off as well,
// nothing is left and it is false.
TEST(LocalAnswer, FakeIpTakeover) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(World&)> tweak;
    bool faked;
  };
  const auto rules = [](std::vector<ResponseRule> r) {
    return [r = std::move(r)](World& w) {
      // The view stores only a pointer, and the closure that owns `r` may be a temporary. Growing
      // `keep` can move the inner vectors, so the pointer holds until the next call; the World of
      // each case is gone by then.
      static std::vector<std::vector<ResponseRule>> keep;  // outlives the view
      keep.push_back(r);
      w.view.response_rules = &keep.back();
    };
  };
  // An empty list of types makes the rule apply to every type that its condition lets through.
  const auto rule = [](std::vector<std::uint16_t> types, ResponseAction a, koru_rules::DomainMatcher m) {
    ResponseRule r;
    r.types = std::move(types);
    r.action = a;
    r.condition = std::move(m);
    return r;
  };
  const Case cases[] = {
      {"a faked name", "app.test", {}, true},
      {"a skipped name", "x.real.test", {}, false},
      {"a hosts entry", "both.test", {}, false},
      {"not fake-IP mode", "app.test", [](World& world) { world.view.mode = EnhancedMode::Normal; }, false},
      {"no pool", "app.test", [](World& world) { world.slots.v4 = nullptr; }, false},
      {"only an IPv6 pool", "app.test",
       [](World& w) {
         w.slots.v4 = nullptr;
         w.slots.v6 = pool("fd00::/64");
       },
       true},
      {"rule fake-ip beats the filter", "x.real.test",
       rules({rule({}, ResponseAction::FakeIp, names({"+.real.test"}))}), true},
      {"rule forward leaves it to the pool", "app.test",
       rules({rule({1}, ResponseAction::Forward, names({"app.test"}))}), true},
      {"rule refusing A, AAAA falls to the pools", "app.test",
       rules({rule({1}, ResponseAction::Refused, names({"app.test"}))}), true},
      {"rule refusing A, IPv6 off", "app.test",
       [&](World& w) {
         // The closure made here dies at the end of the statement, which works because the rules
         // were copied into `keep`.
         rules({rule({1}, ResponseAction::Refused, names({"app.test"}))})(w);
         w.view.ipv6 = false;
       },
       false},
      {"rule answering both types", "app.test",
       rules({rule({}, ResponseAction::NoData, names({"app.test"}))}), false},
      {"rules that do not match", "app.test",
       rules({rule({}, ResponseAction::NoData, names({"other.test"}))}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    if (c.tweak) c.tweak(w);
    EXPECT_EQ(answers_with_fake_ip(w.view, c.name), c.faked);
  }
}

// Rules are tried in order and the first one whose types and condition both fit is returned. The
// result is a pointer into the caller's vector, so the checks compare identity and the vector must
// not grow in between.
TEST(LocalAnswer, ResponseRuleMatching) {
  World w;
  std::vector<ResponseRule> rules(3);
  rules[0].types = {16};
  rules[0].action = ResponseAction::Refused;
  rules[0].condition = names({"+.app.test"});
  rules[1].action = ResponseAction::NoData;
  rules[1].condition = names({"+.app.test", "both.test"});
  rules[2].action = ResponseAction::Forward;
  rules[2].condition = koru_rules::domain_matcher::always();
  w.view.response_rules = &rules;
  EXPECT_EQ(match_response_rule(w.view, "app.test", 16), &rules[0]);
  // Type 1 is not among the types of the first rule, so the search goes on to the second although
  // both conditions match the name.
  EXPECT_EQ(match_response_rule(w.view, "app.test", 1), &rules[1]);
  EXPECT_EQ(match_response_rule(w.view, "other.test", 28), &rules[2]);
  // Hosts entries take precedence for address types only.
  EXPECT_EQ(match_response_rule(w.view, "both.test", 1), nullptr);
  // The first rule lists type 16 but its condition does not cover both.test, so the second rule
  // answers.
  EXPECT_EQ(match_response_rule(w.view, "both.test", 16), &rules[1]);
}

}  // namespace
}  // namespace koru_dns::local_answer
