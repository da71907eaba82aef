// Routing through the tunnel's entry points: decisions, modes, forced
// proxies, listener blocks, lazy destination and owner lookups, rematch.
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_rules/sub_rule.hpp>

#include "support/fakes.hpp"
#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::tunnel {
namespace {

using koru_common::AdapterType;
using koru_common::ConnNotes;
using koru_common::log::Capture;
using koru_common::log::Level;
using namespace koru_tunnel::testing;

struct Fixture {
  std::shared_ptr<FakeAdapter> direct = adapter("DIRECT", AdapterType::Direct);
  std::shared_ptr<FakeAdapter> reject = adapter("REJECT", AdapterType::Reject);
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  int owner_lookups = 0;
  std::optional<ProcessInfo> owner;

  explicit Fixture(FindProcessMode fp = FindProcessMode::Strict) {
    tunnel = std::make_shared<Tunnel>(direct, reject, TunnelSettings{fp});
    tunnel->set_resolver(resolver);
    tunnel->set_owner_lookup([this](koru_common::NetworkType,
                                    koru_common::SocketAddr) -> asio::awaitable<std::optional<ProcessInfo>> {
      ++owner_lookups;
      co_return owner;
    });
  }
  void proxies(std::vector<AdapterPtr> list) {
    ProxyTable t;
    for (auto& a : list) t.emplace(std::string(a->name()), a);
    tunnel->update_proxies(std::move(t));
  }
  void rules(const std::vector<std::string>& lines,
             std::optional<std::map<std::string, rule_ir::SharedRuleList, std::less<>>> blocks = {}) {
    tunnel->update_rules(parse_rules(lines), std::move(blocks));
  }
  RouteDecision tcp(Metadata& m) { return run(tunnel->resolve_route_tcp(m)); }
  RouteDecision route(Metadata& m) { return run(tunnel->resolve_route(m)); }
  // Routing inside a notes scope; the notes' texts.
  std::pair<RouteDecision, std::vector<std::string>> tcp_with_notes(Metadata& m) {
    auto notes = std::make_shared<ConnNotes>();
    RouteDecision d = run(koru_common::kConnNotesScope.scope(notes, tunnel->resolve_route_tcp(m)));
    std::vector<std::string> texts;
    for (const auto& n : notes->notes()) texts.push_back(n.text);
    return {std::move(d), std::move(texts)};
  }
};

bool has(const std::vector<std::string>& notes, std::string_view text) {
  return std::find(notes.begin(), notes.end(), text) != notes.end();
}

TEST(Decisions, FinalDirectMissingTargetsAndCounting) {
  Fixture f;
  auto a = adapter("A");
  f.proxies({a});
  f.rules({"DOMAIN-SUFFIX,example.com,A", "DOMAIN,direct.test,DIRECT", "DOMAIN,gone.test,Gone",
           "DOMAIN,keep.test,A"});
  struct Case {
    std::string host;
    std::string_view rule, payload;
    AdapterPtr adapter;
    HitPair pair;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"www.example.com",
       "DomainSuffix",
       "example.com",
       a,
       {"DOMAIN-SUFFIX", "PROXY"},
       "Matched rule #1 DOMAIN-SUFFIX,example.com \u2192 A"},
      // "DIRECT" resolves to the built-in adapter though the table lacks it
      {"direct.test", "Domain", "direct.test", f.direct, {"DOMAIN", "DIRECT"}, nullptr},
      {"nowhere.test", "Final", "", f.direct, {"Final", "DIRECT"}, "No rule matched \u2192 DIRECT"},
  };
  for (const auto& c : cases) {
    Metadata m = conn(c.host);
    const std::uint64_t before = f.tunnel->match_stats().count(c.pair.first, c.pair.second);
    auto [d, notes] = f.tcp_with_notes(m);
    EXPECT_EQ(d.rule, c.rule) << c.host;
    EXPECT_EQ(d.payload, c.payload) << c.host;
    EXPECT_EQ(d.adapter, c.adapter) << c.host;
    EXPECT_EQ(d.snapshot, f.tunnel->rules_snapshot());
    EXPECT_EQ(f.tunnel->match_stats().count(c.pair.first, c.pair.second), before + 1) << c.host;
    if (c.note) {
      EXPECT_TRUE(has(notes, c.note)) << c.host;
    }
  }
  // A target missing from the registry: the rule still decides and rejects
  // (WARN once), counted as a REJECT hit of that rule; the connection never
  // slides on to the final DIRECT.
  Capture cap;
  Metadata m = conn("gone.test");
  RouteDecision d = f.tcp(m);
  EXPECT_EQ(d.rule, "Domain");
  EXPECT_EQ(d.payload, "gone.test");
  EXPECT_EQ(d.adapter, f.reject);
  EXPECT_EQ(
      cap.count(Level::Warn, "rule DOMAIN matched target 'Gone' which is not in the registry; rejecting"),
      1u);
  EXPECT_FALSE(cap.contains(Level::Warn, "trying the next rule"));
  EXPECT_EQ(f.tunnel->match_stats().count("DOMAIN", "REJECT"), 1u);
  // Per-rule hits of the main list.
  const auto snap = f.tunnel->rules_snapshot();
  EXPECT_EQ((*snap->rule_stats)[0].hits.load(), 1u);
  EXPECT_EQ((*snap->rule_stats)[1].hits.load(), 1u);
  EXPECT_EQ((*snap->rule_stats)[2].hits.load(), 1u);
  EXPECT_EQ((*snap->rule_stats)[3].hits.load(), 0u);
  EXPECT_NE((*snap->rule_stats)[0].last_hit.load(), 0u);
}

