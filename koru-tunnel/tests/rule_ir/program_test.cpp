// Node construction, the clean-up passes and the scan's domain index.
#include <gtest/gtest.h>

#include <set>

#include <koru_common/log.hpp>

#include <koru_rules/sub_rule.hpp>

#include "koru_tunnel/rule_compiler.hpp"
#include "koru_tunnel/rule_scan.hpp"
#include "support/fakes.hpp"

namespace koru_tunnel::rule_ir {
namespace {

using koru_common::Metadata;
using koru_tunnel::testing::conn;
using koru_tunnel::testing::parse_rules;

// Hooks that ask the per-rule statistics whether a rule is enabled.
class StatsHooks final : public RouteHooks {
 public:
  // The pointer is borrowed, so the statistics must outlive the hooks. It may be null: most tests
  // here pass none and still expect their rules to match, so null has to count as every rule
  // enabled.
  explicit StatsHooks(const RuleStats* stats) : stats_(stats) {}
  Verdict target_verdict(std::string_view) override { return Verdict::Accept; }
  bool is_pass_rule_target(std::string_view) override { return false; }
  // Asked while scanning, not while compiling, so a rule disabled after the program was built is
  // still held back.
  bool is_enabled(std::uint32_t i) override { return RuleStats::is_enabled(stats_, i); }

