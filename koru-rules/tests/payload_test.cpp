// Payload helpers, DNS policy keys, domain matchers, the nameserver policy
// table and GEOSITE rules over loaded geosite data.
#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/metadata.hpp"
#include "koru_rules/domain_matcher.hpp"
#include "koru_rules/geosite.hpp"
#include "koru_rules/nameserver_policy.hpp"
#include "koru_rules/payload.hpp"
#include "koru_rules/policy_key.hpp"
#include "koru_rules/rule_set.hpp"
#include "koru_rules/rules.hpp"
#include "support/rule_test_util.hpp"

namespace koru_rules {
namespace {

using koru_common::log::Capture;
using testing::conn;

TEST(PayloadHelpers, IpSuffix) {
  auto v4 = parse_ip_suffix("0.0.0.5/8");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->mask4, 255u);
  EXPECT_EQ(v4->value4, 5u);
  auto v6 = parse_ip_suffix("::1/16");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->mask6, 0xFFFFu);
  EXPECT_EQ(v6->value6, 1u);
  auto big = parse_ip_suffix("ffff::ffff/80");
  ASSERT_TRUE(big);
  // An 80-bit mask does not fit in 64 bits, so the expected value is built as a 128-bit integer: 1
  // shifted left by 80, minus 1, sets bits 0 to 79.
  EXPECT_EQ(big->mask6, (static_cast<unsigned __int128>(1) << 80) - 1);
  EXPECT_EQ(parse_ip_suffix("1.2.3.4/32")->mask4, 0xFFFFFFFFu);
  // A full mask cannot be written with the shift used above, because shifting a 128-bit value by
  // 128 is undefined. The complement of zero gives the same all-ones value.
  EXPECT_EQ(parse_ip_suffix("::/128")->mask6, ~static_cast<unsigned __int128>(0));
  // Both lengths are past the limit of their family: 033 is 33 in decimal against 32 for IPv4, and
  // 129 stands against 128 for IPv6.
  EXPECT_FALSE(parse_ip_suffix("1.2.3.4/033"));
  EXPECT_FALSE(parse_ip_suffix("::1/129"));
}

// Outer blanks and a leading '+' are accepted, and 4294967295 is the top of the unsigned 32-bit
// range. The messages are compared in full because the rule parser hands the same texts on, as the
// refusal table in rule_kinds_test.cpp expects.
TEST(PayloadHelpers, AsnNumbers) {
  EXPECT_EQ(parser::parse_asn_number(" +13335 "), 13335u);
  EXPECT_EQ(parser::parse_asn_number("4294967295"), 4294967295u);
  EXPECT_EQ(parser::parse_asn_number("").error(),
            "invalid IP-ASN value '': cannot parse integer from empty string");
  EXPECT_EQ(parser::parse_asn_number("-1").error(),
            "invalid IP-ASN value '-1': invalid digit found in string");
  // Trimming touches the ends alone; a blank between digits is an invalid digit.
  EXPECT_EQ(parser::parse_asn_number("1 2").error(),
            "invalid IP-ASN value '1 2': invalid digit found in string");
}

// The text is cut at '@': the first piece is the code, the others are attributes. Pieces are
// trimmed, the empty piece between the two adjacent '@' is dropped, and attributes are lowercased,
// so " Ads " becomes "ads".
TEST(PayloadHelpers, GeositeSelector) {
  const auto sel = parse_geosite_selector(" video @ CN @@ Ads ");
  EXPECT_EQ(sel.code, "video");
  EXPECT_EQ(sel.attributes, (std::vector<std::string>{"cn", "ads"}));
  // A selector that starts with '@' still parses and leaves the code empty, so a caller that needs
  // a code has to test for it.
  EXPECT_TRUE(parse_geosite_selector("@cn").code.empty());
}

TEST(PayloadHelpers, DomainPatternClasses) {
  struct Case {
    std::string_view pattern;
    DomainPatternClass cls;
  };
  using C = DomainPatternClass;
  // Valid here means that the pattern can be stored, not that it is a proper DNS name: an inner
  // blank passes. Empty labels count at the front or in the middle, as in "..a" and "a..b", but
  // not at the end, as "a.b.." shows. A pattern with nothing left beside its dots or "+." is
  // Invalid.
  const Case cases[] = {
      {"+.example.com", C::Valid},
      {"*.example.com.", C::Valid},
      {"example.com.", C::Valid},
      {"  example.com  ", C::Valid},
      {"*", C::Valid},
      {"a.*.b", C::Valid},
      {"exa mple.com", C::Valid},
      {"bücher.de", C::Valid},
      {"a.b..", C::Valid},
      {".", C::Invalid},
      {"+.", C::Invalid},
      {"", C::Invalid},
      {"   ", C::Invalid},
      {"a..b", C::EmptyLabel},
      {"+..example", C::EmptyLabel},
      {"..a", C::EmptyLabel},
  };
  // The quotes in the failure text keep blank patterns visible.
  for (const auto& c : cases) EXPECT_EQ(classify_domain_pattern(c.pattern), c.cls) << "'" << c.pattern << "'";
}