TEST(Decisions, DecideFinalRejectsTargetsMissingFromTheRegistry) {
  // decide_final on its own, with a match whose target is not registered.
  Fixture f;
  f.rules({"DOMAIN,gone.test,Gone"});
  const SnapshotPtr snap = f.tunnel->rules_snapshot();
  PendingHits pending;
  std::shared_ptr<ConnNotes> none;
  Capture cap;
  const rule_ir::ScanOutcome hit = rule_ir::ScanMatch{"Gone", "gone.test", 0, koru_common::RuleType::Domain};
  const Metadata m = conn("gone.test");
  RouteDecision d = decide_final(DecisionContext{f.tunnel->builtins(), snap, f.tunnel->match_stats(), none},
                                 hit, false, snap->rule_stats.get(), m, pending);
  EXPECT_EQ(d.adapter, f.reject);
  EXPECT_TRUE(
      cap.contains(Level::Warn, "rule DOMAIN matched target 'Gone' which is not in the registry; rejecting"));
  // count-now off: nothing counted until the flush, then exactly once
  EXPECT_EQ(f.tunnel->match_stats().count("DOMAIN", "REJECT"), 0u);
  ASSERT_EQ(pending.indexes, std::vector<std::uint64_t>{0});
  f.tunnel->match_stats().flush_pending(pending, snap->rule_stats.get());
  f.tunnel->match_stats().flush_pending(pending, snap->rule_stats.get());
  EXPECT_EQ(f.tunnel->match_stats().count("DOMAIN", "REJECT"), 1u);
  EXPECT_EQ((*snap->rule_stats)[0].hits.load(), 1u);
}

TEST(Decisions, OutcomeClasses) {
  EXPECT_EQ(outcome_class(AdapterType::PassRule), "REJECT");
  EXPECT_EQ(outcome_class(AdapterType::RejectDrop), "REJECT");
  EXPECT_EQ(outcome_class(AdapterType::Pass), "PROXY");
  EXPECT_EQ(outcome_class(AdapterType::Compatible), "DIRECT");
  EXPECT_EQ(outcome_class(AdapterType::Selector), "PROXY");
}

