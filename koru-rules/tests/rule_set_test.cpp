// Rule sets from payload lines: domain, ipcidr and classical behaviours.
#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/metadata.hpp"
#include "koru_rules/rule_set.hpp"
#include "support/rule_test_util.hpp"

namespace koru_rules {
namespace {

using koru_common::log::Capture;
using koru_common::log::Level;
using testing::conn;
using testing::conn_ip;

// Lenient build: bad lines are logged and skipped, and the rest make up the set. The strict
// variant is called directly where a test needs it.
RuleSetPtr build(RuleSetBehavior b, std::vector<std::string> lines) {
  return rule_set::build_from_payload(b, lines, RuleContext{});
}

TEST(DomainRuleSet, LenientEntries) {
  Capture cap;
  auto set = build(RuleSetBehavior::Domain, {"  +.example.com  ", "+.", "", "   ", "plain.org", "."});
  EXPECT_EQ(set->behavior(), RuleSetBehavior::Domain);
  // Two of the six lines are stored. "+." and "." are logged, which accounts for the two records
  // below, while blank lines are dropped without a word.
  EXPECT_EQ(set->size(), 2u);
  EXPECT_TRUE(set->matches(conn("a.Example.com.")));
  // "+.example.com" covers the bare name as well as the names below it.
  EXPECT_TRUE(set->matches(conn("example.com")));
  EXPECT_FALSE(set->matches(conn("")));
  EXPECT_TRUE(set->contains_domain("PLAIN.org"));
  EXPECT_FALSE(set->should_resolve_ip());
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].target, "koru_rules::rule_set");
  EXPECT_EQ(recs[0].message,
            "rule-set (domain): skipping invalid entry '+.': '+.' is not a valid domain pattern");
  // The strict build fails on a bad entry instead of skipping it. Its error quotes the trimmed
  // text, '.' for " . ", and lacks the "skipping" wording.
  auto strict = rule_set::build_from_payload_strict(RuleSetBehavior::Domain,
                                                    std::vector<std::string>{"a.com", " . "}, RuleContext{});
  EXPECT_EQ(strict.error(), "'.' is not a valid domain pattern");
}

TEST(IpRuleSet, EntriesAndMatching) {
  Capture cap;
  auto set = build(RuleSetBehavior::IpCidr, {"10.0.0.0/24", "10.0.1.0/24", "10.0.0.1", " 2001:db8::/32 "});
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->should_resolve_ip());
  EXPECT_TRUE(set->matches(conn_ip("10.0.1.200")));
  EXPECT_TRUE(set->matches(conn_ip("::ffff:10.0.0.9")));
  EXPECT_TRUE(set->matches(conn_ip("2001:db8::5")));
  // Metadata with a host but no address cannot match, which is why the set asks for resolution.
  EXPECT_FALSE(set->matches(conn("example.com")));
  EXPECT_FALSE(set->contains_domain("example.com"));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message,
            "rule-set (ipcidr): skipping invalid entry '10.0.0.1': '10.0.0.1': invalid IP address syntax");
  auto strict = rule_set::build_from_payload_strict(RuleSetBehavior::IpCidr, std::vector<std::string>{" x "},
                                                    RuleContext{});
  EXPECT_EQ(strict.error(), "'x': invalid IP address syntax");
  // A payload without lines gives an empty set, not a null pointer.
  EXPECT_TRUE(build(RuleSetBehavior::IpCidr, {})->is_empty());
}