 private:
  const RuleStats* stats_;
};

// Returns the position in `rules`, not in `p.entries`; the two differ once a clean-up pass has
// dropped a rule. Without statistics no rule counts as disabled.
std::optional<std::uint32_t> first_match(const RuleProgram& p, const RuleList& rules, const Metadata& m,
                                         const RuleStats* stats = nullptr) {
  StatsHooks hooks(stats);
  // The two flags say whether the scan may stop to ask for an IP address and for the process. With
  // both false it goes past rules that lack those values, and whatever is not a match ends as
  // nullopt below.
  const ScanOutcome out = scan_program(p, rules, m, hooks, false, false);
  if (const auto* hit = std::get_if<ScanMatch>(&out)) return hit->rule_index;
  return std::nullopt;
}

// `n` distinct DOMAIN-SUFFIX fillers that match nothing below.
std::vector<std::string> fillers(std::size_t n) {
  // Tests overwrite single slots of this list, so a slot's number is also the rule index they
  // expect back. Asking for 70 puts the list over the 64 entries above which the domain index is
  // built.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("DOMAIN-SUFFIX,filler{}.net,A", i));
  return out;
}

TEST(PortSpec, ParsesMergesAndMatches) {
  // Comma and slash both separate items, and blanks around them are ignored. The overlapping 80-90
  // and 85-100 merge into 80-100, and the result is sorted, so 443 moves from first to last.
  auto spec = parse_port_spec("443, 80-90 / 85-100");
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->form, PortSpec::List);
  ASSERT_EQ(spec->items->size(), 2u);
  EXPECT_EQ((*spec->items)[0].low, 80);
  EXPECT_EQ((*spec->items)[0].high, 100);
  EXPECT_EQ((*spec->items)[1].low, 443);
  // Refused among others: a range running backwards, separators with nothing between them, a port
  // above 65535, and a sign without a number before it.
  for (const char* bad : {"8080-80", "/,/", "", "70000", "+", "-5"})
    EXPECT_FALSE(parse_port_spec(bad)) << bad;
  auto list = parse_port_spec("80/8000-8080");
  ASSERT_TRUE(list);
  // Both kinds of list item are tried: 80 is a single port and 8080 the inclusive upper end of a
  // range, while 81 falls in the gap between them.
  EXPECT_TRUE(port_spec_matches(*list, 80));
  EXPECT_TRUE(port_spec_matches(*list, 8080));
  EXPECT_FALSE(port_spec_matches(*list, 81));
  // A lone item does not become a list: one port and one range each have a form of their own, so
  // check `form` before reading `items`.
  EXPECT_EQ(parse_port_spec("53")->form, PortSpec::Single);
  EXPECT_EQ(parse_port_spec("53-54")->form, PortSpec::Range);
}

TEST(Lowering, KindsAndFolding) {
  struct Case {
    std::string line;
    NodeKind kind;
  };
  // Process regex and wildcard rules have no kind of their own and become Opaque. A logic rule
  // keeps And or Not as its top node, whatever its operands are.
  const std::vector<Case> cases = {
      {"DOMAIN,Example.COM,A", NodeKind::DomainExact},
      {"NETWORK,TCP,A", NodeKind::Network},
      {"DSCP,63,A", NodeKind::DSCP},
      {"DOMAIN-WILDCARD,*.example.com,A", NodeKind::DomainWildcard},
      {"PROCESS-NAME-REGEX,^curl,A", NodeKind::Opaque},
      {"PROCESS-PATH-WILDCARD,/usr/*,A", NodeKind::Opaque},
      {"AND,((DOMAIN,a.com),(DST-PORT,443)),A", NodeKind::And},
      {"NOT,((DOMAIN,a.com)),A", NodeKind::Not},
      {"IP-SUFFIX,0.0.0.1/8,A", NodeKind::IPSuffix},
      {"AND,((SRC-IP-SUFFIX,0.0.0.1/8),(NETWORK,udp)),A", NodeKind::And},
  };
  // Each line is compiled as a list of its own, so no other rule can make a clean-up pass drop it
  // and entry 0 is surely the rule under test.
  for (const auto& c : cases) {
    RuleList rules = parse_rules({c.line});
    RuleProgram p = compile_rules(rules);
    ASSERT_EQ(p.entries.size(), 1u) << c.line;
    EXPECT_EQ(p.entries[0].node.kind, c.kind) << c.line;
  }
  // Folding (MATCH is not allowed inside logic rules, so the nodes are built here).
  const RuleNode dom = *lower_payload(koru_common::RuleType::Domain, "example.com");
  // Builds the logic node unfolded, so that what the checks below see is the work of `fold_node`
  // alone.
  auto logic = [](NodeKind k, NodeList c) {
    RuleNode n;
    n.kind = k;
    n.payload = std::move(c);
    return n;
  };
  const RuleNode all = RuleNode::of(NodeKind::MatchAll);
  // An And loses its always-true operand, and the single one left takes the place of the whole
  // node, hence DomainExact and not an And with one child.
  EXPECT_EQ(fold_node(logic(NodeKind::And, {all, dom})).kind, NodeKind::DomainExact);
  EXPECT_EQ(fold_node(logic(NodeKind::Or, {all, dom})).kind, NodeKind::Always);
  EXPECT_EQ(fold_node(logic(NodeKind::Not, {all})).kind, NodeKind::Never);
  // With every operand always true nothing is left to test, so the And itself becomes Always.
  EXPECT_EQ(fold_node(logic(NodeKind::And, {all, all})).kind, NodeKind::Always);
  // Even with the never-true operand out of the way two operands remain, so the node has to stay
  // an Or.
  EXPECT_EQ(fold_node(logic(NodeKind::Or, {logic(NodeKind::Not, {all}), dom, dom})).kind, NodeKind::Or);

  // The name is read without regard to case and stored as a number, 1 for UDP. A protocol the rule
  // does not know yields no node at all, as does a DSCP value above 63, the largest that fits its
  // six bits.
  auto net = lower_payload(koru_common::RuleType::Network, "UDP");
  ASSERT_TRUE(net);
  EXPECT_EQ(std::get<std::uint8_t>(net->payload), 1);
  EXPECT_FALSE(lower_payload(koru_common::RuleType::Network, "icmp"));
  EXPECT_FALSE(lower_payload(koru_common::RuleType::DSCP, "64"));
  // A pattern without special characters is its own required literal: no host can match it without
  // containing that text.
  auto re = lower_payload(koru_common::RuleType::DomainRegex, "example");
  EXPECT_EQ(std::get<std::shared_ptr<const RegexPayload>>(re->payload)->required_literal, "example");
  re = lower_payload(koru_common::RuleType::DomainRegex, "^ex.*$");
  EXPECT_EQ(std::get<std::shared_ptr<const RegexPayload>>(re->payload)->required_literal, "");
}

TEST(Lowering, WildcardPiecesAndPatterns) {
  struct Case {
    std::string pattern, host;
    bool match;
  };
  // A star stands for at least one character and never for a dot: "ex*le.com" needs something
  // between "ex" and "le", and "*.example.com" takes one label, not two. In "a**.com" the host
  // "abc.com" gives each star one character.
  const std::vector<Case> cases = {
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"ex*le.com", "example.com", true},
      {"ex*le.com", "exle.com", false},
      {"a**.com", "abc.com", true},
      {"a**.com", "a.com", false},
      {"*x*.com", "axb.com", true},
      {"*x*.com", "ax.com", false},
  };
  for (const auto& c : cases) {
    RuleList rules = parse_rules({"DOMAIN-WILDCARD," + c.pattern + ",A"});
    RuleProgram p = compile_rules(rules);
    const Metadata m = conn(c.host);
    // The compiled program and the rule object are two separate matchers for the same pattern.
    // Both are held to the same table, so a change to one that the other does not follow fails
    // here.
    EXPECT_EQ(first_match(p, rules, m).has_value(), c.match) << c.pattern << " " << c.host;
    EXPECT_EQ(rules[0]->matches(m), c.match) << c.pattern << " " << c.host;
  }
}