TEST(Routing, ForcedProxyAndListenerBlocks) {
  Fixture f(FindProcessMode::Always);
  auto tcp_only = adapter("TcpOnly", AdapterType::Http, false);
  auto a = adapter("A");
  f.proxies({a, tcp_only});
  auto block = std::make_shared<const rule_ir::RuleList>(parse_rules({"DOMAIN,in.block,A"}));
  f.rules({"MATCH,TcpOnly"}, std::map<std::string, rule_ir::SharedRuleList, std::less<>>{{"blk", block}});
  struct Case {
    std::optional<std::string> forced, block;
    koru_common::NetworkType net;
    std::string host;
    std::string_view rule;
    std::string payload;
    AdapterPtr adapter;
  };
  const auto udp = koru_common::NetworkType::Udp, tcp = koru_common::NetworkType::Tcp;
  const std::vector<Case> cases = {
      {"A", std::nullopt, tcp, "x.test", "ListenerProxy", "A", a},
      {"DIRECT", std::nullopt, tcp, "x.test", "ListenerProxy", "DIRECT", f.direct},
      {"Nope", std::nullopt, tcp, "x.test", "ListenerProxy", "Nope", f.reject},
      {"TcpOnly", std::nullopt, udp, "x.test", "ListenerProxy", "TcpOnly", f.reject},
      {std::nullopt, "blk", tcp, "in.block", "Domain", "in.block", a},
      {std::nullopt, "blk", tcp, "other.test", "Final", "", f.direct},
      {std::nullopt, "missing", tcp, "in.block", "ListenerProxy", "missing", f.reject},
  };
  for (TunnelMode mode : {TunnelMode::Rule, TunnelMode::Global, TunnelMode::Direct}) {
    f.tunnel->set_mode(mode);
    for (const auto& c : cases) {
      if (c.block && mode != TunnelMode::Rule) continue;
      Metadata m = conn(c.host);
      m.network = c.net;
      m.source_ip = asio::ip::make_address("127.0.0.1");
      m.source_port = 5000;
      std::optional<koru_common::CompactText> forced, blk;
      if (c.forced) forced = koru_common::CompactText(*c.forced);
      if (c.block) blk = koru_common::CompactText(*c.block);
      m.set_listener_route(forced, blk);
      RouteDecision d = f.tcp(m);
      EXPECT_EQ(d.rule, c.rule) << c.host << " " << c.forced.value_or("-");
      EXPECT_EQ(d.payload, c.payload);
      EXPECT_EQ(d.adapter, c.adapter) << c.forced.value_or("-") << " " << c.block.value_or("-");
      if (c.forced) {
        // a forced-proxy connection is never looked up
        ASSERT_NE(m.process_cache->get(), nullptr);
        EXPECT_FALSE(m.process_cache->get()->has_value());
      }
    }
  }
  EXPECT_EQ(f.owner_lookups, 3);  // only the three listener-block connections, in rule mode
}

// The snapshot carries an index of the whole source list: every rule offered
// with its position, the duplicate and the pruned ones too, the first one
// kept for a name.
TEST(Routing, TheSnapshotIndexesEveryRuleOfItsList) {
  Fixture f;
  f.rules({"DOMAIN,a.example,DIRECT", "DOMAIN-SUFFIX,b.example,REJECT", "DOMAIN,a.example,REJECT",
           "IP-CIDR,10.0.0.0/8,DIRECT", "DOMAIN,c.example,REJECT", "MATCH,DIRECT"});
  const auto& trie = f.tunnel->rules_snapshot()->rule_domain_index->trie();
  ASSERT_TRUE(trie.is_sealed());
  ASSERT_NE(trie.search("a.example"), nullptr);
  EXPECT_EQ(*trie.search("a.example"), 0u);
  ASSERT_NE(trie.search("x.b.example"), nullptr);
  EXPECT_EQ(*trie.search("x.b.example"), 1u);
  ASSERT_NE(trie.search("c.example"), nullptr);
  EXPECT_EQ(*trie.search("c.example"), 4u);
  EXPECT_EQ(trie.search("d.example"), nullptr);
  // A reload indexes its own list; the old snapshot keeps its own.
  const auto before = f.tunnel->rules_snapshot();
  f.rules({"DOMAIN,d.example,DIRECT"});
  EXPECT_NE(f.tunnel->rules_snapshot()->rule_domain_index->trie().search("d.example"), nullptr);
  EXPECT_EQ(before->rule_domain_index->trie().search("d.example"), nullptr);
}

TEST(Routing, ModesDirectAndGlobal) {
  Fixture f;
  auto global = adapter("GLOBAL", AdapterType::Selector);
  f.rules({"MATCH,REJECT"});
  Metadata m = conn("x.test");
  f.tunnel->set_mode(TunnelMode::Direct);
  auto [d1, n1] = f.tcp_with_notes(m);
  EXPECT_EQ(d1.rule, "Direct");
  EXPECT_EQ(d1.adapter, f.direct);
  EXPECT_TRUE(has(n1, "Direct mode \u2192 DIRECT"));
  f.tunnel->set_mode(TunnelMode::Global);
  auto [d2, n2] = f.tcp_with_notes(m);
  EXPECT_EQ(d2.rule, "Direct");
  EXPECT_TRUE(has(n2, "Global mode \u2192 DIRECT"));
  const SnapshotPtr before = f.tunnel->rules_snapshot();
  f.proxies({global});
  auto [d3, n3] = f.tcp_with_notes(m);
  EXPECT_EQ(d3.rule, "Global");
  EXPECT_EQ(d3.adapter, global);
  // a routing with the snapshot taken before the proxy update sees the old table
  RouteDecision old = run(f.tunnel->resolve_by_mode(before, m, true));
  EXPECT_EQ(old.rule, "Direct");
}

