// DNS response rules (closed key set, the action's two written forms, the
// address literal) and the fallback filter.

#include <gtest/gtest.h>

#include "support/section_dump.hpp"

namespace koru_config {
namespace {

using namespace section_testing;

// Checks how DNS response rules and the fallback filter are read from YAML, both the accepted
// forms and the error texts with their line, column and path. The two blocks treat unknown keys in
// opposite ways: a response rule refuses them, while the fallback filter collects them under
// extra. Tables of cases go through run_cases with the wrapped readers below, and the name lookups
// behind rule fields and actions are also called directly, where their messages carry no place or
// path.
const auto kRules = sequence(
    [](std::span<const YamlNode> e, const SourceMap& s) { return deserialize_response_rules(e, s); });
const auto kFallbackFilter = block([](YamlMapAccess& m) { return deserialize_fallback_filter(m); });

TEST(ResponseRuleEntry, Fields) {
  // The action may be a plain name or a mapping with one key whose value is null, and both give
  // the same result: {nodata: ~} reads as nodata. Optional fields set to null count as not
  // written, but an empty types list is kept as []. The match text accepts a plain number and
  // keeps its spelling, so 5 becomes "5".
  const Case cases[] = {
      {"match and action", "response-rules:\n  - {match: 'DOMAIN-SUFFIX,ad.com', action: nodata}\n",
       R"([{"match":"DOMAIN-SUFFIX,ad.com","action":"nodata"}])"},
      {"every field",
       "response-rules:\n  - {match: m, types: [A, AAAA], action: address, address: 10.0.0.1, ttl: 300}\n"
       "  - {match: m, action: address, address: '::1'}\n",
       R"([{"match":"m","types":["A","AAAA"],"action":"address","address":"10.0.0.1","ttl":300},
           {"match":"m","action":"address","address":"::1"}])"},
      {"empty types kept", "response-rules:\n  - {match: m, action: refused, types: []}\n",
       R"([{"match":"m","action":"refused","types":[]}])"},
      {"mapping action form",
       "response-rules:\n  - {match: m, action: {nodata: ~}}\n  - {match: m, action: {fake-ip: }}\n",
       R"([{"match":"m","action":"nodata"},{"match":"m","action":"fake-ip"}])"},
      {"all actions", "response-rules:\n  - {match: m, action: refused}\n  - {match: m, action: forward}\n",
       R"([{"match":"m","action":"refused"},{"match":"m","action":"forward"}])"},
      {"plain number match", "response-rules:\n  - {match: 5, action: nodata}\n",
       R"([{"match":"5","action":"nodata"}])"},
      {"null optional fields",
       "response-rules:\n  - {match: m, action: nodata, types: ~, address: ~, ttl: ~}\n",
       R"([{"match":"m","action":"nodata"}])"},
  };
  run_cases(cases, kRules);
}

TEST(ResponseRuleEntry, Errors) {
  // The wanted text lists the accepted names in a fixed order, so adding or reordering a rule
  // field changes this string and the direct lookup test further down.
  const char* kUnknownField = "expected one of `match`, `types`, `action`, `address`, `ttl`";
  const std::string third_rule_comment =
      std::string("line 4 column 5: response-rules[2]: unknown field `comment`, ") + kUnknownField;
  // Key names are case-sensitive, and the closed key set means Match is reported as unknown before
  // the missing match is noticed. These strings are named variables so that the pointers from
  // c_str() stay valid while the table is used.
  const std::string capital_match =
      std::string("line 2 column 5: response-rules[0]: unknown field `Match`, ") + kUnknownField;
  // Missing fields are reported in a fixed order, match before action, whatever was written.
  // Errors about a value point at that value: in {nodata: true} the place is the word true at
  // column 22, while an empty mapping or one with two pairs is placed at its opening brace. The
  // address must be a bare IP literal, so a prefix, a port, a zone or a leading blank each fail.
  // The ttl limit is that of 32 unsigned bits, and 4294967296 is the first value past it.
  const Case cases[] = {
      {"empty entry", "response-rules:\n  - {}\n",
       "line 2 column 5: response-rules[0]: missing field `match`"},
      {"null entry", "response-rules:\n  -\n", "line 2 column 4: response-rules[0]: missing field `match`"},
      {"no action", "response-rules:\n  - {match: m}\n",
       "line 2 column 5: response-rules[0]: missing field `action`"},
      {"action alone", "response-rules:\n  - {action: nodata}\n",
       "line 2 column 5: response-rules[0]: missing field `match`"},
      {"unknown key in third rule",
       "response-rules:\n  - {match: m, action: nodata}\n  - {match: m, action: nodata}\n"
       "  - {match: m, action: nodata, comment: x}\n",
       third_rule_comment.c_str()},
      {"Match capital", "response-rules:\n  - {Match: m, action: nodata}\n", capital_match.c_str()},
      {"scalar element", "response-rules:\n  - nodata\n",
       "line 2 column 5: response-rules[0]: expected mapping start"},
      {"null match", "response-rules:\n  - {match: ~, action: nodata}\n",
       "line 2 column 13: response-rules[0].match: cannot deserialize null into string"},
      {"upper-case action", "response-rules:\n  - {match: m, action: NODATA}\n",
       "line 2 column 24: response-rules[0].action: unknown variant `NODATA`, expected one of `nodata`, "
       "`refused`, "
       "`address`, `fake-ip`, `forward`"},
      {"action with value", "response-rules:\n  - match: m\n    action: {nodata: true}\n",
       "line 3 column 22: response-rules[0].action: unexpected value for unit enum variant"},
      {"action sequence", "response-rules:\n  - {match: m, action: [nodata]}\n",
       "line 2 column 24: response-rules[0].action: externally tagged enum expected scalar or mapping"},
      {"action empty mapping", "response-rules:\n  - {match: m, action: {}}\n",
       "line 2 column 24: response-rules[0].action: unexpected mapping end"},
      {"action two pairs", "response-rules:\n  - {match: m, action: {nodata: ~, refused: ~}}\n",
       "line 2 column 24: response-rules[0].action: expected end of mapping after enum variant value"},
      {"action null", "response-rules:\n  - {match: m, action: ~}\n",
       "line 2 column 24: response-rules[0].action: cannot deserialize null into string"},
      {"address with prefix", "response-rules:\n  - {match: m, action: address, address: 10.0.0.1/32}\n",
       "line 2 column 42: response-rules[0].address: invalid IP address syntax"},
      {"address with port", "response-rules:\n  - {match: m, action: address, address: '10.0.0.1:53'}\n",
       "line 2 column 42: response-rules[0].address: invalid IP address syntax"},
      {"address with zone", "response-rules:\n  - {match: m, action: address, address: 'fe80::1%eth0'}\n",
       "line 2 column 42: response-rules[0].address: invalid IP address syntax"},
      {"address with blank", "response-rules:\n  - {match: m, action: address, address: ' 10.0.0.1'}\n",
       "line 2 column 42: response-rules[0].address: invalid IP address syntax"},
      {"address sequence", "response-rules:\n  - {match: m, action: address, address: [1]}\n",
       "line 2 column 42: response-rules[0].address: expected string scalar"},
      {"types scalar", "response-rules:\n  - {match: m, action: nodata, types: A}\n",
       "line 2 column 39: response-rules[0].types: expected sequence start"},
      {"ttl over u32", "response-rules:\n  - {match: m, action: nodata, ttl: 4294967296}\n",
       "line 2 column 37: response-rules[0].ttl: invalid u32"},
  };
  run_cases(cases, kRules);
}

TEST(ResponseRuleNames, FromKeyAndName) {
  // Called without a document, the lookup gives the bare message; the place and path seen in the
  // tables are added on the way out of the readers.
  EXPECT_EQ(ResponseRuleField::from_key("ttl")->kind, ResponseRuleField::Ttl);
  EXPECT_EQ(ResponseRuleField::from_key("TTL").error().msg,
            "unknown field `TTL`, expected one of `match`, `types`, `action`, `address`, `ttl`");
  EXPECT_EQ(ResponseRuleAction::from_name("fake-ip")->kind, ResponseRuleAction::FakeIp);
  // The hyphen is part of the name, so the underscore form is an unknown variant and not an alias.
  EXPECT_EQ(
      ResponseRuleAction::from_name("fake_ip").error().msg,
      "unknown variant `fake_ip`, expected one of `nodata`, `refused`, `address`, `fake-ip`, `forward`");
}

TEST(FallbackFilterBlock, Fields) {
  // No key is required, so an empty mapping gives an empty result. The unlisted geosite is kept
  // under extra instead of failing. Booleans are strict, and the number 1 is not taken as true;
  // ipcidr and its like need a list even for a single range.
  const Case cases[] = {
      {"compiler form", "fallback-filter: {geoip: true, geoip-code: CN}\n",
       R"({"geoip":true,"geoip-code":"CN"})"},
      {"lists and extra",
       "fallback-filter: {ipcidr: [240.0.0.0/4], domain: ['+.google.com'], geosite: [gfw]}\n",
       R"({"ipcidr":["240.0.0.0/4"],"domain":["+.google.com"],"extra":{"geosite":["gfw"]}})"},
      {"empty", "fallback-filter: {}\n", "{}"},
      {"geoip not boolean", "fallback-filter: {geoip: 1}\n",
       "line 1 column 26: fallback-filter.geoip: invalid boolean (strict mode expects true/false)"},
      {"ipcidr scalar", "fallback-filter: {ipcidr: 1.0.0.0/8}\n",
       "line 1 column 27: fallback-filter.ipcidr: expected sequence start"},
  };
  run_cases(cases, kFallbackFilter);
}

}  // namespace
}  // namespace koru_config