TEST(CleanUp, DuplicatesShadowedCoveredAndTheCatchAll) {
  struct Case {
    std::vector<std::string> lines;
    std::size_t live;
    CompileCounts counts;
  };
  // The counts are given as duplicates, shadowed, covered. A rule is dropped only for earlier
  // rules with its own target; a different target keeps it. In the /22 case the two /24 blocks
  // leave 10.0.1.x and 10.0.3.x open, so the wider rule stays. Rules behind MATCH,DIRECT go
  // without showing up in these three counts, while those behind MATCH,A stay.
  const std::vector<Case> cases = {
      {{"DOMAIN,example.com,A", "DOMAIN,Example.COM,A"}, 1, {1, 0, 0, 0}},
      {{"DOMAIN,example.com,A", "DOMAIN,example.com,B"}, 2, {}},
      {{"DOMAIN-SUFFIX,example.com,A", "DOMAIN,a.example.com,A"}, 1, {0, 1, 0, 0}},
      {{"DOMAIN-SUFFIX,example.com,A", "DOMAIN,a.example.com,B"}, 2, {}},
      // the duplicate of a rule that was itself shadowed is a duplicate
      {{"DOMAIN-SUFFIX,example.com,A", "DOMAIN,a.example.com,A", "DOMAIN,A.example.com,A"}, 1, {1, 1, 0, 0}},
      {{"DOMAIN-KEYWORD,exam,A", "DOMAIN-SUFFIX,example.net,A", "DOMAIN-KEYWORD,example,A"}, 1, {0, 2, 0, 0}},
      {{"DOMAIN-WILDCARD,*.example.com,A", "DOMAIN,a.example.com,A", "DOMAIN,example.com,A"},
       2,
       {0, 1, 0, 0}},
      {{"IP-CIDR,10.0.0.0/8,A,no-resolve", "IP-CIDR,10.1.0.0/16,A,no-resolve"}, 1, {0, 0, 1, 0}},
      // a resolving rule after only non-resolving ones stays
      {{"IP-CIDR,10.0.0.0/8,A,no-resolve", "IP-CIDR,10.1.0.0/16,A"}, 2, {}},
      {{"IP-CIDR,10.0.0.0/9,A,no-resolve", "IP-CIDR,10.128.0.0/9,A,no-resolve",
        "IP-CIDR,10.1.0.0/16,A,no-resolve"},
       2,
       {0, 0, 1, 0}},
      {{"IP-CIDR,10.0.0.0/24,A,no-resolve", "IP-CIDR,10.0.2.0/24,A,no-resolve",
        "IP-CIDR,10.0.0.0/22,A,no-resolve"},
       3,
       {}},
      // source and destination sides are separate
      {{"IP-CIDR,0.0.0.0/0,A,no-resolve", "SRC-IP-CIDR,10.0.0.0/8,A"}, 2, {}},
      {{"MATCH,DIRECT", "DOMAIN,a.com,A", "DOMAIN,b.com,A"}, 1, {}},
      {{"MATCH,A", "DOMAIN,a.com,A"}, 2, {}},
  };
  for (const auto& c : cases) {
    RuleList rules = parse_rules(c.lines);
    CompileCounts counts;
    RuleProgram p = compile_rules(rules, nullptr, &counts);
    // The second line labels a failure, so each case needs at least two lines.
    EXPECT_EQ(p.entries.size(), c.live) << c.lines[1];
    EXPECT_EQ(counts.duplicates, c.counts.duplicates) << c.lines[1];
    EXPECT_EQ(counts.shadowed, c.counts.shadowed) << c.lines[1];
    EXPECT_EQ(counts.covered, c.counts.covered) << c.lines[1];
    // Scanning returns the first hit, so order is priority: the passes may remove entries but must
    // leave the rest in strictly rising rule order.
    for (std::size_t i = 1; i < p.entries.size(); ++i)
      EXPECT_LT(p.entries[i - 1].rule_index, p.entries[i].rule_index);
  }
}