TEST(Routing, LazyDestinationLookupOnlyOnTheTcpPathAndOnlyWhenARuleNeedsIt) {
  Fixture f;
  auto a = adapter("A");
  f.proxies({a});
  f.resolver->answers["cdn.test"] = asio::ip::make_address("10.1.2.3");
  f.rules({"DOMAIN,early.test,DIRECT", "IP-CIDR,10.0.0.0/8,A"});
  {
    // the domain rule decides before the CIDR rule: no lookup
    Metadata m = conn("early.test");
    EXPECT_EQ(f.tcp(m).rule, "Domain");
    EXPECT_EQ(f.resolver->lookups, 0);
  }
  {
    Metadata m = conn("cdn.test");
    auto [d, notes] = f.tcp_with_notes(m);
    EXPECT_EQ(d.rule, "IPCIDR");
    EXPECT_EQ(d.adapter, a);
    EXPECT_EQ(f.resolver->lookups, 1);
    ASSERT_TRUE(m.destination_ip);  // stays in the connection's metadata
    EXPECT_EQ(m.destination_ip->to_string(), "10.1.2.3");
    EXPECT_TRUE(has(notes, "Rule #2 IP-CIDR,10.0.0.0/8 needs the destination IP"));
  }
  {
    // no answer: the rule is tested without an address, one lookup only
    Metadata m = conn("unknown.test");
    auto [d, notes] = f.tcp_with_notes(m);
    EXPECT_EQ(d.rule, "Final");
    EXPECT_EQ(f.resolver->lookups, 2);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
      return n.starts_with("No address for unknown.test after ");
    }));
  }
  {
    // resolve_route (UDP, TUN) never resolves lazily
    Metadata m = conn("cdn.test");
    EXPECT_EQ(f.route(m).rule, "Final");
    EXPECT_EQ(f.resolver->lookups, 2);
  }
}

TEST(Routing, OwnerLookupByFindProcessMode) {
  for (FindProcessMode fp : {FindProcessMode::Always, FindProcessMode::Strict, FindProcessMode::Off}) {
    Fixture f(fp);
    f.owner = ProcessInfo{"curl.exe", "/usr/bin/curl.exe", std::nullopt};
    auto a = adapter("A");
    f.proxies({a});
    f.rules({"DOMAIN,first.test,DIRECT", "PROCESS-NAME,curl.exe,A"});
    for (std::string host : {"first.test", "second.test"}) {
      Metadata m = conn(host);
      m.source_ip = asio::ip::make_address("127.0.0.1");
      m.source_port = 40000;
      auto [d, notes] = f.tcp_with_notes(m);
      if (host == "first.test") {
        EXPECT_EQ(d.rule, "Domain");
        // "always" looks up before the rules; "strict" only when a rule needs it
        EXPECT_EQ(f.owner_lookups, fp == FindProcessMode::Always ? 1 : 0);
      } else {
        EXPECT_EQ(d.adapter, fp == FindProcessMode::Off ? f.direct : a) << int(fp);
        EXPECT_EQ(f.owner_lookups, fp == FindProcessMode::Off ? 0 : fp == FindProcessMode::Always ? 2 : 1);
        if (fp == FindProcessMode::Strict) {
          EXPECT_TRUE(has(notes, "Rule #2 PROCESS-NAME,curl.exe needs the owning process"));
          EXPECT_TRUE(has(notes, "Owning process: curl.exe"));
        }
        if (fp == FindProcessMode::Off) {
          EXPECT_EQ(notes.size(), 1u);  // only the decision
        }
      }
    }
  }
  // A connection without a source port is never looked up.
  Fixture f(FindProcessMode::Strict);
  f.owner = ProcessInfo{"curl.exe", "", std::nullopt};
  f.rules({"PROCESS-NAME,curl.exe,DIRECT"});
  Metadata m = conn("x.test");
  EXPECT_EQ(f.tcp(m).rule, "Final");
  EXPECT_EQ(f.owner_lookups, 0);
}

