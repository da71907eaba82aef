// The rule-line grammar: fields, keywords, logic groups, flags, REMATCH-NAME
// detection and target interning.
#include <gtest/gtest.h>

#include "koru_common/metadata.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/rules.hpp"
#include "support/rule_test_util.hpp"

namespace koru_rules {
namespace {

using koru_common::RuleType;
using testing::conn;
using testing::error_of;
using testing::parse;

// The text starts at an opening parenthesis and the result is the index of the one that closes it,
// or nothing if it stays open. In "((DOMAIN,[)]),X" the bracket hides nothing: index 10 closes the
// inner group and index 12 the outer one. In a DOMAIN-REGEX group the same bracket would hide the
// parenthesis.
TEST(FindGroupEnd, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"()", 1},
      {"(a)b", 2},
      {"((a),(b))", 8},
      {"((a)", std::nullopt},
      {"(", std::nullopt},
      // a ')' inside the class of a regex group is hidden
      {"(DOMAIN-REGEX,^a[)]b$)", 21},
      {"((DOMAIN-REGEX,^a[)]b$),(DOMAIN,c))", 34},
      // outside a regex group brackets are ordinary characters
      {"((DOMAIN,[)]),X", 12},
      // escapes count only inside regex groups
      {"(DOMAIN-REGEX,a\\)b)", 18},
      {"(DOMAIN,a\\)b)", 10},
      // variant names and lower case name regex groups too
      {"(DomainRegex,[(])", 16},
      {"( domain-regex , [(])", 20},
      {"(PROCESS-NAME-REGEX,(a|b\\))", 26},
  };
  for (const auto& c : cases) EXPECT_EQ(parser::find_group_end(c.text), c.end) << c.text;
}

// The argument is the text after the opening parenthesis. A regex keyword counts in any case, with
// or without hyphens and with spaces around it, but a comma must follow it; the bare keyword is
// not enough.
TEST(IsTypedGroup, OnlyRegexKinds) {
  EXPECT_TRUE(parser::is_typed_group("DOMAIN-REGEX,x"));
  EXPECT_TRUE(parser::is_typed_group("  process-path-regex ,x"));
  EXPECT_TRUE(parser::is_typed_group("ProcessNameRegex,x"));
  EXPECT_FALSE(parser::is_typed_group("DOMAIN,x"));
  EXPECT_FALSE(parser::is_typed_group("DOMAIN-REGEX x"));
  EXPECT_FALSE(parser::is_typed_group("DOMAIN-REGEX"));
}

TEST(ParseLogicGroup, SplitsAndRefuses) {
  // The blank item between the two commas is skipped, and the outer parentheses of each group are
  // removed, so two operands remain.
  auto g = parser::parse_logic_group(" (a,b), ,(c)");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0], "a,b");
  EXPECT_EQ((*g)[1], "c");
  // Only plain spaces are skipped before a group; a tab is reported as the unexpected character.
  EXPECT_EQ(parser::parse_logic_group("\t(a)").error(), "expected '(' starting a group, got '\t'");
  EXPECT_EQ(parser::parse_logic_group("(a").error(), "unbalanced parentheses in logic payload");
  // An empty payload gives an empty list and not an error here. Refusing it is left to the rule
  // level, which answers "OR,(),X" with "empty payload".
  EXPECT_TRUE(parser::parse_logic_group("")->empty());
}

// Flags are separated by commas, trimmed and compared without case, and unknown words are ignored.
// The src flag also turns on skip_resolve, since the expected result for "src" alone has both set.
TEST(ParseRuleFlags, Table) {
  struct Case {
    std::optional<std::string_view> flags;
    bool skip_resolve, src;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"no-resolve", true, false},          {"No-Resolve", true, false},
      {"src", true, true},          {"src, NO-RESOLVE, foo", true, true}, {"foo", false, false},
  };
  for (const auto& c : cases) {
    const auto f = parser::parse_rule_flags(c.flags);
    EXPECT_EQ(f.skip_resolve, c.skip_resolve) << c.flags.value_or("<none>");
    EXPECT_EQ(f.src, c.src) << c.flags.value_or("<none>");
  }
}