// With hundreds of keywords for a target (past the ones tried one by one),
// a domain rule is shadowed exactly when an earlier keyword of its target
// occurs in it: keywords that overlap or share their ends, ones given after
// the rule, and ones of another target do not confuse the test.
TEST(CleanUp, ManyKeywordsShadowAsTheyDoOneByOne) {
  std::vector<std::string> lines;
  for (const char* k : {"abcd", "bcde", "cdq", "zz"}) lines.push_back(fmt::format("DOMAIN-KEYWORD,{},A", k));
  // The closing "x" keeps the keywords from containing one another. Without it "kw1" would occur
  // in "kw10" and shadow it, and the total of five below would no longer hold.
  for (int i = 0; i < 300; ++i) lines.push_back(fmt::format("DOMAIN-KEYWORD,kw{}x,A", i));
  lines.push_back("DOMAIN-KEYWORD,other,B");
  // How "bcdq" is found: "bcd" is read as the start of "bcde", "q" does not continue it, and the
  // search falls back to "cd", where "q" completes "cdq". In "abcq" the fallbacks are "bc" and
  // "c", and neither goes on with "q".
  const std::vector<std::pair<std::string, bool>> probes = {
      {"DOMAIN,www.kw7x.com,A", true},        // an early keyword
      {"DOMAIN,kw299x,A", true},              // the last numbered one
      {"DOMAIN-SUFFIX,a.kw29.com,A", false},  // "kw29" lacks its "x"
      {"DOMAIN,abcbcde.net,A", true},         // "bcde" behind a failed "abcd"
      {"DOMAIN,bcdq.org,A", true},            // "cdq" through the fail link of "bcd"
      {"DOMAIN,abcq.org,A", false},           // a fail link must not invent "cdq"
      {"DOMAIN,late.example,A", false},       // "example" comes after it
      {"DOMAIN,other.example,A", false},      // another target's keyword
      {"DOMAIN,zzz.test,A", true},
  };
  for (const auto& [line, shadowed] : probes) lines.push_back(line);
  // This has to be the last line: "late.example" is to stay live because the keyword follows it,
  // and the index arithmetic below counts on exactly one line after the probes.
  lines.push_back("DOMAIN-KEYWORD,example,A");
  RuleList rules = parse_rules(lines);
  CompileCounts counts;
  RuleProgram p = compile_rules(rules, nullptr, &counts);
  std::set<std::uint32_t> live;
  for (const auto& e : p.entries) live.insert(e.rule_index);
  // Here 4 + 300 + 1 keywords come first, so the probes start at index 305: 315 lines, less the
  // last one, less the 9 probes.
  const std::size_t first_probe = lines.size() - 1 - probes.size();
  for (std::size_t i = 0; i < probes.size(); ++i)
    EXPECT_EQ(live.count(std::uint32_t(first_probe + i)) == 0, probes[i].second) << probes[i].first;
  // Five probes are marked true. The total also shows that no keyword was taken for shadowed by
  // another.
  EXPECT_EQ(counts.shadowed, 5u);
}

