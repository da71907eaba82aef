// The rules list and the sub-rules section: skipped lines, RULE-SET and
// SUB-RULE lines against providers and blocks, payloads that can never match,
// strict mode, the REMATCH-NAME error, block references with their order and
// cycles, and the REMATCH-NAME filter of rule-provider payloads.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "providers/rule_provider_payload.hpp"
#include "rules/rule_parser.hpp"
#include "rules/sub_rules_parser.hpp"
#include <koru_rules/rule_set.hpp>
#include <koru_rules/rules.hpp>

#include "support/fake_providers.hpp"

namespace koru_config {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;

// The table holds a single Domain provider named 'ads', so 'RULE-SET,ads,...' resolves and a
// RULE-SET on another name ends in the unknown rule-provider error.
koru_rules::RuleProviderTable providers() {
  koru_rules::RuleProviderTable table;
  table.insert(std::make_shared<test_support::FixedRuleProvider>("ads", koru_rules::RuleSetBehavior::Domain,
                                                                 std::vector<std::string>{"ads.example"},
                                                                 koru_rules::RuleContext{}));
  return table;
}

// Gives the form Type(payload)->adapter that the expected texts are written in. For a SUB-RULE the
// adapter slot holds the block name, hence 'SubRules(blk)->blk'. Flags such as no-resolve are not
// printed, so a case with flags shows that the line parses, not that the flag was stored.
std::string describe(const koru_rules::RuleMatcher& rule) {
  return fmt::format("{}({})->{}", koru_common::variant_name(rule.rule_type()), rule.payload(),
                     rule.adapter());
}

// Joins the descriptions with one space in list order, so a comparison also checks the order of
// the rules. An empty list gives an empty string.
std::string describe(const std::vector<koru_rules::RulePtr>& rules) {
  std::string out;
  for (const auto& r : rules) out += (out.empty() ? "" : " ") + describe(*r);
  return out;
}

// Keeps just the records at Warn level for one target and joins them with newlines in the order
// captured. An empty result therefore does not rule out records at other levels or from other
// targets.
std::string warnings(const Capture& capture, std::string_view target) {
  std::string out;
  for (const auto& r : capture.records()) {
    if (r.level != Level::Warn || r.target != target) continue;
    if (!out.empty()) out += "\n";
    out += r.message;
  }
  return out;
}

// These texts follow 'has ' in a warning and are compared in full, so a change of wording in the
// parser must be repeated here. This one is for an empty DOMAIN or DOMAIN-SUFFIX, which matches
// flows without a host.
constexpr const char* kEmptyHost =
    "an empty payload — `rule_host()` is empty on host-less flows, so the rule silently matches every "
    "IP-literal "
    "destination; use 'IP-CIDR' or 'MATCH' to catch those";
// An empty keyword has its own text because it matches every flow, not just those without a host.
constexpr const char* kEmptyKeyword =
    "an empty DOMAIN-KEYWORD payload — `contains(\"\")` is always true, so the rule silently matches every "
    "flow; "
    "use 'MATCH' to catch all";
constexpr const char* kDead = "a dead domain payload — it can never match a normalized host";

// ---------------------------------------------------------------------------
// The rules list.

struct RulesCase {
  const char* name;
  std::vector<std::string> lines;
  // When false, a line that does not parse is dropped with a warning and a doubtful payload is
  // kept with one. When true, either of them fails the whole list. A malformed REMATCH-NAME fails
  // it even when this is false.
  bool strict;
  // A null pointer skips this comparison and leaves just the warnings to be checked, as the AND
  // case does.
  const char* want;  // rule descriptions, or "error: ..."
  // The full warning text for the rule parser's target; an empty string demands that there be
  // none.
  std::string warnings;
};

TEST(RulesList, Lines) {
  SubRuleBlocks blocks;
  // An empty block is enough here, since a SUB-RULE line needs the name to be defined and does not
  // look at what the block contains.
  blocks.emplace("blk", std::make_shared<const koru_rules::RuleBlock>());
  const auto table = providers();
  const RulesCase cases[] = {
      {"blank and comment lines",
       {"", "   ", "# DOMAIN,x.com,DIRECT", "  #x", "MATCH,DIRECT"},
       false,
       "Match()->DIRECT",
       ""},
      {"ordinary lines keep their order",
       {" DOMAIN-SUFFIX,a.com,P ", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
       false,
       "DomainSuffix(a.com)->P IPCIDR(10.0.0.0/8)->DIRECT",
       ""},
      {"RULE-SET over a provider", {"RULE-SET,ads,REJECT"}, false, "RuleSet(ads)->REJECT", ""},
      {"RULE-SET flags may hold commas",
       {"RULE-SET, ads , REJECT ,no-resolve,src"},
       false,
       "RuleSet(ads)->REJECT",
       ""},
      {"RULE-SET without a target is dropped",
       {"RULE-SET,ads", "MATCH,DIRECT"},
       false,
       "Match()->DIRECT",
       "Failed to parse rule 'RULE-SET,ads': RULE-SET needs <name>,<adapter>"},
      {"RULE-SET without a target, strict",
       {"RULE-SET,ads"},
       true,
       "error: rules: failed to parse 'RULE-SET,ads' (strict mode): RULE-SET needs <name>,<adapter>",
       ""},
      {"unknown rule provider",
       {"RULE-SET,nope,DIRECT"},
       true,
       "error: rules: failed to parse 'RULE-SET,nope,DIRECT' (strict mode): unknown rule-provider 'nope'",
       ""},
      {"SUB-RULE name form", {"SUB-RULE,blk"}, false, "SubRules(blk)->blk", ""},
      {"SUB-RULE of a missing block",
       {"SUB-RULE,gone", "MATCH,DIRECT"},
       false,
       "Match()->DIRECT",
       "Failed to parse rule 'SUB-RULE,gone': sub-rule 'gone' not defined"},
      {"empty DOMAIN-KEYWORD kept with a warning",
       {"DOMAIN-KEYWORD,,DIRECT"},
       false,
       "DomainKeyword()->DIRECT",
       std::string("rules: 'DOMAIN-KEYWORD,,DIRECT' has ") + kEmptyKeyword},
      {"empty DOMAIN-KEYWORD, strict",
       {"DOMAIN-KEYWORD,,DIRECT"},
       true,
       "error: rules: 'DOMAIN-KEYWORD,,DIRECT' has an empty DOMAIN-KEYWORD payload — `contains(\"\")` is "
       "always "
       "true, so the rule silently matches every flow; use 'MATCH' to catch all (strict mode)",
       ""},
      {"two dots in a DOMAIN",
       {"DOMAIN,a..com,DIRECT"},
       false,
       "Domain(a..com)->DIRECT",
       std::string("rules: 'DOMAIN,a..com,DIRECT' has ") + kDead},
      {"DOMAIN-SUFFIX with a leading dot",
       {"DOMAIN-SUFFIX,.a.com,DIRECT"},
       false,
       "DomainSuffix(.a.com)->DIRECT",
       std::string("rules: 'DOMAIN-SUFFIX,.a.com,DIRECT' has ") + kDead},
      {"DOMAIN-REGEX payloads never warn",
       {"DOMAIN-REGEX,^a..b$,DIRECT"},
       false,
       "DomainRegex(^a..b$)->DIRECT",
       ""},
      {"a logic rule's second inner DOMAIN",
       {"AND,((NETWORK,tcp),(DOMAIN,a..com)),DIRECT"},
       false,
       nullptr,
       std::string("rules: 'AND,((NETWORK,tcp),(DOMAIN,a..com)),DIRECT' has ") + kDead},
      {"malformed REMATCH-NAME fails in every mode",
       {"REMATCH-NAME,x"},
       false,
       "error: rules: malformed REMATCH-NAME predicate in 'REMATCH-NAME,x': rule needs at least 3 parts: "
       "REMATCH-NAME,x",
       ""},
      {"lower-case rule-set is the line parser's",
       {"rule-set,ads,DIRECT"},
       false,
       "",
       "Failed to parse rule 'rule-set,ads,DIRECT': unknown rule type: rule-set"},
  };
  // Successes and failures are folded into one string, so a case that should fail but passes shows
  // up as a plain text mismatch.
  for (const auto& c : cases) {
    // A new capture for each case, opened before the check, keeps the warnings of one case out of
    // the next.
    Capture capture;
    auto r = rule_parser::check_rules(c.lines, table, blocks, c.strict);
    const std::string got = r ? describe(*r) : "error: " + r.error().message;
    if (c.want) {
      EXPECT_EQ(std::string(c.want), got) << c.name;
    }
    // Compared after failures too: a strict error must come back as the error alone, without also
    // being logged as a warning.
    EXPECT_EQ(c.warnings, warnings(capture, rule_parser::kTarget)) << c.name;
  }
}

// Calls the payload check directly on a parsed rule, without the list handling around it, so each
// payload shape is judged apart from strict mode and logging.
TEST(RulesList, DeadPayloads) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: no warning
  };
  // A leading, trailing or doubled dot and a space each make a DOMAIN dead, while the bracketed
  // '[::1]' is accepted. An asterisk is dead in DOMAIN-SUFFIX and DOMAIN-KEYWORD but normal in
  // DOMAIN-WILDCARD. The NOT case shows that the check looks into inner rules. Empty payloads get
  // the separate host text, because they match too much rather than nothing.
  const Case cases[] = {
      {"DOMAIN,example.com,D", nullptr}, {"DOMAIN,.example.com,D", kDead},
      {"DOMAIN,example.com.,D", kDead},  {"DOMAIN,exa mple.com,D", kDead},
      {"DOMAIN,[::1],D", nullptr},       {"DOMAIN-SUFFIX,com,D", nullptr},
      {"DOMAIN-SUFFIX,a.c*m,D", kDead},  {"DOMAIN-SUFFIX,a..com,D", kDead},
      {"DOMAIN-KEYWORD,goo,D", nullptr}, {"DOMAIN-KEYWORD,a..b,D", kDead},
      {"DOMAIN-KEYWORD,g*o,D", kDead},   {"DOMAIN-WILDCARD,*.example.com,D", nullptr},
      {"IP-CIDR,1.0.0.0/8,D", nullptr},  {"NOT,((DOMAIN-KEYWORD,a..b)),D", kDead},
      {"DOMAIN,,D", kEmptyHost},         {"DOMAIN-SUFFIX,,D", kEmptyHost},
  };
  const auto table = providers();
  for (const auto& c : cases) {
    // No case uses SUB-RULE, so an empty block map will do. Parsing has to succeed even for the
    // dead payloads: they are well-formed lines, and the doubt about them is raised only by the
    // call that follows.
    auto rule = rule_parser::parse_rule_entry(c.line, table, {});
    ASSERT_TRUE(rule.has_value()) << c.line << ": " << rule.error();
    const auto w = rule_parser::dead_payload_warning(**rule);
    if (c.want) {
      EXPECT_EQ(w, std::optional<std::string>(c.want)) << c.line;
    } else {
      EXPECT_EQ(w, std::nullopt) << c.line;
    }
  }
}