TEST(ClassicalRuleSet, LineTable) {
  struct Case {
    std::string_view line;
    std::string_view error;  // empty: accepted
  };
  // A payload line has the form of a rule without its target. Regex payloads keep their commas, so
  // "^a,b$" is not split into a payload and an option. Errors quote the trimmed line, which turns
  // "DOMAIN, " into 'DOMAIN,'. The refused regex in the last row is reported without that quoted
  // line in front.
  const Case cases[] = {
      {"DOMAIN-SUFFIX,example.com", ""},
      {"IP-CIDR,10.0.0.0/8,no-resolve", ""},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp))", ""},
      {"DOMAIN-REGEX,^a,b$", ""},
      {"DomainRegex,^x{1,2}$", ""},
      {"MATCH", "'MATCH': MATCH is not allowed in a classical rule-set"},
      {"DOMAIN", "'DOMAIN': missing payload"},
      {"DOMAIN, ", "'DOMAIN,': missing payload"},
      {"DOMAIN-REGEX,", "'DOMAIN-REGEX,': missing payload"},
      {"RULE-SET,other", "'RULE-SET,other': unknown rule-provider 'other'"},
      {"FOO,bar", "'FOO,bar': unknown rule type: FOO"},
      {"DOMAIN-REGEX,(a", "invalid regex: missing ): (a"},
  };
  for (const auto& c : cases) {
    auto r = rule_set::parse_classical_line(c.line, RuleContext{});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.line << ": " << (r ? "" : r.error());
      if (r) {
        // With no target in the line, the rule carries a placeholder; logic rules may use a
        // different one from simple rules, so both are allowed.
        EXPECT_TRUE((*r)->adapter() == kRuleSetPlaceholder || (*r)->adapter() == kLogicInnerPlaceholder);
      }
    } else {
      // Stops the test here, because error() may be read only when there is no value.
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto re = rule_set::parse_classical_line("DOMAIN-REGEX,^a,b$", RuleContext{});
  EXPECT_EQ((*re)->payload(), "^a,b$");
  auto cidr = rule_set::parse_classical_line("IP-CIDR,10.0.0.0/8,no-resolve", RuleContext{});
  // Outside regex rules, a third field is an option and not part of the payload.
  EXPECT_FALSE((*cidr)->should_resolve_ip());
}

TEST(ClassicalRuleSet, LenientBuildWarns) {
  Capture cap;
  // Two lines are kept, the blank one is dropped silently, and MATCH is logged. That record first
  // quotes the line with its blanks and then the trimmed text from the line parser.
  auto set = build(RuleSetBehavior::Classical, {"DOMAIN,a.com", "  MATCH  ", "", "IP-CIDR,10.0.0.0/8"});
  EXPECT_EQ(set->size(), 2u);
  // One address rule is enough for the whole set to ask for resolution.
  EXPECT_TRUE(set->should_resolve_ip());
  EXPECT_TRUE(set->matches(conn("a.com")));
  EXPECT_TRUE(set->matches(conn_ip("10.2.3.4")));
  EXPECT_TRUE(set->contains_domain("A.com"));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(
      cap.records()[0].message,
      "rule-set (classical): skipping '  MATCH  ': 'MATCH': MATCH is not allowed in a classical rule-set");
}

// The grouped set must answer exactly like asking every rule in order.
TEST(ClassicalRuleSet, DomainGroupsAnswerLikeThePlainList) {
  std::vector<std::string> lines;
  // Domain rules come in long and short runs, broken up by a keyword, an address block and one
  // oversized name: 1 + 100 + 1 + 70 + 1 + 10 = 183 lines.
  lines.push_back("DOMAIN-KEYWORD,zzz");
  for (int i = 0; i < 100; ++i) lines.push_back(fmt::format("DOMAIN,host{}.example", i));
  lines.push_back("IP-CIDR,10.0.0.0/8");
  for (int i = 0; i < 70; ++i) lines.push_back(fmt::format("DOMAIN-SUFFIX,Zone{}.net", i));
  // At 300 bytes this is longer than a DNS name may be, so it tries names that do not fit a buffer
  // of legal size.
  lines.push_back(std::string("DOMAIN,") + std::string(300, 'q'));
  for (int i = 0; i < 10; ++i) lines.push_back(fmt::format("DOMAIN,small{}.org", i));
  auto set = build(RuleSetBehavior::Classical, lines);
  EXPECT_EQ(set->size(), lines.size());

  std::vector<RulePtr> plain;
  // The reference for the comparison: the same lines parsed one by one and kept in order.
  for (const auto& l : lines) plain.push_back(std::move(*rule_set::parse_classical_line(l, RuleContext{})));
  const std::string long_label(250, 'x');
  // The hosts sit on both sides of each numbered run: host99 exists and host100 does not, and
  // likewise zone69 and zone70, small3 and small10. Mixed case, a trailing dot and names far over
  // the legal length are included.
  const std::vector<std::string> hosts = {"host0.example",
                                          "HOST99.example",
                                          "host100.example",
                                          "a.zone5.net",
                                          "zone69.NET.",
                                          "zone70.net",
                                          "small3.org",
                                          "small10.org",
                                          std::string(300, 'q'),
                                          long_label + "." + long_label + ".zone1.net",
                                          long_label + long_label + "host1.example",
                                          "zzz.com",
                                          ""};
  for (const auto& h : hosts) {
    const auto m = conn(h);
    bool expected = false;
    for (const auto& r : plain) expected = expected || r->matches(m);
    EXPECT_EQ(set->matches(m), expected) << h.substr(0, 40) << " (" << h.size() << " bytes)";
  }
  // The loop compares two answers and would pass if both were wrongly false, so this 511-byte host
  // is pinned to true.
  EXPECT_TRUE(set->matches(conn(long_label + "." + long_label + ".zone1.net")));
  EXPECT_TRUE(set->matches(conn_ip("10.0.0.1")));
}