// Thousands of rules, so that the passes' tables grow many times over: each
// kind of redundancy is found as in a short list, far from its original.
TEST(CleanUp, LongListsPruneAsShortOnes) {
  constexpr int kEach = 2000;
  std::vector<std::string> lines;
  for (int i = 0; i < kEach; ++i) lines.push_back(fmt::format("DOMAIN-SUFFIX,site{}.com,A", i));
  for (int i = 0; i < kEach; ++i) lines.push_back(fmt::format("DOMAIN,Host{}.Example.net,B", i));
  for (int i = 0; i < kEach; ++i) lines.push_back(fmt::format("DOMAIN,HOST{}.example.NET,B", i));    // duplicates
  for (int i = 0; i < kEach; ++i) lines.push_back(fmt::format("DOMAIN,www.site{}.com,A", i));        // shadowed
  // The same hosts as the block before, but for target B: the suffix rules that cover them send to
  // A, so none of these may go.
  for (int i = 0; i < kEach; ++i) lines.push_back(fmt::format("DOMAIN,www.site{}.com,B", i));        // live
  for (int i = 0; i < kEach; ++i) lines.push_back(fmt::format("DOMAIN-SUFFIX,Site{}.com,A", i));     // duplicates
  RuleList rules = parse_rules(lines);
  CompileCounts counts;
  RuleProgram p = compile_rules(rules, nullptr, &counts);
  // Of 12000 rules 6000 stay: the suffixes, the first spelling of the hosts for B, and the www
  // hosts for B.
  EXPECT_EQ(p.entries.size(), std::size_t(3 * kEach));
  EXPECT_EQ(counts.duplicates, std::size_t(2 * kEach));
  EXPECT_EQ(counts.shadowed, std::size_t(kEach));
  for (const auto& e : p.entries) {
    // Blocks are equally long, so the division gives the block a survivor came from: index 8123 /
    // 2000 is block 4, the live www hosts.
    const std::size_t block = e.rule_index / kEach;
    EXPECT_TRUE(block == 0 || block == 1 || block == 4) << e.rule_index;
  }
}

TEST(CleanUp, DisabledRulesKeepTheirPlace) {
  RuleList rules = parse_rules({"DOMAIN,a.com,A", "DOMAIN,b.com,A", "DOMAIN,c.com,A"});
  RuleStats stats(rules.size());
  // Must come before compiling: a rule already disabled then gets no entry, yet the rules after it
  // keep their numbers, so the entries point at 0 and 2.
  stats.set_disabled(1, true);
  RuleProgram p = compile_rules(rules, &stats);
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[1].rule_index, 2u);
}

TEST(DomainIndex, BuiltAbove64EntriesOnly) {
  // The two sides of the threshold: 64 entries are still scanned one by one, and with 65 every
  // domain entry is turned over to the index.
  for (std::size_t n : {64u, 65u}) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) lines.push_back(fmt::format("DOMAIN,host{}.example.com,A", i));
    RuleList rules = parse_rules(lines);
    RuleProgram p = compile_rules(rules);
    std::size_t indexed = 0;
    for (const auto& e : p.entries) indexed += e.node.kind == NodeKind::DomainIndexed;
    EXPECT_EQ(p.has_domain_index, n == 65);
    EXPECT_EQ(indexed, n == 65 ? 65u : 0u);
  }
}

TEST(DomainIndex, EarlierRulesBeforeTheCandidateStillWin) {
  std::vector<std::string> lines = fillers(70);
  // The host matches both this keyword and the suffix at 10. The index can only propose the
  // suffix, so the scan must still try the entries before that candidate, or rule 10 would win
  // wrongly.
  lines[3] = "DOMAIN-KEYWORD,exam,K";
  lines[10] = "DOMAIN-SUFFIX,example.com,S";
  RuleList rules = parse_rules(lines);
  RuleProgram p = compile_rules(rules);
  ASSERT_TRUE(p.has_domain_index);
  EXPECT_EQ(first_match(p, rules, conn("a.example.com")), 3u);
}

TEST(DomainIndex, LookupLowerCasesTheHost) {
  // Hosts restored from a fake-IP or reverse lookup can carry capitals.
  std::vector<std::string> lines = fillers(70);
  lines[40] = "DOMAIN-SUFFIX,example.com,S";
  lines[41] = "DOMAIN,exact.test,S";
  RuleList rules = parse_rules(lines);
  RuleProgram p = compile_rules(rules);
  ASSERT_TRUE(p.has_domain_index);
  EXPECT_EQ(first_match(p, rules, conn("WWW.Example.COM")), 40u);
  // The trailing dot of a fully qualified name is ignored as well as the capitals.
  EXPECT_EQ(first_match(p, rules, conn("Exact.Test.")), 41u);
}

TEST(DomainNodes, TestTheSniffedHostFirst) {
  for (std::size_t n : {4u, 70u}) {  // the linear and the indexed path
    std::vector<std::string> lines = fillers(n);
    lines[1] = "DOMAIN-SUFFIX,sniffed.com,S";
    lines[2] = "DOMAIN-KEYWORD,given,G";
    RuleList rules = parse_rules(lines);
    RuleProgram p = compile_rules(rules);
    Metadata m = conn("given.org");
    m.sniff_host = "Real.Sniffed.com";
    // Only the sniffed name can lead to rule 1, as "given.org" does not end in "sniffed.com". Once
    // it is cleared, the given host is tested and the keyword at 2 matches.
    EXPECT_EQ(first_match(p, rules, m), 1u) << n;
    m.sniff_host = {};
    EXPECT_EQ(first_match(p, rules, m), 2u) << n;
  }
}