// Routings of one connection that race (its metadata's copies share the
// process cache) make one owner lookup: the later ones wait for its answer.
TEST(Routing, RacingRoutingsOfOneConnectionLookUpItsOwnerOnce) {
  Fixture f(FindProcessMode::Strict);
  auto a = adapter("A");
  f.proxies({a});
  f.rules({"PROCESS-NAME,curl.exe,A"});
  asio::io_context io;
  koru_common::sync::Event answer(io.get_executor());
  f.tunnel->set_owner_lookup(
      [&](koru_common::NetworkType, koru_common::SocketAddr) -> asio::awaitable<std::optional<ProcessInfo>> {
        ++f.owner_lookups;
        co_await answer.wait();
        co_return ProcessInfo{"curl.exe", "", std::nullopt};
      });
  Metadata m = conn("x.test");
  m.source_ip = asio::ip::make_address("127.0.0.1");
  m.source_port = 40000;
  std::vector<Metadata> routings(3, m);
  std::vector<RouteDecision> decisions;
  for (Metadata& each : routings) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { decisions.push_back(co_await f.tunnel->resolve_route_tcp(each)); },
        asio::detached);
  }
  io.poll();  // every routing now waits: one on the lookup, the others for it
  EXPECT_TRUE(decisions.empty());
  answer.set();
  io.run();
  EXPECT_EQ(f.owner_lookups, 1);
  ASSERT_EQ(decisions.size(), routings.size());
  for (const RouteDecision& d : decisions) EXPECT_EQ(d.adapter, a);
}

// A UID rule asks for the owner lookup as the process rules do, and matches
// the socket's user id it gives, also when the program itself is unknown;
// "always" fills the connection's own record with it.
TEST(Routing, UidRulesMatchTheUserOfTheOwnerLookup) {
  struct Case {
    FindProcessMode fp;
    std::optional<ProcessInfo> owner;
    bool matched;
  };
  const Case cases[] = {
      {FindProcessMode::Strict, ProcessInfo{"curl", "/usr/bin/curl", 1000}, true},
      {FindProcessMode::Strict, ProcessInfo{"", "", 1000}, true},  // the user alone
      {FindProcessMode::Strict, ProcessInfo{"curl", "/usr/bin/curl", 1001}, false},
      {FindProcessMode::Strict, ProcessInfo{"curl", "/usr/bin/curl", std::nullopt}, false},
      {FindProcessMode::Strict, std::nullopt, false},
      {FindProcessMode::Always, ProcessInfo{"curl", "/usr/bin/curl", 1000}, true},
      {FindProcessMode::Off, ProcessInfo{"curl", "/usr/bin/curl", 1000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.fp) << " uid "
                                      << (c.owner && c.owner->uid ? std::to_string(*c.owner->uid) : "none"));
    Fixture f(c.fp);
    f.owner = c.owner;
    auto a = adapter("A");
    f.proxies({a});
    f.rules({"UID,1000,A", "MATCH,DIRECT"});
    Metadata m = conn("x.test");
    m.source_ip = asio::ip::make_address("127.0.0.1");
    m.source_port = 40000;
    auto [d, notes] = f.tcp_with_notes(m);
    EXPECT_EQ(d.adapter, c.matched ? AdapterPtr(a) : AdapterPtr(f.direct));
    EXPECT_EQ(f.owner_lookups, c.fp == FindProcessMode::Off ? 0 : 1);
    if (c.fp == FindProcessMode::Strict) {
      EXPECT_TRUE(has(notes, "Rule #1 UID,1000 needs the owning process"));
    }
    if (c.fp == FindProcessMode::Always) {
      EXPECT_EQ(m.uid, std::optional<std::uint32_t>(1000));
    }
  }
  // A user id the inbound already knows is kept in the settled owner.
  Fixture f(FindProcessMode::Always);
  f.rules({"MATCH,DIRECT"});
  Metadata m = conn("x.test");
  m.source_ip = asio::ip::make_address("127.0.0.1");
  m.source_port = 40000;
  m.process = "app";
  m.uid = 7;
  f.tcp(m);
  ASSERT_NE(m.process_cache->get(), nullptr);
  ASSERT_TRUE(m.process_cache->get()->has_value());
  EXPECT_EQ((*m.process_cache->get())->uid, std::optional<std::uint32_t>(7));
}