// The result is true when there is something to complain about, the opposite sense of the parse
// helpers above, so good patterns expect false.
TEST(PayloadHelpers, WildcardPatterns) {
  for (std::string_view good : {"*.example.com", "api-*.example.com", "[::1]", " a_b.c "})
    EXPECT_FALSE(parser::validate_wildcard(good)) << good;
  // This check is stricter than classify_domain_pattern: it refuses an inner blank, a trailing dot
  // and non-ASCII letters, all of which the table above accepts.
  for (std::string_view bad : {"*.", "a..b", ".a", "a.", "a b", "*.é.com", "", "a/b"})
    EXPECT_TRUE(parser::validate_wildcard(bad)) << bad;
}

TEST(PayloadHelpers, LowercaseIfNeeded) {
  EXPECT_EQ(lowercase_if_needed("straße"), "straße");
  // Folding covers letters outside ASCII too. DOMAIN relies on this for its payload, while
  // DOMAIN-SUFFIX keeps such letters as written.
  EXPECT_EQ(lowercase_if_needed("ÄBC"), "äbc");
  EXPECT_EQ(lowercase_if_needed("Chrome.EXE"), "chrome.exe");
  // The literal is split because a hex escape takes in every hex digit that follows, and 'A' is
  // one; "\xffA" would be read as a single escape.
  EXPECT_EQ(lowercase_if_needed("\xff"
                                "A"),
            "\xff"
            "a");  // invalid bytes stay
}

TEST(PolicyKey, PatternCheck) {
  // The capture is set up before the checks so that their log records can be counted.
  Capture cap;
  EXPECT_TRUE(policy_key::check_domain_pattern("hosts", "example.com", false));
  EXPECT_TRUE(cap.records().empty());
  // In lenient mode a pattern that can never match still passes the check, and a log record
  // carries the complaint. The record quotes the pattern with its blanks, as the user wrote it.
  EXPECT_TRUE(policy_key::check_domain_pattern("hosts", " +. ", false));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].target, "koru_config::dns_parser");
  EXPECT_EQ(cap.records()[0].message, "hosts: ' +. ' is not a valid domain pattern; it can never match");
  // With strict mode on, the problem comes back as an error for the caller to handle.
  EXPECT_EQ(policy_key::check_domain_pattern("dns.fake-ip-filter", "a..b", true).error(),
            "dns.fake-ip-filter: 'a..b' contains an empty label (strict mode)");
}