// The keyword counts at the start of the line or of an inner group. The same word in a payload
// position, as in "DOMAIN,rematch-name,T", must not count.
TEST(CheckRematchName, KeywordPositionsOnly) {
  EXPECT_TRUE(parser::check_rematch_name("REMATCH-NAME,a,T"));
  EXPECT_TRUE(parser::check_rematch_name("  rematch-name,a,T"));
  EXPECT_TRUE(parser::check_rematch_name("RematchName,a,T"));
  EXPECT_TRUE(parser::check_rematch_name("AND,((REMATCH-NAME,x),(DOMAIN,y)),T"));
  EXPECT_TRUE(parser::check_rematch_name("OR,((DOMAIN,y),( Rematch-Name ,x)),T"));
  EXPECT_FALSE(parser::check_rematch_name("DOMAIN,rematch-name,T"));
  EXPECT_FALSE(parser::check_rematch_name("AND,((DOMAIN,REMATCH-NAME)),T"));
  EXPECT_FALSE(parser::check_rematch_name(""));
}

// Fixes the exact texts, and with them which check answers first. Errors inside a logic rule get
// the name of the rule around them in front, once per level: a bad NETWORK in an AND inside an OR
// reads "OR rule: AND rule: unknown network: x". The name is in upper case even if the line says
// "and".
TEST(ParseRuleLine, ErrorTable) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  const Case cases[] = {
      {"MATCH", "invalid rule: MATCH"},
      {"DOMAIN,example.com", "rule needs at least 3 parts: DOMAIN,example.com"},
      {"domain,example.com,DIRECT", "unknown rule type: domain"},
      {"SUB-RULE,(DOMAIN,a),block", "unknown rule type: SUB-RULE"},
      {"RULE-SET,none,DIRECT", "unknown rule-provider 'none'"},
      {"GEOSITE,@cn,DIRECT", "GEOSITE rule requires a category name"},
      {"GEOIP,cn,DIRECT,src", "GEOIP rule requires a GeoIP database, but none is configured"},
      {"SRC-GEOIP,cn,DIRECT", "SRC-GEOIP rule requires a GeoIP database, but none is configured"},
      {"IP-ASN,abc,DIRECT,src",
       "IP-ASN rule requires an ASN database (GeoLite2-ASN.mmdb or ASN.mmdb); drop the file at "
       "$XDG_CONFIG_HOME/koru/GeoLite2-ASN.mmdb, $HOME/.config/koru/GeoLite2-ASN.mmdb, or "
       "./koru/GeoLite2-ASN.mmdb"},
      {"SRC-IP-ASN,1,DIRECT",
       "SRC-IP-ASN rule requires an ASN database (GeoLite2-ASN.mmdb or ASN.mmdb); drop the file at "
       "$XDG_CONFIG_HOME/koru/GeoLite2-ASN.mmdb, $HOME/.config/koru/GeoLite2-ASN.mmdb, or "
       "./koru/GeoLite2-ASN.mmdb"},
      {"PROCESS-NAME-WILDCARD,chrome*, ", "PROCESS-NAME-WILDCARD: empty adapter"},
      {"PROCESS-NAME-REGEX,^a, ", "PROCESS-NAME-REGEX: empty adapter"},
      {"DOMAIN-REGEX,abc", "rule needs at least 3 parts: DOMAIN-REGEX,abc"},
      {"REMATCH-NAME,x,", "REMATCH-NAME: missing target in 'REMATCH-NAME,x,'"},
      {"IP-CIDR,10.0.0.0,DIRECT", "invalid CIDR: invalid IP address syntax"},
      {"DOMAIN-REGEX,(a,DIRECT", "invalid regex: missing ): (a"},
      // logic lines
      {"NOT,((DOMAIN,a),(DOMAIN,b)),X", "NOT rule requires exactly 1 inner rule, got 2"},
      {"OR,(),X", "OR rule: empty payload"},
      {"AND,((MATCH,x)),X", "AND rule: MATCH is not allowed as an inner rule"},
      {"AND,((SubRules,x)),X", "AND rule: SUB-RULE is not allowed as an inner rule"},
      {"AND,((DOMAIN)),X", "AND rule: 'DOMAIN' has no payload"},
      {"AND,((DOMAIN, )),X", "AND rule: 'DOMAIN,' has no payload"},
      {"AND,(DOMAIN,a),X", "AND rule: expected '(' starting a group, got 'D'"},
      {"AND,((DOMAIN,[)]),X", "AND rule: expected '(' starting a group, got ']'"},
      {"and,DOMAIN,X", "AND rule: expected '(' after rule type, got: DOMAIN,X"},
      {"AND,((DOMAIN,a),X", "AND rule: unbalanced parentheses"},
      {"AND,((DOMAIN,a)) X", "AND rule: expected ',ADAPTER' after payload"},
      {"AND,((DOMAIN,a)), ", "AND rule: missing adapter"},
      {"AND,((DOMAIN,a),(FOO,b)),X", "AND rule: unknown rule type: FOO"},
      {"OR,((AND,((DOMAIN,a),(NETWORK,x)))),X", "OR rule: AND rule: unknown network: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.error) << c.line;
}

// Spelling rules differ by keyword: "and" and "rematch-name" work in lower case, while plain
// "domain" is an unknown type. A src flag changes the reported type, so IP-CIDR with src becomes
// SrcIPCIDR, and IP-CIDR6 is reported as IPCIDR.
TEST(ParseRuleLine, KeywordSpellings) {
  struct Case {
    std::string_view line;
    RuleType type;
  };
  const Case cases[] = {
      {"MATCH,DIRECT", RuleType::Match},
      {"MATCH,DIRECT,ignored,more", RuleType::Match},
      {"DomainSuffix,example.com,DIRECT", RuleType::DomainSuffix},
      {"rematch-name,a,b", RuleType::RematchName},
      {"IP-CIDR6,::1/128,DIRECT", RuleType::IPCIDR},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", RuleType::SrcIPCIDR},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT", RuleType::SrcIPCIDR},
      {"IP-SUFFIX,0.0.0.5/8,DIRECT,src", RuleType::SrcIPSuffix},
      {"SRC-PORT,80,DIRECT", RuleType::SrcPort},
      {"DST-PORT,80,DIRECT", RuleType::DstPort},
      {"Or,((DOMAIN,a)),X", RuleType::OR},
      {"  DOMAIN  ,  a.com  ,  PROXY  ", RuleType::Domain},
  };
  for (const auto& c : cases) {
    auto r = parse(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    EXPECT_EQ((*r)->rule_type(), c.type) << c.line;
  }
  // MATCH has no payload, so its second field is the target and the payload is empty. Fields after
  // the target are ignored.
  auto m = parse("MATCH,DIRECT");
  EXPECT_EQ((*m)->adapter(), "DIRECT");
  EXPECT_EQ((*m)->payload(), "");
  auto d = parse("  DOMAIN  ,  a.com  ,  PROXY  ");
  EXPECT_EQ((*d)->payload(), "a.com");
  EXPECT_EQ((*d)->adapter(), "PROXY");
}

TEST(ParseRuleLine, LineLimit) {
  std::string line = "DOMAIN,";
  const std::string tail = ",DIRECT";
  // The fill makes the line hit the limit exactly: 7 bytes before it, 65522 letters and 7 bytes
  // after it are 65536.
  line += std::string(parser::kMaxRuleLine - line.size() - tail.size(), 'a');
  line += tail;
  ASSERT_EQ(line.size(), 65536u);
  EXPECT_TRUE(parse(line));
  // Position 7 is the start of the payload, so the line grows to 65537 bytes while its three
  // fields stay valid and only the length can be at fault.
  line.insert(7, "a");
  EXPECT_EQ(error_of(line), "rule line exceeds 65536 bytes");
}

TEST(ParseRuleLine, LogicPayloadAndTargets) {
  auto r = parse("and,((DOMAIN,a.com),(NETWORK,udp)),PROXY");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->rule_type(), RuleType::AND);
  // The payload is rebuilt from the parsed operands, not copied from the line, so it shows variant
  // names such as Domain and the operator between them.
  EXPECT_EQ((*r)->payload(), "((Domain,a.com) && (Network,udp))");
  EXPECT_EQ((*r)->adapter(), "PROXY");
  const auto* logic = dynamic_cast<const LogicRule*>((*r)->as_any());
  ASSERT_NE(logic, nullptr);
  // Operands have no target of their own and carry a placeholder, so the target of a match must be
  // taken from the outer rule.
  for (const auto& c : logic->children()) EXPECT_EQ(c->adapter(), kLogicInnerPlaceholder);

  auto t = parse("AND,((DOMAIN,a.com)),X,PROXY");
  ASSERT_TRUE(t);
  // With several fields after the group, the last one is the target.
  EXPECT_EQ((*t)->adapter(), "PROXY");

  auto n = parse("NOT,((DOMAIN,a.com)),X");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->payload(), "(!(Domain,a.com))");

  auto o = parse("OR,((DOMAIN-SUFFIX,B.com),(IP-CIDR,10.0.0.0/8,no-resolve)),X");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ((*o)->payload(), "((DomainSuffix,b.com) || (IPCIDR,10.0.0.0/8))");
  // The no-resolve flag of the IP operand reaches the whole rule, which therefore doesn't ask for
  // the host to be resolved. The rebuilt payload leaves the flag out.
  EXPECT_FALSE((*o)->should_resolve_ip());

  // regex operands keep their commas, a ')' in a class does not close them
  auto re = parse("OR,((DOMAIN-REGEX,^a{1,3}$),(DOMAIN-REGEX,^a[)]b$)),X");
  ASSERT_TRUE(re) << re.error();
  EXPECT_EQ((*re)->payload(), "((DomainRegex,^a{1,3}$) || (DomainRegex,^a[)]b$))");
  // Proves that the comma in {1,3} stayed in the pattern: three letters match and four don't. The
  // second operand shows the same for the parenthesis in its class.
  EXPECT_TRUE((*re)->matches(conn("aaa")));
  EXPECT_TRUE((*re)->matches(conn("a)b")));
  EXPECT_FALSE((*re)->matches(conn("aaaa")));
}