TEST(DomainIndex, CandidatePassesTheEnabledTest) {
  std::vector<std::string> lines = fillers(70);
  lines[20] = "DOMAIN-SUFFIX,example.com,S";
  lines[50] = "DOMAIN-KEYWORD,example,K";
  RuleList rules = parse_rules(lines);
  RuleStats stats(rules.size());
  RuleProgram p = compile_rules(rules, &stats);
  ASSERT_TRUE(p.has_domain_index);
  EXPECT_EQ(first_match(p, rules, conn("a.example.com"), &stats), 20u);
  // disabled after the program was built: the candidate is skipped
  koru_common::log::Capture cap;
  // The program is not rebuilt, so the index still proposes rule 20. The scan has to ask the hooks
  // about it and then go on to the keyword at 50, not end without a match.
  stats.set_disabled(20, true);
  EXPECT_EQ(first_match(p, rules, conn("a.example.com"), &stats), 50u);
  // The log counts rules from one, so index 20 appears as #21.
  EXPECT_TRUE(cap.contains(koru_common::log::Level::Debug, "S match disabled rule #21"));
}

TEST(Scan, NeedsStopAtTheFirstRuleThatNeedsAnUnavailableValue) {
  RuleList rules = parse_rules({"DOMAIN,a.com,A", "IP-CIDR,10.0.0.0/8,B", "PROCESS-NAME,curl,C", "MATCH,D"});
  RuleProgram p = compile_rules(rules);
  // The IP rule lacks no-resolve, so it can call for a lookup of the host's address.
  EXPECT_TRUE(p.needs_ip_resolution);
  EXPECT_TRUE(p.needs_process_lookup);
  AcceptAllHooks hooks;
  Metadata m = conn("b.com");
  m.source_ip = asio::ip::make_address("127.0.0.1");
  m.source_port = 1234;
  // The host has no address yet, so rule 1 cannot be decided and the scan stops there. With the IP
  // flag off, the next scan passes that rule and stops at the process rule instead.
  auto out = scan_program(p, rules, m, hooks, true, true);
  ASSERT_TRUE(std::holds_alternative<ScanNeeds>(out));
  EXPECT_EQ(std::get<ScanNeeds>(out).rule_index, 1u);
  EXPECT_TRUE(std::get<ScanNeeds>(out).ip);
  out = scan_program(p, rules, m, hooks, false, true);
  ASSERT_TRUE(std::holds_alternative<ScanNeeds>(out));
  EXPECT_EQ(std::get<ScanNeeds>(out).rule_index, 2u);
  EXPECT_TRUE(std::get<ScanNeeds>(out).process);
  // no source port: the process is never asked for
  m.source_port = 0;
  out = scan_program(p, rules, m, hooks, false, true);
  ASSERT_TRUE(std::holds_alternative<ScanMatch>(out));
  EXPECT_EQ(std::get<ScanMatch>(out).rule_index, 3u);
}

// Hooks that pass over one target, as a PASS-RULE target is.
class PassOver final : public RouteHooks {
 public:
  Verdict target_verdict(std::string_view) override { return Verdict::Accept; }
  bool is_pass_rule_target(std::string_view t) override { return t == "skipme"; }
  bool is_enabled(std::uint32_t) override { return true; }
};