// Builds the same kind of list with 63 and then 64 rules. Grouping cannot be seen from outside, so
// what is checked is that the answers hold on both sides of that count.
TEST(ClassicalRuleSet, SixtyThreeRulesStayUngrouped) {
  std::vector<std::string> lines;
  for (int i = 0; i < 63; ++i) lines.push_back(fmt::format("DOMAIN,h{}.x", i));
  auto set = build(RuleSetBehavior::Classical, lines);
  EXPECT_TRUE(set->matches(conn("h62.x")));
  lines.push_back("DOMAIN,h63.x");
  auto grouped = build(RuleSetBehavior::Classical, lines);
  // The first and the last rule are asked for, since those are the easiest to lose when rules are
  // gathered into groups.
  EXPECT_TRUE(grouped->matches(conn("h0.x")));
  EXPECT_TRUE(grouped->matches(conn("h63.X")));
  EXPECT_FALSE(grouped->matches(conn("h64.x")));
}

TEST(RuleSetPayloadLine, ChecksLikeTheStrictBuild) {
  EXPECT_TRUE(rule_set::parse_payload_line(RuleSetBehavior::Domain, " +.a.com "));
  // A blank line passes, in keeping with the builds that skip it.
  EXPECT_TRUE(rule_set::parse_payload_line(RuleSetBehavior::Domain, "  "));
  EXPECT_EQ(rule_set::parse_payload_line(RuleSetBehavior::Domain, "+.").error(),
            "'+.' is not a valid domain pattern");
  EXPECT_EQ(rule_set::parse_payload_line(RuleSetBehavior::IpCidr, "1.2.3.4").error(),
            "'1.2.3.4': invalid IP address syntax");
  // For classical lines the error is made of two parts: the quoted line, then the text from the
  // rule's own constructor.
  EXPECT_EQ(
      rule_set::parse_payload_line(RuleSetBehavior::Classical, "REMATCH-NAME,a//b").error(),
      "'REMATCH-NAME,a//b': REMATCH-NAME: empty name in list 'a//b' \u2014 an unset marker never matches");
  const std::uint8_t junk[] = {'n', 'o', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
  // Data that is not a rule set is reported through the returned value, which tests false.
  EXPECT_FALSE(rule_set::read_mrs(junk, std::nullopt, RuleContext{}, false));
}

TEST(ClassicalBuilder, FeedsLineByLine) {
  const RuleContext ctx;
  rule_set::ClassicalBuilder b(ctx);
  // add() returns an error text, so no value means success. A blank line counts as success but
  // adds no rule.
  EXPECT_EQ(b.add("DOMAIN,a.com"), std::nullopt);
  EXPECT_EQ(b.add("   "), std::nullopt);
  EXPECT_EQ(b.add("MATCH"),
            std::optional<std::string>("'MATCH': MATCH is not allowed in a classical rule-set"));
  // The refused line was not counted, and the builder stays usable after it.
  EXPECT_EQ(b.rule_count(), 1u);
  // finish() takes the builder as an rvalue, so it is the last call made on it.
  auto set = std::move(b).finish();
  EXPECT_EQ(set->behavior(), RuleSetBehavior::Classical);
  EXPECT_EQ(set->size(), 1u);
  // There are two spellings of a behaviour: capitals from behavior_name(), and from
  // behavior_text() the lowercase form that also appears in the log messages.
  EXPECT_EQ(behavior_name(RuleSetBehavior::IpCidr), "IPCIDR");
  EXPECT_EQ(behavior_text(RuleSetBehavior::Classical), "classical");
}

}  // namespace
}  // namespace koru_rules
