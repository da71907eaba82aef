// SUB-RULE lines, condition expressions and the evaluation of SUB-RULE rules.
#include <gtest/gtest.h>

#include "koru_common/metadata.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/sub_rule.hpp"
#include "koru_rules/sub_rule_cond.hpp"
#include "support/rule_test_util.hpp"

namespace koru_rules {
namespace {

using koru_common::Metadata;
using sub_rule_cond::Condition;
using sub_rule_cond::NotSubRule;
using sub_rule_cond::SubRuleLine;
using testing::conn;
using testing::conn_ip;
using testing::ip;

// A line of another kind is a success holding NotSubRule, so a caller can tell "not mine" from
// "mine but malformed". The comma decides: a bare "SUB-RULE" is not a SUB-RULE line, while
// "SUB-RULE," is one with its name missing and fails in the Errors test.
TEST(ParseSubRule, NotSubRuleLines) {
  for (std::string_view line : {"# SUB-RULE,x", "SUB-RULE", "", "DOMAIN,a,b", "SUBRULE,x"}) {
    auto r = sub_rule_cond::parse_sub_rule(line);
    ASSERT_TRUE(r) << line;
    EXPECT_TRUE(std::holds_alternative<NotSubRule>(*r)) << line;
  }
}

// Expected values are in the order block name, condition, fallback target. The condition keeps its
// outer parentheses, and spaces around fields are trimmed. A parenthesised field standing alone is
// a name, as "(myblock)" shows, but "(DOMAIN,a.com)" alone is an error because a name must follow
// it.
TEST(ParseSubRule, Forms) {
  struct Case {
    std::string_view line;
    SubRuleLine expected;
  };
  // In the last case the ")" inside the regex class "[)]" must not count as a closing parenthesis.
  // If it did, the depth would reach 0 just after "b$)", one character before the real end of the
  // condition.
  const Case cases[] = {
      {"sub-rule,block", {"block", std::nullopt, std::nullopt}},
      {"SubRules,block", {"block", std::nullopt, std::nullopt}},
      {"  SUB-RULE , blk  ", {"blk", std::nullopt, std::nullopt}},
      {"SUB-RULE,(myblock)", {"(myblock)", std::nullopt, std::nullopt}},
      {"SUB-RULE,(DOMAIN,a.com),blk,DIRECT", {"blk", "(DOMAIN,a.com)", "DIRECT"}},
      {"SUB-RULE,(DOMAIN,a.com) , blk", {"blk", "(DOMAIN,a.com)", std::nullopt}},
      {"SUB-RULE,((DOMAIN-REGEX,^a[)],b$)),blk", {"blk", "((DOMAIN-REGEX,^a[)],b$))", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = sub_rule_cond::parse_sub_rule(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    const auto* got = std::get_if<SubRuleLine>(&*r);
    // get_if gives null when the line was taken as NotSubRule, so this must stop the test before
    // got is dereferenced.
    ASSERT_NE(got, nullptr) << c.line;
    EXPECT_EQ(*got, c.expected) << c.line;
  }
}

// Messages are compared whole, including the quoted input line. Without a condition a second field
// is already too many; with one, a name and one target may follow. A blank name and an empty
// target are told apart from missing ones.
TEST(ParseSubRule, Errors) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  const Case cases[] = {
      {"SUB-RULE,", "SUB-RULE requires a block name: 'SUB-RULE,'"},
      {"SUB-RULE,a,b",
       "SUB-RULE takes <name> or (<cond>),<name>[,<target>] \u2014 trailing fields are not supported: "
       "'SUB-RULE,a,b'"},
      {"SUB-RULE,(DOMAIN,a.com)",
       "SUB-RULE: expected ',<name>' after the condition in 'SUB-RULE,(DOMAIN,a.com)'"},
      {"SUB-RULE,(DOMAIN,a.com),blk,DIRECT,x",
       "SUB-RULE takes (<cond>),<name>[,<target>] \u2014 too many fields: "
       "'SUB-RULE,(DOMAIN,a.com),blk,DIRECT,x'"},
      {"SUB-RULE,(DOMAIN,a.com),blk,", "SUB-RULE: empty fallback target in 'SUB-RULE,(DOMAIN,a.com),blk,'"},
      {"SUB-RULE,(DOMAIN,a.com), ,X", "SUB-RULE: empty block name in 'SUB-RULE,(DOMAIN,a.com), ,X'"},
      {"SUB-RULE,((DOMAIN,a.com),blk", "SUB-RULE: unbalanced parentheses in 'SUB-RULE,((DOMAIN,a.com),blk'"},
  };
  for (const auto& c : cases) {
    auto r = sub_rule_cond::parse_sub_rule(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.error);
  }
  // The 9 bytes of "SUB-RULE," and 65536 letters make 65545 bytes, over the limit. Unlike the
  // errors above, this message does not quote the line.
  std::string long_line = "SUB-RULE," + std::string(65536, 'a');
  EXPECT_EQ(sub_rule_cond::parse_sub_rule(long_line).error(), "rule line exceeds 65536 bytes");
}

// A compact picture of a condition tree: And[..], Or[..], Not[..], TYPE:payload.
std::string shape(const Condition& c) {
  switch (c.kind) {
    case Condition::Kind::Leaf:
      return c.leaf.type + ":" + c.leaf.payload;
    case Condition::Kind::Not:
      // A Not node holds exactly one child; the parser rejects "(NOT,(…))" with two items, so
      // children[0] is the whole operand.
      return "Not[" + shape(c.children[0]) + "]";
    // And and Or share this branch, which prints children in their stored order, so a test also
    // fixes the order of operands.
    default: {
      std::string s = c.kind == Condition::Kind::And ? "And[" : "Or[";
      for (std::size_t i = 0; i < c.children.size(); ++i) s += (i ? "," : "") + shape(c.children[i]);
      return s + "]";
    }
  }
}

// "&" binds tighter than "|": "(DOMAIN,a) | (DOMAIN,b) & (DOMAIN,c)" becomes Or[a,And[b,c]]. The
// infix and the "(OR,(…))" spellings build the same nodes, an AND of one item keeps its And node,
// and a double negation is not folded. Leaf types come out in upper case with hyphens, whatever
// the input spelling.
TEST(ParseCondition, Trees) {
  struct Case {
    std::string_view text;
    std::string_view shape;
  };
  const Case cases[] = {
      {"(DOMAIN,a)", "DOMAIN:a"},
      {"((DOMAIN,a) | (DOMAIN,b)) & !(NETWORK,udp)", "And[Or[DOMAIN:a,DOMAIN:b],Not[NETWORK:udp]]"},
      {"(DOMAIN,a) | (DOMAIN,b) & (DOMAIN,c)", "Or[DOMAIN:a,And[DOMAIN:b,DOMAIN:c]]"},
      {"(domain-suffix,a.com)", "DOMAIN-SUFFIX:a.com"},
      {"(DomainSuffix,a.com)", "DOMAIN-SUFFIX:a.com"},
      {"(OR,((DOMAIN,a),(DOMAIN,b)))", "Or[DOMAIN:a,DOMAIN:b]"},
      {"(AND,((DOMAIN,a)))", "And[DOMAIN:a]"},
      {"(NOT,((DOMAIN,a)))", "Not[DOMAIN:a]"},
      {"(not,(!(DOMAIN,a)))", "Not[Not[DOMAIN:a]]"},
      {"(DOMAIN-REGEX,^a{1,2}$)", "DOMAIN-REGEX:^a{1"},
      {"!!(DOMAIN,a)", "Not[Not[DOMAIN:a]]"},
      {" \t(IP-CIDR,10.0.0.0/8,no-resolve) ", "IP-CIDR:10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto r = sub_rule_cond::parse_condition(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(shape(*r), c.shape) << c.text;
  }
  // The payload field stops at the next comma, so this regex is cut to "^a{1" there and
  // "no-resolve" drops off the IP-CIDR leaf. rule_text keeps the full text, and code that needs
  // the whole regex must read that.
  auto re = sub_rule_cond::parse_condition("(DOMAIN-REGEX,^a{1,2}$)");
  EXPECT_EQ(re->leaf.rule_text, "DOMAIN-REGEX,^a{1,2}$");
}

// Byte positions count from 0: "(DOMAIN,a)" fills bytes 0 to 9 and a space is byte 10, so the
// stray "x" is at byte 11. For "(AND,(DOMAIN,a))" the position is counted within the list's own
// contents, "DOMAIN,a", hence byte 0. Two operators in a row are reported as a doubled one even
// with a space between them.
TEST(ParseCondition, Errors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"(DOMAIN,a) || (DOMAIN,b)", "SUB-RULE condition: '||' is not an operator"},
      {"(DOMAIN,a) | | (DOMAIN,b)", "SUB-RULE condition: '||' is not an operator"},
      {"(DOMAIN,a) && (DOMAIN,b)", "SUB-RULE condition: '&&' is not an operator"},
      {"(NOT,((DOMAIN,a),(DOMAIN,b)))", "SUB-RULE condition: NOT takes exactly 1 item, got 2"},
      {"(AND,(DOMAIN,a))", "SUB-RULE condition: expected '(' at byte 0, got 'D'"},
      {"(DOMAIN,a) x", "SUB-RULE condition: unexpected trailing text at byte 11 in '(DOMAIN,a) x'"},
      {"()", "SUB-RULE condition: empty group '()'"},
      {"(MATCH,x)", "SUB-RULE condition: 'MATCH' is not allowed as a condition leaf"},
      {"(sub-rule,x)", "SUB-RULE condition: 'SUB-RULE' is not allowed as a condition leaf"},
      {"(DOMAIN,)", "SUB-RULE condition: '(DOMAIN,)' has an empty payload"},
      {"(DOMAIN,a) &", "SUB-RULE condition: expected '(' at byte 12, got end of input"},
      {"(DOMAIN)", "SUB-RULE condition: expected '(TYPE,payload)', got '(DOMAIN)'"},
      {"(DOM AIN,a)", "SUB-RULE condition: expected '(TYPE,payload)', got '(DOM AIN,a)'"},
      {"(DOMAIN,a", "SUB-RULE condition: unbalanced parentheses in '(DOMAIN,a'"},
      {"((DOMAIN,a) x)", "SUB-RULE condition: unexpected text inside group '(DOMAIN,a) x'"},
      {"(OR,(DOMAIN,a)", "SUB-RULE condition: unbalanced parentheses in '(OR,(DOMAIN,a)'"},
      {"(OR,DOMAIN)", "SUB-RULE condition: 'OR' expects a '(item,\u2026)' group, got 'DOMAIN'"},
      {"(OR,((DOMAIN,a),))", "SUB-RULE condition: empty item in group '((DOMAIN,a),)'"},
      {"(OR,((DOMAIN,a) x))", "SUB-RULE condition: trailing text in 'OR' item '(DOMAIN,a) x'"},
      {"x", "SUB-RULE condition: expected '(' at byte 0, got 'x'"},
  };
  for (const auto& c : cases) {
    auto r = sub_rule_cond::parse_condition(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// The leaf itself counts as a level: 63 negations plus the leaf make 64 and pass, 64 negations
// make 65 and fail.
TEST(ParseCondition, NestingLimit) {
  const std::string ok = std::string(63, '!') + "(DOMAIN,a)";
  EXPECT_TRUE(sub_rule_cond::parse_condition(ok));
  const std::string deep = std::string(64, '!') + "(DOMAIN,a)";
  EXPECT_EQ(sub_rule_cond::parse_condition(deep).error(), "SUB-RULE condition: nesting exceeds 64 levels");
  std::string groups = "(DOMAIN,a)";
  // Plain parentheses count in the same way: the leaf's own pair and 63 more make 64 levels.
  for (int i = 0; i < 63; ++i) groups = "(" + groups + ")";
  EXPECT_TRUE(sub_rule_cond::parse_condition(groups));
  EXPECT_EQ(sub_rule_cond::parse_condition("(" + groups + ")").error(),
            "SUB-RULE condition: nesting exceeds 64 levels");
}

// Leaves are returned in the reverse of their written order, a, b, udp giving udp, b, a. Negation
// leaves no trace in the list, so it tells which leaves occur and not how they are combined.
TEST(CollectLeafRules, LastWrittenFirst) {
  auto c = sub_rule_cond::parse_condition("((DOMAIN,a) | (DOMAIN,b)) & !(NETWORK,udp)");
  ASSERT_TRUE(c);
  const auto leaves = sub_rule_cond::collect_leaf_rules(*c);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0]->payload, "udp");
  EXPECT_EQ(leaves[1]->payload, "b");
  EXPECT_EQ(leaves[2]->payload, "a");
}

// ---- evaluation ----

SharedBlock block_of(std::initializer_list<std::string_view> lines) {
  auto block = std::make_shared<RuleBlock>();
  for (auto l : lines) {
    auto r = testing::parse(l);
    // ASSERT_TRUE works only in functions returning void, so a bad line is reported here and then
    // left out of the block.
    EXPECT_TRUE(r) << l << ": " << (r ? "" : r.error());
    if (r) block->push_back(std::move(*r));
  }
  return block;
}

std::unique_ptr<SubRule> conditional(std::string_view condition, SharedBlock block,
                                     std::optional<std::string_view> fallback = std::nullopt) {
  // The table lives until the program ends, so no rule built here can outlast it.
  static const RuleProviderTable providers;
  auto tree = sub_rule_cond::parse_condition(condition);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error());
  auto rule = logic::parse_logic_payload(*tree, RuleContext{}, providers);
  EXPECT_TRUE(rule) << (rule ? "" : rule.error());
  // The rule gets the parsed condition for matching and the original text for its payload. The
  // block name is fixed, which is why the payloads below contain "blk".
  return sub_rules_parser::make_rule("blk", std::move(block), std::move(*rule), condition, fallback);
}

// A filter gets a target's name and returns true to have that target passed over; this one keeps
// them all.
bool no_filter(std::string_view) { return false; }

// Turns the three possible results into text: a target, a request for more data, or no match. A
// request for both items would read "needs:ipprocess".
std::string outcome(const SubRuleOutcome& o) {
  if (const auto* t = o.target()) return "target:" + std::string(t->name);
  if (const auto* n = o.needs())
    return fmt::format("needs:{}{}", n->ip ? "ip" : "", n->process ? "process" : "");
  return "nomatch";
}

// The two flags of evaluate allow it to ask for address resolution and for the owning process. The
// condition is tested first: "other.org" fails it, so even the block's final MATCH,B is not
// reached.
TEST(SubRuleEval, ConditionGatesTheBlock) {
  auto r = conditional("(DOMAIN-SUFFIX,example.com)", block_of({"DOMAIN,a.example.com,A", "MATCH,B"}));
  EXPECT_EQ(r->payload(), "(DOMAIN-SUFFIX,example.com),blk");
  EXPECT_EQ(r->adapter(), "blk");
  EXPECT_EQ(outcome(r->evaluate(conn("a.example.com"), true, true, no_filter)), "target:A");
  EXPECT_EQ(outcome(r->evaluate(conn("b.example.com"), true, true, no_filter)), "target:B");
  EXPECT_EQ(outcome(r->evaluate(conn("other.org"), true, true, no_filter)), "nomatch");
  EXPECT_TRUE(r->matches(conn("b.example.com")));
  // match_adapter gives the target found inside the block, while adapter above gives the block's
  // name.
  EXPECT_EQ(r->match_adapter(conn("a.example.com")), std::optional<std::string_view>("A"));
  EXPECT_FALSE(r->matches(conn("other.org")));
}

TEST(SubRuleEval, FallbackPassRuleAndFilter) {
  auto fb = conditional("(DOMAIN,a.com)", block_of({"DOMAIN,b.com,X"}), "FB");
  EXPECT_EQ(fb->payload(), "(DOMAIN,a.com),blk,FB");
  // The condition holds but no rule of the block does, so the fallback decides. Without a fallback
  // the same input is no match and later rules get their turn.
  EXPECT_EQ(outcome(fb->evaluate(conn("a.com"), false, false, no_filter)), "target:FB");
  auto none = conditional("(DOMAIN,a.com)", block_of({"DOMAIN,b.com,X"}));
  EXPECT_EQ(outcome(none->evaluate(conn("a.com"), false, false, no_filter)), "nomatch");

  // PASS-RULE as a target sends the evaluation on to the next rule of the same block, here
  // SKIPPED. With the filter below refusing that name, it goes on to LAST.
  auto pass = conditional("(DOMAIN,a.com)",
                          block_of({"DOMAIN,a.com,PASS-RULE", "DOMAIN,a.com,SKIPPED", "MATCH,LAST"}));
  EXPECT_EQ(outcome(pass->evaluate(conn("a.com"), false, false, no_filter)), "target:SKIPPED");
  auto filter = [](std::string_view t) { return t == "SKIPPED"; };
  EXPECT_EQ(outcome(pass->evaluate(conn("a.com"), false, false, filter)), "target:LAST");
}

TEST(SubRuleEval, AsksForTheAddress) {
  auto blk = block_of({"IP-CIDR,10.0.0.0/8,LAN", "MATCH,OTHER"});
  auto cond = conditional("(DOMAIN-SUFFIX,corp)", blk);
  // IP-CIDR comes before MATCH, so the address is requested before the later rule can decide.
  EXPECT_EQ(outcome(cond->evaluate(conn("x.corp"), true, false, no_filter)), "needs:ip");
  // without permission to resolve the rule is simply evaluated
  EXPECT_EQ(outcome(cond->evaluate(conn("x.corp"), false, false, no_filter)), "target:OTHER");
  Metadata resolved = conn("x.corp");
  resolved.destination_ip = ip("10.1.1.1");
  EXPECT_EQ(outcome(cond->evaluate(resolved, true, false, no_filter)), "target:LAN");

  // The same block used by name behaves differently without an address and without permission to
  // resolve: the result is no match, where the conditional form above goes on to MATCH and gives
  // OTHER.
  auto name = sub_rules_parser::make_name("blk", blk);
  EXPECT_FALSE(name->full_evaluation());
  EXPECT_EQ(outcome(name->evaluate(conn("x.corp"), true, false, no_filter)), "needs:ip");
  EXPECT_EQ(outcome(name->evaluate(conn("x.corp"), false, false, no_filter)), "nomatch");
  EXPECT_FALSE(name->matches(conn("x.corp")));
  EXPECT_TRUE(name->matches(resolved));
  EXPECT_EQ(name->match_adapter(resolved), std::optional<std::string_view>("LAN"));
  EXPECT_TRUE(name->should_resolve_ip());
}

// A condition can be true, false, undecided or waiting for data. Only true opens the block.
TEST(SubRuleEval, FourValuedConditions) {
  auto blk = block_of({"MATCH,IN"});
  EXPECT_EQ(outcome(conditional("(!(DOMAIN,a.com))", blk)->evaluate(conn("a.com"), true, true, no_filter)),
            "nomatch");
  EXPECT_EQ(outcome(conditional("(!(DOMAIN,a.com))", blk)->evaluate(conn("b.com"), true, true, no_filter)),
            "target:IN");
  // an AND child that needs the address stops the evaluation before later children
  auto needs_ip = conditional("(IP-CIDR,10.0.0.0/8) & (PROCESS-NAME,never)", blk);
  EXPECT_EQ(outcome(needs_ip->evaluate(conn("host.example"), true, true, no_filter)), "needs:ip");
  // no host to resolve: undecided, so no match
  EXPECT_EQ(outcome(needs_ip->evaluate(Metadata{}, true, true, no_filter)), "nomatch");
  // undecided under OR does not hide a later true
  auto either = conditional("(IP-CIDR,10.0.0.0/8) | (NETWORK,tcp)", blk);
  EXPECT_EQ(outcome(either->evaluate(Metadata{}, false, false, no_filter)), "target:IN");
  // the owning process is asked for only with a source address and port
  auto proc = conditional("(PROCESS-NAME,curl)", blk);
  // conn sets just the host and the destination port, so the source fields start out unset.
  Metadata m = conn("a.com");
  EXPECT_EQ(outcome(proc->evaluate(m, false, true, no_filter)), "nomatch");
  m.source_ip = ip("127.0.0.1");
  m.source_port = 5555;
  EXPECT_EQ(outcome(proc->evaluate(m, false, true, no_filter)), "needs:process");
  EXPECT_EQ(outcome(proc->evaluate(m, false, false, no_filter)), "nomatch");
  // With the process name filled in, the leaf is decided without a request.
  m.process = "curl";
  EXPECT_EQ(outcome(proc->evaluate(m, false, true, no_filter)), "target:IN");
}

// A conditional SUB-RULE is an ordinary member of another block. For "b.com" its condition fails
// and the outer block continues to MATCH,OUTER. Holding it makes full_evaluation true for the
// outer rule, unlike the plain block in AsksForTheAddress.
TEST(SubRuleEval, NestedSubRulesAndDeadBlocks) {
  auto inner_block = block_of({"DOMAIN,a.com,INNER"});
  auto outer_block = std::make_shared<RuleBlock>();
  outer_block->push_back(conditional("(DOMAIN,a.com)", inner_block));
  outer_block->push_back(testing::parse("MATCH,OUTER").value());
  auto outer = sub_rules_parser::make_name("outer", outer_block);
  EXPECT_TRUE(outer->full_evaluation());
  EXPECT_EQ(outcome(outer->evaluate(conn("a.com"), false, false, no_filter)), "target:INNER");
  EXPECT_EQ(outcome(outer->evaluate(conn("b.com"), false, false, no_filter)), "target:OUTER");

  auto empty = sub_rules_parser::make_name("empty", std::make_shared<RuleBlock>());
  EXPECT_TRUE(empty->never_matches());
  EXPECT_FALSE(empty->matches(conn("a.com")));
  // An empty block is not dead when a fallback exists, because a true condition still yields FB.
  EXPECT_FALSE(conditional("(DOMAIN,a.com)", std::make_shared<RuleBlock>(), "FB")->never_matches());
  EXPECT_TRUE(conditional("(DOMAIN,a.com)", std::make_shared<RuleBlock>())->never_matches());
}

// Needs are gathered from both the condition and the block. In the last case the dead condition
// adds no process lookup, yet the block's IP-CIDR still asks for the address.
TEST(SubRuleEval, OnlyLiveRulesAskForTheAddressOrTheProcess) {
  // GEOSITE without geosite data never matches: an AND holding it is dead.
  struct Case {
    const char* condition;  // nullptr: a SUB-RULE by name
    std::vector<std::string_view> block;
    bool ip;
    bool process;
  };
  const Case cases[] = {
      {nullptr, {"DOMAIN,a.com,X"}, false, false},
      {nullptr, {"DOMAIN,a.com,X", "IP-CIDR,10.0.0.0/8,X"}, true, false},
      {nullptr, {"PROCESS-NAME,curl,X"}, false, true},
      {nullptr,
       {"AND,((GEOSITE,x),(IP-CIDR,10.0.0.0/8)),X", "AND,((GEOSITE,x),(PROCESS-NAME,curl)),X"},
       false,
       false},
      {"(PROCESS-NAME,curl)", {"DOMAIN,a.com,X"}, false, true},
      {"(IP-CIDR,10.0.0.0/8)", {"MATCH,X"}, true, false},
      {"(GEOSITE,x) & (PROCESS-NAME,curl)", {"IP-CIDR,10.0.0.0/8,X"}, true, false},
  };
  for (const Case& c : cases) {
    auto block = std::make_shared<RuleBlock>();
    for (auto line : c.block) block->push_back(testing::parse(line).value());
    auto rule = c.condition ? conditional(c.condition, block) : sub_rules_parser::make_name("blk", block);
    const std::string label = c.condition ? c.condition : "(by name)";
    EXPECT_EQ(rule->should_resolve_ip(), c.ip) << label;
    EXPECT_EQ(rule->should_find_process(), c.process) << label;
  }
}

TEST(ParseLogicPayload, LeafErrorsPassThrough) {
  static const RuleProviderTable providers;
  // parse_condition checks only the form of a leaf, so the unknown type FOO is accepted here. It
  // fails when the leaf rule is built, and that error arrives without the "SUB-RULE condition:"
  // prefix.
  auto tree = sub_rule_cond::parse_condition("(DOMAIN,a) & (FOO,b)");
  ASSERT_TRUE(tree);
  EXPECT_EQ(logic::parse_logic_payload(*tree, RuleContext{}, providers).error(), "unknown rule type: FOO");
  auto ok = sub_rule_cond::parse_condition("(DOMAIN,a) | !(NETWORK,udp)");
  auto rule = logic::parse_logic_payload(*ok, RuleContext{}, providers);
  ASSERT_TRUE(rule);
  // This payload is for display: it joins with "||", which parse_condition rejects, so it cannot
  // be fed back in.
  EXPECT_EQ((*rule)->payload(), "((Domain,a) || (NOT,(!(Network,udp))))");
  // A condition has no target of its own, so it carries a placeholder.
  EXPECT_EQ((*rule)->adapter(), kLogicInnerPlaceholder);
}

}  // namespace
}  // namespace koru_rules