TEST(RulesList, SubRuleConditions) {
  SubRuleBlocks blocks;
  blocks.emplace("blk", std::make_shared<const koru_rules::RuleBlock>());
  const auto table = providers();
  // The conditional form puts the condition in brackets, then the block name, then an optional
  // fallback, here REJECT.
  auto rule = rule_parser::parse_rule_entry("SUB-RULE,(DOMAIN-SUFFIX,a.com),blk,REJECT", table, blocks);
  ASSERT_TRUE(rule.has_value()) << rule.error();
  // The block and the fallback are not part of the general rule interface used by describe, so the
  // test needs the concrete type.
  const auto* sub = dynamic_cast<const koru_rules::SubRule*>((*rule)->as_any());
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->block_name(), "blk");
  // Compares pointers, not contents: the rule must refer to the very block held in the map.
  EXPECT_EQ(sub->block(), blocks["blk"]);
  // The fallback is optional, so it is checked before the double dereference below, which would be
  // undefined on an empty value.
  ASSERT_TRUE(sub->fallback().has_value());
  EXPECT_EQ(**sub->fallback(), "REJECT");

  // The condition is valid here, so the failure comes from the block lookup. The message is the
  // same as for the plain name form.
  auto missing = rule_parser::parse_rule_entry("SUB-RULE,(DOMAIN-SUFFIX,a.com),other", table, blocks);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "sub-rule 'other' not defined");

  // The reverse of the case above: the block exists and the condition is of an unknown type. The
  // text is left open and just has to be non-empty.
  auto bad = rule_parser::parse_rule_entry("SUB-RULE,(BOGUS,x),blk", table, blocks);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message.empty());
}