TEST(Routing, RematchTransitionsAndTheirLimits) {
  Fixture f;
  auto a = adapter("A");
  auto to_block = adapter("ToBlock", AdapterType::Rematch);
  to_block->rematch =
      koru_common::RematchTarget{koru_common::CompactText("tagged"), koru_common::CompactText("blk")};
  auto loop = adapter("Loop", AdapterType::Rematch);
  loop->rematch = koru_common::RematchTarget{std::nullopt, std::nullopt};
  auto to_nowhere = adapter("ToNowhere", AdapterType::Rematch);
  to_nowhere->rematch = koru_common::RematchTarget{std::nullopt, koru_common::CompactText("undeclared")};
  f.proxies({a, to_block, loop, to_nowhere});
  auto block = std::make_shared<const rule_ir::RuleList>(parse_rules({"REMATCH-NAME,tagged,A"}));
  f.rules({"DOMAIN,r.test,ToBlock", "DOMAIN,loop.test,Loop", "DOMAIN-SUFFIX,nowhere.test,ToNowhere",
           "DOMAIN,x.nowhere.test,A"},
          std::map<std::string, rule_ir::SharedRuleList, std::less<>>{{"blk", block}});
  {
    Metadata m = conn("r.test");
    auto [d, notes] = f.tcp_with_notes(m);
    EXPECT_EQ(d.rule, "RematchName");
    EXPECT_EQ(d.adapter, a);
    EXPECT_EQ(m.rematch_name(), "tagged");
    EXPECT_TRUE(has(notes, "Rematch via 'ToBlock' (rule #1) \u2014 re-entering rule scan"));
  }
  {
    // the same node twice: rejected at the second visit
    Capture cap;
    Metadata m = conn("loop.test");
    RouteDecision d = f.tcp(m);
    EXPECT_EQ(d.rule, "Domain");
    EXPECT_EQ(d.payload, "loop.test");
    EXPECT_EQ(d.adapter, f.reject);
    EXPECT_TRUE(cap.contains(Level::Warn, "rematch transition loop or depth limit at 'Loop'"));
    EXPECT_EQ(f.tunnel->match_stats().count("DOMAIN", "REJECT"), 1u);
  }
  {
    // an undeclared block named by a rematch scans the main list (and comes
    // back to the same node: a loop)
    Capture cap;
    Metadata m = conn("x.nowhere.test");
    RouteDecision d = f.tcp(m);
    EXPECT_TRUE(cap.contains(Level::Debug, "rematch target-sub-rule 'undeclared' is not a declared block"));
    EXPECT_EQ(d.adapter, f.reject);
  }
}

TEST(Routing, RematchChainOf32IsFollowedAnd33Rejected) {
  for (int chain : {32, 33}) {
    Fixture f;
    std::vector<AdapterPtr> table;
    std::vector<std::string> lines;
    for (int i = 0; i < chain; ++i) {
      auto r = adapter(fmt::format("R{}", i), AdapterType::Rematch);
      r->rematch = koru_common::RematchTarget{koru_common::CompactText(fmt::format("n{}", i)), std::nullopt};
      table.push_back(r);
      // rule i fires on the rematch name set by the node before it
      if (i > 0) lines.push_back(fmt::format("REMATCH-NAME,n{},R{}", i - 1, i));
    }
    lines.push_back(fmt::format("REMATCH-NAME,n{},DIRECT", chain - 1));
    lines.push_back("DOMAIN,chain.test,R0");
    f.proxies(table);
    f.rules(lines);
    Metadata m = conn("chain.test");
    RouteDecision d = f.tcp(m);
    if (chain == 32) {
      EXPECT_EQ(d.adapter, f.direct);
      EXPECT_EQ(d.rule, "RematchName");
    } else {
      EXPECT_EQ(d.adapter, f.reject);
    }
  }
}