TEST(PolicyKey, Split) {
  struct Case {
    std::string_view key;
    std::vector<std::string> entries;
  };
  // The prefix is read once, at the start of the key, and applied to each item of the comma list.
  // That is why "geosite:cn,rule-set:x" yields "geosite:rule-set:x": one key cannot mix kinds. The
  // prefix comes out in lowercase while the names keep their case, empty items vanish, and a key
  // may yield no entries. Without its colon, "geosite" is an ordinary domain.
  const Case cases[] = {
      {"GeoSite:CN, us", {"geosite:CN", "geosite:us"}},
      {"geosite:", {}},
      {"rule-set: , ,", {}},
      {"a.com,,b.com", {"a.com", "b.com"}},
      {"geosite:cn,rule-set:x", {"geosite:cn", "geosite:rule-set:x"}},
      {"Example.COM", {"Example.COM"}},
      {"geosite", {"geosite"}},
      {"rule-set", {"rule-set"}},
      {"RULE-SET:Ads", {"rule-set:Ads"}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_key::parse_policy_key(c.key), c.entries) << c.key;
}

TEST(PolicyKey, OrderCheck) {
  auto covers = [](std::string_view pattern) {
    // The closure returned below outlives this call, so it shares ownership of the trie; a
    // captured reference to a local trie would dangle.
    auto trie = std::make_shared<koru_trie::DomainTrie<>>();
    trie->insert_lowercased(pattern);
    return [trie](std::string_view name) { return trie->contains(name); };
  };
  using policy_key::EarlierKey;
  // Keys stand in the order written, each with its value and a test for the names it covers. A
  // value is either a single text or a list of texts.
  const std::vector<EarlierKey> earlier = {
      {"a.com", std::string("1.1.1.1"), covers("a.com")},
      {"+.a.com", std::vector<std::string>{"8.8.8.8"}, covers("+.a.com")},
  };
  Capture cap;
  // Keys starting with "*." or "." raise no warning here, although the earlier "+.a.com" holds
  // another value. A "+." key is probed with its base name, which is why the message below speaks
  // of 'a.com'.
  policy_key::check_policy_key_order("*.a.com", std::string("9.9.9.9"), earlier);
  policy_key::check_policy_key_order(".a.com", std::string("9.9.9.9"), earlier);
  EXPECT_TRUE(cap.records().empty());
  policy_key::check_policy_key_order("+.a.com", std::string("1.1.1.1"), earlier);
  ASSERT_EQ(cap.records().size(), 1u);  // only the first covering key with another value
  EXPECT_EQ(
      cap.records()[0].message,
      "nameserver-policy: '+.a.com' is written after '+.a.com', which already matches 'a.com'; the first "
      "matching key wins, so move '+.a.com' above it to override it");
  cap.clear();
  policy_key::check_policy_key_order("+.a.com", std::string("9.9.9.9"), earlier);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_NE(cap.records()[0].message.find("after 'a.com'"), std::string::npos);
  cap.clear();
  // a list equals only a list with the same texts
  policy_key::check_policy_key_order("x.a.com", std::vector<std::string>{"8.8.8.8"}, earlier);
  EXPECT_TRUE(cap.records().empty());
}

// Sample data shared by the rule, matcher and policy tests. An attribute set such as "google@ads"
// is a set of its own, so doubleclick.net is not part of plain "google".
GeoSiteSets sample_geosite() {
  GeoSiteSets sets;
  sets.add_domain("google", "+.google.com");
  sets.add_domain("google", "+.youtube.com");
  sets.add_domain("google@ads", "+.doubleclick.net");
  sets.add_domain("google@cn", "+.google.cn");
  // This name is in both attribute sets and google.cn in just one, which lets a test tell "both
  // attributes" from "either attribute".
  sets.add_domain("google@cn", "+.doubleclick.net");
  sets.add_domain("MixedCase", "+.mixed.org");
  // Sealing comes after the last insertion and before the data is shared as const.
  sets.seal_all();
  return sets;
}

TEST(GeoSiteRules, CodesAttributesAndDeadRules) {
  RuleContext ctx;
  ctx.geosite = std::make_shared<const GeoSiteSets>(sample_geosite());
  static const RuleProviderTable providers;
  auto rule = [&](std::string_view line) {
    // The parse result is used unchecked, so this helper suits lines known to parse. Unknown codes
    // qualify, since they give a dead rule and no error.
    return std::move(*parser::parse_rule_line(line, ctx, providers, 0));
  };

  auto g = rule("GEOSITE,Google,X");
  EXPECT_FALSE(g->never_matches());
  EXPECT_TRUE(g->matches(conn("www.YouTube.com.")));
  EXPECT_FALSE(g->matches(conn("")));
  // as_any() gives access to the concrete rule type behind the general interface, so the cast can
  // reach code().
  const auto* geo = dynamic_cast<const GeoSiteRule*>(g->as_any());
  ASSERT_NE(geo, nullptr);
  EXPECT_EQ(geo->code(), "google");
  // The lookup code is lowercased, while the payload stays as the user wrote it.
  EXPECT_EQ(g->payload(), "Google");
  EXPECT_EQ(rule("GEOSITE,google,X")->size(), ctx.geosite->entry_count("google"));

  auto both = rule("GEOSITE,google@ads@cn,X");
  EXPECT_TRUE(both->matches(conn("ad.doubleclick.net")));
  EXPECT_FALSE(both->matches(conn("www.google.cn")));
  EXPECT_TRUE(rule("GEOSITE,MIXEDcase,X")->matches(conn("a.mixed.org")));
  EXPECT_TRUE(rule("GEOSITE,unknown,X")->never_matches());
  EXPECT_TRUE(rule("GEOSITE,google@nosuch,X")->never_matches());
  EXPECT_EQ(rule("GEOSITE,unknown,X")->size(), kNoSize);

  // without geosite data the rule is built and dead
  auto none = testing::parse("GEOSITE,google,X");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->never_matches());
  EXPECT_FALSE((*none)->matches(conn("google.com")));
}

// Provider with one fixed set. The set must not be null, because behavior() reads through it.
class StubProvider final : public RuleProvider {
 public:
  explicit StubProvider(RuleSetPtr s) : set_(std::move(s)) {}
  std::string_view name() const noexcept override { return "stub"; }
  RuleSetBehavior behavior() const noexcept override { return set_->behavior(); }
  RuleSetPtr matcher() const override { return set_; }