// ---------------------------------------------------------------------------
// The sub-rules section.

struct BlocksCase {
  const char* name;
  // Block names with their unparsed lines, as the section is handed to the parser.
  SubRules raw;
  bool strict;
  const char* want;  // "name:rules;..." in map order, or "error: ..."
  std::string warnings;
};

// Walks the finished map, so the text follows map order and says nothing about the order in which
// blocks were built. A block without rules prints as its name and a colon, for example 'c:'.
std::string describe(const SubRuleBlocks& blocks) {
  std::string out;
  for (const auto& [name, block] : blocks) {
    out += (out.empty() ? "" : "; ") + name + ":";
    for (const auto& r : *block) out += " " + describe(*r);
  }
  return out;
}

TEST(SubRuleBlocks, Build) {
  const auto table = providers();
  // In the undefined block case, 'a' comes first and holds an odd MATCH line, yet the error is
  // about 'b' and 'zz', which shows that references are checked before lines are parsed. A block
  // with just comments is accepted silently, while one with no lines at all draws a warning.
  // Unlike in the rules list, a line that does not parse is an error here even when strict is
  // false.
  const BlocksCase cases[] = {
      {"plain blocks",
       {{"b", {"DOMAIN,b.com,DIRECT"}}, {"a", {"MATCH,P"}}},
       false,
       "a: Match()->P; b: Domain(b.com)->DIRECT",
       ""},
      {"a block used by another is built first",
       {{"a", {"SUB-RULE,b", "MATCH,DIRECT"}}, {"b", {"DOMAIN,x.com,P"}}},
       false,
       "a: SubRules(b)->b Match()->DIRECT; b: Domain(x.com)->P",
       ""},
      {"self reference", {{"A", {"SUB-RULE,A"}}}, false, "error: sub-rule cycle detected: A -> A", ""},
      {"two-block cycle",
       {{"A", {"SUB-RULE,B"}}, {"B", {"DOMAIN,x.com,D", "SUB-RULE,A"}}},
       false,
       "error: sub-rule cycle detected: A -> B -> A",
       ""},
      {"undefined block before any build",
       {{"a", {"MATCH,,,bad"}}, {"b", {"SUB-RULE,zz"}}},
       false,
       "error: sub-rule block 'b' references undefined block 'zz'",
       ""},
      {"all comments", {{"c", {"# x", "  ", "#y"}}}, false, "c:", ""},
      {"no lines at all",
       {{"e", {}}},
       false,
       "e:",
       "sub-rule block 'e' has no rules; will always fall through"},
      {"a line that does not parse",
       {{"a", {"DOMAIN,a.com"}}},
       false,
       "error: sub-rule 'a': rule needs at least 3 parts: DOMAIN,a.com",
       ""},
      {"dead payload kept",
       {{"k", {"DOMAIN-KEYWORD,,DIRECT"}}},
       false,
       "k: DomainKeyword()->DIRECT",
       std::string("sub-rules 'k': 'DOMAIN-KEYWORD,,DIRECT' has ") + kEmptyKeyword},
      {"dead payload, strict",
       {{"k", {"DOMAIN-KEYWORD,,DIRECT"}}},
       true,
       "error: sub-rules 'k': 'DOMAIN-KEYWORD,,DIRECT' has an empty DOMAIN-KEYWORD payload — "
       "`contains(\"\")` is "
       "always true, so the rule silently matches every flow; use 'MATCH' to catch all (strict mode)",
       ""},
      {"RULE-SET inside a block", {{"r", {"RULE-SET,ads,REJECT"}}}, false, "r: RuleSet(ads)->REJECT", ""},
  };
  for (const auto& c : cases) {
    Capture capture;
    auto r = sub_rules_parser::parse_sub_rules(c.raw, table, c.strict);
    const std::string got = r ? describe(*r) : "error: " + r.error().message;
    // The expected text is turned into a string without a null check, so each case in this table
    // must supply one.
    EXPECT_EQ(std::string(c.want), got) << c.name;
    EXPECT_EQ(c.warnings, warnings(capture, sub_rules_parser::kTarget)) << c.name;
  }
}