TEST(Scan, SubRulesGoThroughTheirRuleObjects) {
  // Both rules of the block match "a.com", so the target that comes back tells whether the first
  // one was passed over.
  auto block =
      std::make_shared<const RuleList>(parse_rules({"DOMAIN,a.com,skipme", "DOMAIN-SUFFIX,a.com,Inner"}));
  RuleList rules;
  // the name form (marker 1: its match_adapter names the target)
  rules.push_back(koru_rules::sub_rules_parser::make_name("blk", block));
  // the condition form with a fallback (marker 2: evaluated with the hooks' filter)
  rules.push_back(koru_rules::sub_rules_parser::make_rule(
      "blk", block, std::move(parse_rules({"NETWORK,udp,X"})[0]), "NETWORK,udp", "Fallback"));
  RuleList udp_first;
  // Leaves a moved-from slot at the end of `rules`. The first round of the loop removes it before
  // compiling, so that round must run first.
  udp_first.push_back(std::move(rules[1]));
  for (const auto& [list, marker] : {std::pair<RuleList*, int>{&rules, 1}, {&udp_first, 2}}) {
    if (marker == 1) rules.pop_back();
    RuleProgram p = compile_rules(*list);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].node.kind, NodeKind::Opaque);
    EXPECT_EQ(p.entries[0].sub_rule_marker, marker);
    PassOver hooks;
    Metadata m = conn("a.com");
    // The condition form enters its block only for UDP; the name form has no condition and is not
    // affected.
    m.network = koru_common::NetworkType::Udp;
    const ScanOutcome out = scan_program(p, *list, m, hooks, false, false);
    ASSERT_TRUE(std::holds_alternative<ScanMatch>(out)) << marker;
    // marker 1 takes the block's first match as is; marker 2 passes the
    // filtered target over and goes on in the block
    EXPECT_EQ(std::get<ScanMatch>(out).target, marker == 1 ? "skipme" : "Inner");
    // The match is reported as a sub-rule, not with the type of the inner rule that hit.
    EXPECT_EQ(std::get<ScanMatch>(out).rule_type, koru_common::RuleType::SubRules);
  }
}

TEST(RuleStatsCarryOver, KeepsRecordsOfUnchangedRules) {
  RuleList old_rules = parse_rules({"DOMAIN,a.com,A", "DOMAIN,b.com,A", "DOMAIN,a.com,A"});
  RuleStats old_stats(3);
  // Three different counts, so that records swapped between the two identical rules at 0 and 2
  // would show.
  old_stats[0].hits = 5;
  old_stats[1].hits = 7;
  old_stats[2].hits = 9;
  old_stats.set_disabled(1, true);
  // unchanged list: one to one
  RuleList same = parse_rules({"DOMAIN,a.com,A", "DOMAIN,b.com,A", "DOMAIN,a.com,A"});
  auto s = RuleStats::carry_over(&old_rules, same, &old_stats);
  EXPECT_EQ((*s)[1].hits.load(), 7u);
  EXPECT_EQ(s->disabled_count(), 1u);
  // moved and changed rules: identical rules pair in order, a changed one starts at zero
  RuleList moved = parse_rules({"DOMAIN,b.com,A", "DOMAIN,a.com,A", "DOMAIN,c.com,A", "DOMAIN,a.com,A"});
  // Old record 1 follows "b.com" to 0, disabled flag included. The two "a.com" records go to 1 and
  // 3 in their old order, and "c.com" has no earlier record to take.
  s = RuleStats::carry_over(&old_rules, moved, &old_stats);
  EXPECT_EQ((*s)[0].hits.load(), 7u);
  EXPECT_TRUE((*s)[0].disabled.load());
  EXPECT_EQ((*s)[1].hits.load(), 5u);
  EXPECT_EQ((*s)[2].hits.load(), 0u);
  EXPECT_EQ((*s)[3].hits.load(), 9u);
}

TEST(MatchStatsFlush, SkipsIndexesPastTheEndAndClampsTheClock) {
  MatchStats ms;
  RuleStats stats(2);
  // Index 2 lies just past a table of two records, as when the rule list has shrunk since the hit.
  // It is skipped, and index 0 is still counted.
  PendingHits pending{{0, 2}, HitPair{"Final", "DIRECT"}};
  ms.flush_pending(pending, &stats);
  EXPECT_EQ(stats[0].hits.load(), 1u);
  // Flushing empties the pending hits, so flushing the same object again cannot count them twice.
  EXPECT_TRUE(pending.indexes.empty());
  EXPECT_FALSE(pending.pair);
  EXPECT_EQ(ms.count("Final", "DIRECT"), 1u);
  using namespace std::chrono;
  // The time is kept in 32 bits: 4294967296 is one more than fits and stops at the maximum instead
  // of wrapping to 0, and a time before the epoch becomes 0.
  EXPECT_EQ(MatchStats::last_hit_seconds(system_clock::time_point(seconds(4294967296ll))), 4294967295u);
  EXPECT_EQ(MatchStats::last_hit_seconds(system_clock::time_point(seconds(-5))), 0u);
}

}  // namespace
}  // namespace koru_tunnel::rule_ir