 private:
  RuleSetPtr set_;
};

TEST(DomainMatchers, Kinds) {
  koru_trie::DomainTrie<> trie;
  trie.insert_lowercased("+.example.com");
  trie.seal();
  // The trie is filled and sealed first, then moved into the matcher, and is not used again here.
  auto t = domain_matcher::trie_set(std::move(trie));
  EXPECT_TRUE(t->matches("A.Example.com."));
  EXPECT_FALSE(t->matches("example.org"));

  // With no matchers to ask, the answer is false, as for an empty "or".
  EXPECT_FALSE(domain_matcher::any_of({})->matches("x"));
  int asked = 0;
  struct Counting final : DomainMatcherFn {
    explicit Counting(int& n) : n_(n) {}
    // The comma expression counts the call and then answers false. The count lives outside the
    // object, behind a reference, because matches() is const; the counter must therefore outlive
    // the matcher.
    bool matches(std::string_view) const override { return ++n_, false; }
    int& n_;
  };
  auto counting = std::make_shared<const Counting>(asked);
  auto any = domain_matcher::any_of({domain_matcher::always(), counting});
  EXPECT_TRUE(any->matches("x"));
  EXPECT_EQ(asked, 0);  // the first true ends the test
  // Run alone, the matcher does raise the count, so the zero above really shows that it was not
  // asked.
  EXPECT_FALSE(domain_matcher::any_of({counting})->matches("x"));
  EXPECT_EQ(asked, 1);

  auto sets = std::make_shared<const GeoSiteSets>(sample_geosite());
  EXPECT_TRUE(domain_matcher::geosite(sets, "google")->matches("mail.google.com."));
  EXPECT_TRUE(domain_matcher::geosite(sets, "google@ads")->matches("doubleclick.net"));
  EXPECT_FALSE(domain_matcher::geosite(sets, "nosuch")->matches("google.com"));
  // Null data gives a matcher that answers false, not a failure.
  EXPECT_FALSE(domain_matcher::geosite(nullptr, "google")->matches("google.com"));

  const std::vector<std::string> lines = {"+.corp.example"};
  auto provider = std::make_shared<StubProvider>(
      rule_set::build_from_payload(RuleSetBehavior::Domain, lines, RuleContext{}));
  EXPECT_TRUE(domain_matcher::rule_set(provider)->matches("a.corp.example"));
  EXPECT_FALSE(domain_matcher::rule_set(provider)->matches("corp.other"));
}

TEST(NameserverPolicyTable, ArmsAndSpecificity) {
  using Handle = std::shared_ptr<int>;
  // Handles are compared as pointers, so the integers are mere labels.
  auto ns1 = std::make_shared<int>(1), ns2 = std::make_shared<int>(2), ns3 = std::make_shared<int>(3);
  NameserverPolicy<Handle> empty;
  EXPECT_EQ(empty.find("a.example.com"), nullptr);

  // +.example.com, then a geosite key, then a.example.com: the first arm wins
  NameserverPolicy<Handle> split;
  split.add_domain("+.example.com", {ns1});
  split.add_custom(domain_matcher::geosite(std::make_shared<const GeoSiteSets>(sample_geosite()), "google"),
                   {ns2});
  split.add_domain("a.example.com", {ns3});
  // Neighbouring domain keys are merged into one arm, and a custom matcher ends that arm. Domain,
  // geosite, domain therefore makes three.
  ASSERT_EQ(split.arms().size(), 3u);
  ASSERT_NE(split.find("a.example.com"), nullptr);
  // The exact name sits in the third arm with ns3, but "+.example.com" in the first arm already
  // covers it, so ns1 answers. Being more specific counts within an arm, not between arms.
  EXPECT_EQ(split.find("a.example.com")->front(), ns1);
  EXPECT_EQ(split.find("www.google.com")->front(), ns2);
  EXPECT_EQ(split.nameservers().size(), 3u);

  // adjacent keys share one arm: the exact name beats "+." whatever the order
  NameserverPolicy<Handle> one;
  one.add_domain("+.example.com", {ns1});
  one.add_domain("a.example.com", {ns2, ns1});
  ASSERT_EQ(one.arms().size(), 1u);
  EXPECT_EQ(one.find(" A.Example.COM. ")->front(), ns2);
  EXPECT_EQ(one.find("b.example.com")->front(), ns1);
  EXPECT_EQ(one.find("example.org"), nullptr);
  // Three handles were listed under the two keys, ns1 twice, which leaves two.
  EXPECT_EQ(one.nameservers().size(), 2u);  // handles counted once
}

}  // namespace
}  // namespace koru_rules