// Blocks reaching each other through SUB-RULE lines nest at most
// kMaxBlockDepth deep; one more level is refused before any block is built.
TEST(SubRuleBlocks, ChainDepth) {
  const auto table = providers();
  // Builds b00000 -> b00001 -> ... and ends in a block with a plain MATCH, so a chain of length n
  // has n blocks and n - 1 references. The length must be at least 1, since length - 1 is unsigned
  // and would wrap at 0.
  auto chain = [](std::size_t length) {
    SubRules raw;
    for (std::size_t i = 0; i + 1 < length; ++i) {
      // The conditional form is used so that references behind a condition are shown to count
      // towards the depth as well.
      raw[fmt::format("b{:05}", i)] = {fmt::format("SUB-RULE,(NETWORK,tcp),b{:05}", i + 1)};
    }
    raw[fmt::format("b{:05}", length - 1)] = {"MATCH,DIRECT"};
    return raw;
  };
  EXPECT_TRUE(sub_rules_parser::parse_sub_rules(chain(sub_rules_parser::kMaxBlockDepth), table, false));
  for (std::size_t length : {sub_rules_parser::kMaxBlockDepth + 1, std::size_t{1000}}) {
    auto r = sub_rules_parser::parse_sub_rules(chain(length), table, false);
    ASSERT_FALSE(r) << length;
    // Depth is measured from the end of the chain, and the block named is the first one that has
    // 65 levels counting itself. With length 65 that is b00000; with length 1000 it is b00935,
    // since b00935 to b00999 are 65 blocks. The 64 and 65 are written out, so they must change
    // together with kMaxBlockDepth.
    EXPECT_EQ(
        r.error().message,
        fmt::format("sub-rule block 'b{:05}': SUB-RULE references nest deeper than 64 blocks", length - 65));
  }
}