// The target is added once, at the very end, because inner rules have none. Two levels give
// "AND,((AND,((DOMAIN,a.com)))),X".
std::string nested(std::size_t levels) {
  // levels logic rules around one DOMAIN operand
  std::string s = "DOMAIN,a.com";
  for (std::size_t i = 0; i < levels; ++i) s = "AND,((" + s + "))";
  return s + ",X";
}

TEST(ParseRuleLine, NestingLimit) {
  auto ok = parse(nested(64));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE((*ok)->matches(conn("a.com")));
  const std::string err = error_of(nested(65));
  // Each enclosing AND puts its own prefix in front of the message, so only the end of the long
  // text is compared.
  EXPECT_TRUE(err.ends_with("AND rule: nesting exceeds 64 levels")) << err;
  // the depth passed in counts
  static const RuleProviderTable providers;
  // Starting at depth 64 uses up the whole allowance, so even a single flat OR is refused. A
  // caller that parses nested lines itself must pass its depth on, or the limit would start anew.
  auto deep = parser::parse_rule_line("OR,((DOMAIN,a)),X", RuleContext{}, providers, 64);
  EXPECT_EQ(deep.error(), "OR rule: nesting exceeds 64 levels");
}

// Equal names share one stored string as long as somebody holds it, which is checked by comparing
// addresses and not text.
TEST(InternAdapterName, SharesAndSweeps) {
  auto a = intern_adapter_name("intern-test-target");
  auto b = intern_adapter_name("intern-test-target");
  EXPECT_EQ(a.get(), b.get());
  auto r1 = parse("DOMAIN,a.com,intern-test-shared");
  auto r2 = parse("DOMAIN,b.com,intern-test-shared");
  // Equal data pointers show that both rules view the same stored name. Both rules are still alive
  // here, which keeps that name in the table.
  EXPECT_EQ((*r1)->adapter().data(), (*r2)->adapter().data());
  // names nobody holds are dropped by later sweeps, so the table stays bounded
  for (int i = 0; i < 20000; ++i) intern_adapter_name("transient-" + std::to_string(i));
  // The bound is loose because names are removed by sweeps and not at the moment they are
  // released, so some unheld ones may remain.
  EXPECT_LT(interned_name_count(), 1000u);
  // The handle a is still held, so its entry must survive the sweeps and come back at the same
  // address.
  EXPECT_EQ(intern_adapter_name("intern-test-target").get(), a.get());
}

}  // namespace
}  // namespace koru_rules