TEST(Routing, TargetVerdicts) {
  Fixture f;
  auto pass = adapter("P", AdapterType::Pass);
  auto group = adapter("G", AdapterType::Selector);
  group->member = pass;  // a group whose current member is a Pass adapter
  auto tcp_only = adapter("TcpOnly", AdapterType::Http, false);
  auto a = adapter("A");
  f.proxies({pass, group, tcp_only, a});
  f.rules({"DOMAIN-SUFFIX,test,G", "NETWORK,udp,TcpOnly", "DOMAIN-SUFFIX,typo.example,Gnoe", "MATCH,A"});
  const auto udp = koru_common::NetworkType::Udp, tcp = koru_common::NetworkType::Tcp;
  struct Case {
    std::string host;
    koru_common::NetworkType net;
    AdapterPtr adapter;
    std::string_view rule;
    const char* slid;  // the warning of a rule slid past, if any
  };
  const char* kNoUdp =
      "rule NETWORK matched target 'TcpOnly' which carries no UDP; trying the next rule for this UDP flow";
  const std::vector<Case> cases = {
      // the Pass group is passed over
      {"x.test", tcp, a, "Match", nullptr},
      // a main-list rule slides past a target without UDP, saying why
      {"udp.example", udp, a, "Match", kNoUdp},
      // a mistyped target rejects on either network; the UDP flow slides only
      // past the node without UDP, never past the absent name
      {"www.typo.example", tcp, f.reject, "DomainSuffix", nullptr},
      {"www.typo.example", udp, f.reject, "DomainSuffix", kNoUdp},
  };
  for (const auto& c : cases) {
    Capture cap;
    Metadata m = conn(c.host);
    m.network = c.net;
    RouteDecision d = c.net == udp ? f.route(m) : f.tcp(m);
    EXPECT_EQ(d.adapter, c.adapter) << c.host << " udp=" << (c.net == udp);
    EXPECT_EQ(d.rule, c.rule) << c.host;
    EXPECT_EQ(cap.count(Level::Warn, "trying the next rule"), c.slid ? 1u : 0u) << c.host;
    if (c.slid) {
      EXPECT_TRUE(cap.contains(Level::Warn, c.slid)) << c.host;
    }
    EXPECT_EQ(cap.count(Level::Warn,
                        "rule DOMAIN-SUFFIX matched target 'Gnoe' which is not in the registry; "
                        "rejecting"),
              c.adapter == f.reject ? 1u : 0u)
        << c.host;
    EXPECT_FALSE(cap.contains(Level::Warn, "absent from the registry")) << c.host;
  }
}

TEST(Routing, AbsentTargetsInBlocksRejectAndSlidRulesNameTheirTarget) {
  // A mistyped target rejects in a listener's sub-rules block and through a
  // SUB-RULE of the main list; a SUB-RULE whose block picks a node without
  // UDP for a UDP flow slides on, and the warning names that node.
  Fixture f;
  auto a = adapter("A");
  auto tcp_only = adapter("TcpOnly", AdapterType::Http, false);
  f.proxies({a, tcp_only});
  auto block = std::make_shared<const rule_ir::RuleList>(
      parse_rules({"DOMAIN,in.block,Nope", "DOMAIN,udp.block,TcpOnly", "MATCH,A"}));
  rule_ir::RuleList main;
  main.push_back(koru_rules::sub_rules_parser::make_name("blk", block));
  main.push_back(std::move(parse_rules({"MATCH,A"})[0]));
  f.tunnel->update_rules(std::move(main),
                         std::map<std::string, rule_ir::SharedRuleList, std::less<>>{{"blk", block}});
  const char* kRejected = "matched target 'Nope' which is not in the registry; rejecting";
  struct Case {
    std::string host;
    bool listener_block, udp;
    AdapterPtr adapter;
    std::string_view rule;
  };
  const std::vector<Case> cases = {
      {"in.block", true, false, f.reject, "Domain"},
      {"in.block", false, false, f.reject, "SubRules"},
      {"udp.block", false, true, a, "Match"},
  };
  for (const auto& c : cases) {
    Metadata m = conn(c.host);
    if (c.udp) m.network = koru_common::NetworkType::Udp;
    if (c.listener_block) m.set_listener_route(std::nullopt, koru_common::CompactText("blk"));
    Capture cap;
    RouteDecision d = c.udp ? f.route(m) : f.tcp(m);
    EXPECT_EQ(d.adapter, c.adapter) << c.host;
    EXPECT_EQ(d.rule, c.rule) << c.host;
    EXPECT_EQ(cap.count(Level::Warn, kRejected), c.adapter == f.reject ? 1u : 0u) << c.host;
    EXPECT_EQ(cap.count(Level::Warn,
                        "rule SUB-RULE matched target 'TcpOnly' which carries no UDP; trying the "
                        "next rule for this UDP flow"),
              c.udp ? 1u : 0u)
        << c.host;
  }
}

}  // namespace
}  // namespace koru_tunnel::tunnel