TEST(SubRuleBlocks, BlocksShareOneBuiltBlock) {
  const auto table = providers();
  SubRules raw{{"inner", {"DOMAIN,x.com,P"}}, {"outer", {"SUB-RULE,inner"}}};
  auto built = sub_rules_parser::parse_sub_rules(raw, table, false);
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& outer = *built->at("outer");
  ASSERT_EQ(outer.size(), 1u);
  const auto* sub = dynamic_cast<const koru_rules::SubRule*>(outer[0]->as_any());
  ASSERT_NE(sub, nullptr);
  // Pointer equality again: the reference inside 'outer' and the entry for 'inner' are one object,
  // so the block is not built twice.
  EXPECT_EQ(sub->block(), built->at("inner"));

  // The rules list resolves its SUB-RULE lines against the same blocks.
  auto rules = rule_parser::check_rules(std::vector<std::string>{"SUB-RULE,outer"}, table, *built, true);
  ASSERT_TRUE(rules.has_value()) << rules.error();
  EXPECT_EQ(describe(*rules), "SubRules(outer)->outer");
}

TEST(SubRuleBlocks, VisitOrder) {
  // The graph maps each block to the blocks it refers to. Here 'c' is reached both from 'a' and
  // through 'b'.
  sub_rules_parser::ReferenceGraph graph{{"a", {"c", "b"}}, {"b", {"c"}}, {"c", {}}};
  std::map<std::string, sub_rules_parser::VisitState, std::less<>> states;
  std::vector<std::string> path, order;
  ASSERT_TRUE(sub_rules_parser::visit_block("a", graph, states, path, order).has_value());
  // A block is added after everything it refers to, which gives c, b, a even though 'a' lists 'c'
  // before 'b'. Although two blocks refer to 'c', it appears once.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(path.empty());

  // A chain far longer than any thread's stack would hold as nested calls.
  constexpr int kLength = 100000;
  sub_rules_parser::ReferenceGraph chain;
  // The last reference, b100000, has no entry of its own in the graph. The walk must treat such a
  // name as a block without references.
  for (int i = 0; i < kLength; ++i) chain["b" + std::to_string(i)] = {"b" + std::to_string(i + 1)};
  std::map<std::string, sub_rules_parser::VisitState, std::less<>> chain_states;
  std::vector<std::string> chain_order;
  ASSERT_TRUE(sub_rules_parser::visit_block("b0", chain, chain_states, path, chain_order).has_value());
  // One more than kLength, because b100000 is counted although it is not a key.
  ASSERT_EQ(chain_order.size(), static_cast<std::size_t>(kLength) + 1);
  EXPECT_EQ(chain_order.front(), "b" + std::to_string(kLength));
  EXPECT_EQ(chain_order.back(), "b0");
  // Gives the last block a reference back to the first, which closes the whole chain into one
  // cycle.
  chain["b" + std::to_string(kLength)] = {"b0"};
  // The states record what the first walk has visited, so they are cleared to make the second walk
  // start afresh. The path is passed on as it is, since a successful walk leaves it empty.
  chain_states.clear();
  chain_order.clear();
  auto cycle = sub_rules_parser::visit_block("b0", chain, chain_states, path, chain_order);
  ASSERT_FALSE(cycle.has_value());
  // The message lists the full cycle of 100000 steps, so just its two ends are compared and a
  // failure prints only the first 80 characters.
  EXPECT_TRUE(cycle.error().message.starts_with("sub-rule cycle detected: b0 -> b1 -> "))
      << cycle.error().message.substr(0, 80);
  EXPECT_TRUE(cycle.error().message.ends_with(" -> b0"));
}

// A payload line has no target, so 'REMATCH-NAME,home' is valid here although a line of that form
// is an error in the rules list. The AND line goes because its inner REMATCH-NAME is empty. The
// junk line stays, spaces included, which shows that the filter neither parses nor trims other
// lines.
TEST(RuleProviderPayload, DropsOnlyMalformedRematchLines) {
  Capture capture;
  auto kept = rule_provider_payload::drop_bad_rematch_entries(
      {"DOMAIN,a.com", "REMATCH-NAME,home", "AND,((REMATCH-NAME,),(DOMAIN,b.com))", " junk line "},
      koru_rules::RuleSetBehavior::Classical);
  EXPECT_EQ(kept, (std::vector<std::string>{"DOMAIN,a.com", "REMATCH-NAME,home", " junk line "}));
  EXPECT_EQ(warnings(capture, rule_provider_payload::kTarget),
            "rule-set payload: dropping malformed REMATCH-NAME entry 'AND,((REMATCH-NAME,),(DOMAIN,b.com))'");
}

}  // namespace
}  // namespace koru_config
