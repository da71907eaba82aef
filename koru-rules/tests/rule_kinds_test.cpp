// Every rule kind: constructor refusals, stored payloads and matching.
#include <gtest/gtest.h>

#include "koru_common/log.hpp"
#include "koru_common/metadata.hpp"
#include "koru_rules/ip_set.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/rule_set.hpp"
#include "koru_rules/rules.hpp"
#include "support/rule_test_util.hpp"

namespace koru_rules {
namespace {

using koru_common::InboundType;
using koru_common::Metadata;
using koru_common::NetworkType;
using koru_common::RuleType;
using testing::conn;
using testing::conn_ip;
using testing::error_of;
using testing::ip;
using testing::parse;

// Builds a shared, read-only range set from address and prefix pairs. build() is called on the
// moved builder, which is used up by it.
std::shared_ptr<const IpRangeSet> ranges(
    std::initializer_list<std::pair<std::string_view, unsigned>> blocks) {
  IpRangeSetBuilder b;
  for (const auto& [addr, prefix] : blocks) b.push_cidr(ip(addr), prefix);
  return std::make_shared<const IpRangeSet>(std::move(b).build());
}

// Country and AS data for the rules that refuse to be built without a database. The countries are
// stored in different cases on purpose, as the tests look both up in lowercase.
RuleContext geo_context() {
  auto geo = std::make_shared<GeoIpIndex>();
  geo->insert("cn", ranges({{"1.0.1.0", 24}, {"240e::", 20}}));
  // A known country with no ranges; its rule has to be as dead as that of an unknown country.
  geo->insert("EMPTY", std::make_shared<const IpRangeSet>());
  auto asn = std::make_shared<AsnIndex>();
  asn->insert(13335, ranges({{"104.16.0.0", 13}}));
  RuleContext ctx;
  ctx.geoip_index = geo;
  ctx.asn_index = asn;
  return ctx;
}

// Parses a line that is expected to be good. On refusal it records a failure with the parser's
// text and returns null. ASSERT macros cannot be used here, since they need a function that
// returns void.
RulePtr must(std::string_view line, const RuleContext& ctx = {}) {
  // The table has no providers, so RULE-SET lines need the separate helper in the RuleSetRule
  // test.
  static const RuleProviderTable providers;
  auto r = parser::parse_rule_line(line, ctx, providers, 0);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

TEST(RuleConstructors, RefusalTable) {
  struct Case {
    std::string_view line;
    std::string_view error;
  };
  // Two CIDR lines contain a NUL byte, where a plain literal would end, so their lengths are given
  // by hand. The first is 8 + 7 + 1 + 4 + 2 = 22 bytes; whoever edits the text must count again.
  // Two DSCP rows look alike but fail at different steps: 256 does not fit the integer type, while
  // 64 parses and then fails the 6-bit range check.
  const Case cases[] = {
      {"DOMAIN-WILDCARD,a\xff*,X", "invalid DOMAIN-WILDCARD pattern 'a\xff*': "},
      {"GEOIP,cn,X,no-resolve", "GEOIP rule requires a GeoIP database, but none is configured"},
      {"IP-ASN,AS13335,X", "invalid IP-ASN value 'AS13335': invalid digit found in string"},
      {"IP-ASN,4294967296,X", "invalid IP-ASN value '4294967296': number too large to fit in target type"},
      {"IP-ASN,+,X", "invalid IP-ASN value '+': invalid digit found in string"},
      {"IP-CIDR,10.0.0.0/33,X", "invalid CIDR: invalid IP address syntax"},
      {"IP-CIDR,::1/129,X", "invalid CIDR: invalid IP address syntax"},
      {std::string_view("IP-CIDR,1.2.3.4\0x/24,X", 22), "invalid CIDR: invalid IP address syntax"},
      {std::string_view("IP-CIDR6,::1\0/64,X", 18), "invalid CIDR: invalid IP address syntax"},
      {"IP-SUFFIX,1.2.3.4/33,X",
       "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len \u2264 32 (IPv4) or 128 (IPv6): "
       "1.2.3.4/33 "
       "(invalid IP address syntax)"},
      {"IP-SUFFIX,1.2.3.4,X",
       "invalid IP-SUFFIX: expected addr/prefix_len where prefix_len \u2264 32 (IPv4) or 128 (IPv6): 1.2.3.4 "
       "(invalid IP address syntax)"},
      {"DST-PORT,8080-80,X", "invalid port range 8080-80: start must be <= end"},
      {"DST-PORT,abc,X", "invalid port: invalid digit found in string"},
      {"SRC-PORT,70000,X", "invalid port: number too large to fit in target type"},
      {"DST-PORT,-,X", "invalid port: cannot parse integer from empty string"},
      {"DST-PORT,/,,X", "invalid port: empty range list"},
      {"IN-PORT,x,X", "invalid IN-PORT 'x': invalid digit found in string"},
      {"IN-PORT,a-5,X", "invalid IN-PORT range start 'a': invalid digit found in string"},
      {"IN-PORT,5-b,X", "invalid IN-PORT range end 'b': invalid digit found in string"},
      {"IN-PORT,9-5,X", "invalid IN-PORT range 9-5: start must be <= end"},
      {"IN-PORT,/,X", "invalid IN-PORT: empty range list"},
      {"DSCP,64,X", "invalid DSCP value 64: must be 0\u201363 (6 bits)"},
      {"DSCP,256,X", "invalid DSCP value '256': number too large to fit in target type"},
      {"DSCP,-1,X", "invalid DSCP value '-1': invalid digit found in string"},
      {"UID,x,X", "invalid UID value 'x': invalid digit found in string"},
      {"UID,4294967296,X", "invalid UID value '4294967296': number too large to fit in target type"},
      {"NETWORK,icmp,X", "unknown network: icmp"},
      {"IN-TYPE,socks4,X",
       "unknown IN-TYPE value 'socks4'; expected HTTP, HTTPS, SOCKS5, TPROXY, INNER, or ANYTLS"},
      {"REMATCH-NAME,a//b,X", "REMATCH-NAME: empty name in list 'a//b' \u2014 an unset marker never matches"},
      {"REMATCH-NAME,a/,X", "REMATCH-NAME: empty name in list 'a/' \u2014 an unset marker never matches"},
      {"PROCESS-NAME-WILDCARD,,X", "PROCESS-NAME-WILDCARD: empty payload"},
      {"PROCESS-PATH-REGEX,,X", "PROCESS-PATH-REGEX: empty payload"},
      {"PROCESS-PATH,C:\\a\xff*,X", "invalid PROCESS-PATH glob 'C:\\a\xff*': "},
  };
  for (const auto& c : cases) {
    // IP-ASN lines get a database because its absence is reported before the payload is looked at,
    // which would hide the errors wanted here. The GEOIP row needs the empty context to get its
    // own refusal.
    const std::string err = error_of(c.line, c.line.starts_with("IP-ASN") ? geo_context() : RuleContext{});
    // An expected text that ends in "': " is a prefix. What follows it is the pattern parser's own
    // wording, which the table does not fix.
    if (c.error.ends_with("': ")) {
      EXPECT_TRUE(err.starts_with(c.error)) << c.line << " -> " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.line;
    }
  }
}

// A pattern that needs look-around or backreferences gets a closing hint that names the feature.
// The hint follows the usual error text and does not replace it.
TEST(RuleConstructors, RegexRefusalsNameTheMissingFeature) {
  const std::string look = error_of("PROCESS-NAME-REGEX,(?=x),X");
  EXPECT_TRUE(look.starts_with("invalid regex '(?=x)': ")) << look;
  EXPECT_TRUE(look.ends_with(" (look-around requires a backtracking regular-expression engine)")) << look;
  const std::string back = error_of("PROCESS-NAME-REGEX,(a)\\1,X");
  EXPECT_TRUE(back.ends_with(" (backreferences require a backtracking regular-expression engine)")) << back;
  const std::string plain = error_of("PROCESS-NAME-REGEX,(a,X");
  EXPECT_TRUE(plain.starts_with("invalid regex '(a': ")) << plain;
  // An ordinary syntax error must carry no hint; the closing parenthesis is what gives a hint
  // away.
  EXPECT_FALSE(plain.ends_with(")")) << plain;
  // a named group that compiles is accepted
  EXPECT_TRUE(parse("PROCESS-NAME-REGEX,(?P<n>a),X"));
  // DOMAIN-REGEX words its refusal differently from the process rules: the pattern is not quoted
  // after "invalid regex".
  EXPECT_TRUE(error_of("DOMAIN-REGEX,(?=a),X").starts_with("invalid regex: "))
      << error_of("DOMAIN-REGEX,(?=a),X");
}

TEST(DomainRules, Matching) {
  struct Case {
    std::string_view line;
    std::string_view host;
    std::string_view sniffed;
    bool match;
  };
  // A suffix matches at a label border, so "aexample.com" fails for "example.com". A leading dot
  // in the payload is kept as part of the suffix: ".example.com" needs another dot before it,
  // which "a..example.com" has and "a.example.com" has not. In DOMAIN-WILDCARD, '*' stands for
  // exactly one label, so neither "example.com" nor "a.b.example.com" fits "*.example.com".
  const Case cases[] = {
      {"DOMAIN,Example.COM,X", "example.com.", "", true},
      {"DOMAIN,example.com,X", "", "EXAMPLE.com", true},
      {"DOMAIN,example.com,X", "example.com", "other.com", false},  // sniffed host wins
      {"DOMAIN-SUFFIX,example.com,X", "example.com", "", true},
      {"DOMAIN-SUFFIX,example.com,X", "a.EXAMPLE.com", "", true},
      {"DOMAIN-SUFFIX,example.com,X", "aexample.com", "", false},
      {"DOMAIN-SUFFIX,.example.com,X", "a.example.com", "", false},
      {"DOMAIN-SUFFIX,.example.com,X", "a..example.com", "", true},
      {"DOMAIN-KEYWORD,GooG,X", "www.google.com", "", true},
      {"DOMAIN-KEYWORD,goog,X", "www.gogle.com", "", false},
      {"DOMAIN-REGEX,^ab+c$,X", "abbc", "", true},
      {"DOMAIN-REGEX,^ab+c$,X", "ABBC", "", false},  // case-sensitive
      {"DOMAIN-REGEX,^$,X", "", "", true},           // tested even when empty
      {"DOMAIN-WILDCARD,*.example.com,X", "a.example.com", "", true},
      {"DOMAIN-WILDCARD,*.example.com,X", "A.Example.Com", "", true},
      {"DOMAIN-WILDCARD,*.example.com,X", "example.com", "", false},
      {"DOMAIN-WILDCARD,*.example.com,X", "a.b.example.com", "", false},
      {"DOMAIN-WILDCARD,api-?.example.com,X", "api-1.example.com", "", false},  // '?' is literal
      {"DOMAIN-WILDCARD,api-?.example.com,X", "api-?.example.com", "", true},
  };
  for (const auto& c : cases) {
    auto r = must(c.line);
    Metadata m = conn(c.host);
    m.sniff_host = koru_common::CompactText(c.sniffed);
    EXPECT_EQ(r->matches(m), c.match) << c.line << " host=" << c.host << " sniffed=" << c.sniffed;
    // match_adapter() must agree with matches(): it holds a target exactly when the rule matches.
    EXPECT_EQ(r->match_adapter(m).has_value(), c.match);
  }
  // An empty keyword is contained in any text, so it matches even metadata without a host. The
  // wildcard '*' on the next line does not.
  EXPECT_TRUE(must("DOMAIN-KEYWORD,,X")->matches(Metadata{}));
  EXPECT_FALSE(must("DOMAIN-WILDCARD,*,X")->matches(Metadata{}));
  // The two kinds fold case differently: DOMAIN lowercases 'Ä' as well, while DOMAIN-SUFFIX folds
  // the ASCII letters and leaves it.
  EXPECT_EQ(must("DOMAIN,ÄBC.Example,X")->payload(), "äbc.example");
  EXPECT_EQ(must("DOMAIN-SUFFIX,ÄBC.Example,X")->payload(), "Äbc.example");
}

TEST(AddressRules, Matching) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> dst, src;
    bool match;
  };
  const Case cases[] = {
      {"IP-CIDR,10.0.0.0/8,X", "10.1.2.3", {}, true},
      {"IP-CIDR,10.0.0.0/8,X", "::ffff:10.1.2.3", {}, true},  // mapped addresses are IPv4
      {"IP-CIDR,10.0.0.0/8,X", "fe80::1", {}, false},
      {"IP-CIDR,10.0.0.0/8,X", {}, {}, false},
      {"IP-CIDR,0.0.0.0/0,X", "8.8.8.8", {}, true},
      {"IP-CIDR,10.1.2.3/8,X", "10.200.0.1", {}, true},  // host bits ignored
      {"IP-CIDR6,2001:db8::/32,X", "2001:db8::1", {}, true},
      {"IP-CIDR6,2001:db8::/32,X", "10.0.0.1", {}, false},
      {"IP-CIDR,::ffff:10.0.0.0/104,X", "10.9.9.9", {}, true},
      {"IP-CIDR,10.0.0.0/8,X,src", "8.8.8.8", "10.0.0.1", true},
      {"SRC-IP-CIDR,192.168.0.0/16,X", "192.168.1.1", "8.8.8.8", false},
      {"SRC-IP-CIDR,192.168.0.0/16,X", {}, "::ffff:192.168.1.1", true},
      {"IP-SUFFIX,0.0.0.5/8,X", "10.1.2.5", {}, true},
      {"IP-SUFFIX,0.0.0.5/8,X", "192.168.0.5", {}, true},
      {"IP-SUFFIX,0.0.0.5/8,X", "10.1.2.6", {}, false},
      {"IP-SUFFIX,::1/16,X", "2001::1", {}, true},
      {"IP-SUFFIX,::1/16,X", "0.0.0.1", {}, false},
      {"IP-SUFFIX,1.2.3.4/0,X", "9.9.9.9", {}, true},
      {"SRC-IP-SUFFIX,0.0.0.1/8,X", "10.0.0.1", "10.0.0.2", false},
  };
  for (const auto& c : cases) {
    auto r = must(c.line);
    Metadata m;
    // A missing address leaves its field unset, which is how the rows try a rule that has nothing
    // to look at.
    if (c.dst) m.destination_ip = ip(*c.dst);
    if (c.src) m.source_ip = ip(*c.src);
    EXPECT_EQ(r->matches(m), c.match)
        << c.line << " dst=" << c.dst.value_or("-") << " src=" << c.src.value_or("-");
  }
  // A destination rule may need the host resolved before it can match. A source rule reads the
  // address of the connecting side, so it does not ask, and "no-resolve" switches the request off
  // in any letter case.
  EXPECT_TRUE(must("IP-CIDR,10.0.0.0/8,X")->should_resolve_ip());
  EXPECT_FALSE(must("IP-CIDR,10.0.0.0/8,X,No-Resolve")->should_resolve_ip());
  EXPECT_FALSE(must("SRC-IP-CIDR,10.0.0.0/8,X")->should_resolve_ip());
  // The "src" option yields the same rule type as the SRC-IP-CIDR spelling.
  EXPECT_EQ(must("IP-CIDR,10.0.0.0/8,X,src")->rule_type(), RuleType::SrcIPCIDR);
}

TEST(GeoRules, CountriesAndAsNumbers) {
  const RuleContext ctx = geo_context();
  auto cn = must("GEOIP,cn,X", ctx);
  EXPECT_EQ(cn->payload(), "CN");
  EXPECT_EQ(cn->rule_type(), RuleType::GeoIP);
  // The size counts ranges, here one IPv4 and one IPv6 block.
  EXPECT_EQ(cn->size(), 2u);
  EXPECT_TRUE(cn->should_resolve_ip());
  EXPECT_TRUE(cn->matches(conn_ip("1.0.1.7")));
  EXPECT_TRUE(cn->matches(conn_ip("::ffff:1.0.1.7")));
  EXPECT_TRUE(cn->matches(conn_ip("240e::1")));
  EXPECT_FALSE(cn->matches(conn_ip("8.8.8.8")));
  // A country rule is a range rule inside, and as_any() lets callers see that.
  EXPECT_NE(dynamic_cast<const IpRangeRule*>(cn->as_any()), nullptr);

  auto src = must("GEOIP,cn,X,src", ctx);
  EXPECT_EQ(src->rule_type(), RuleType::SrcGeoIP);
  EXPECT_FALSE(src->should_resolve_ip());
  // The destination lies outside the country and the source inside, so a match proves that the
  // source was read.
  Metadata m = conn_ip("8.8.8.8");
  m.source_ip = ip("::ffff:1.0.1.1");
  EXPECT_TRUE(src->matches(m));
  EXPECT_EQ(must("SRC-GEOIP,cn,X", ctx)->rule_type(), RuleType::SrcGeoIP);

  EXPECT_FALSE(must("GEOIP,cn,X,no-resolve", ctx)->should_resolve_ip());
  auto unknown = must("GEOIP,zz,X", ctx);
  // An unknown country is accepted and gives a dead rule of size 0. A missing database, by
  // contrast, refuses the line.
  EXPECT_TRUE(unknown->never_matches());
  EXPECT_EQ(unknown->size(), 0u);
  EXPECT_TRUE(must("GEOIP,empty,X", ctx)->never_matches());

  auto asn = must("IP-ASN,+13335,X", ctx);
  EXPECT_EQ(asn->rule_type(), RuleType::IPASN);
  // The sign is accepted when the number is read, yet the payload keeps the text as written.
  EXPECT_EQ(asn->payload(), "+13335");
  EXPECT_TRUE(asn->matches(conn_ip("104.16.1.1")));
  EXPECT_FALSE(asn->matches(conn_ip("1.1.1.1")));
  // A number without an entry in the index gives a dead rule, as with countries.
  EXPECT_TRUE(must("IP-ASN,64512,X", ctx)->never_matches());
  EXPECT_EQ(must("IP-ASN,13335,X,src", ctx)->rule_type(), RuleType::SrcIPASN);
  EXPECT_FALSE(must("SRC-IP-ASN,13335,X", ctx)->should_resolve_ip());
  // the database requirement comes before the payload check
  EXPECT_TRUE(error_of("IP-ASN,AS1,X").starts_with("IP-ASN rule requires an ASN database"));
}

TEST(PortAndConnectionRules, Matching) {
  // '/' separates the items and '-' spans a range with both ends included, so 8080 matches and
  // 8081 does not.
  auto dst = must("DST-PORT,443/8000-8080,X");
  EXPECT_TRUE(dst->matches(conn("", 8080)));
  EXPECT_TRUE(dst->matches(conn("", 443)));
  EXPECT_FALSE(dst->matches(conn("", 8081)));
  // An empty item between slashes is skipped as long as another item remains; a lone "/" is
  // refused in the table above.
  EXPECT_TRUE(must("DST-PORT,80//443,X")->matches(conn("", 443)));
  EXPECT_TRUE(must("DST-PORT,+0,X")->matches(conn("", 0)));

  // The same metadata is used down to the end of this test and gains fields on the way, so the
  // order of the steps matters. conn() fills in the destination port, and the source port has to
  // be set separately.
  Metadata m = conn("", 1);
  m.source_port = 5000;
  EXPECT_TRUE(must("SRC-PORT,5000,X")->matches(m));
  EXPECT_FALSE(must("SRC-PORT,5000,X")->matches(conn("", 5000)));

  // The range starts at 0 on purpose: by number alone an unset inbound port would fall inside it.
  auto in = must("IN-PORT,0-7890,X");
  EXPECT_FALSE(in->matches(m));  // inbound port 0 is unknown
  m.inbound_port = 7890;
  EXPECT_TRUE(in->matches(m));

  // Without a DSCP value in the metadata there is no match; 63 is the highest value that the rule
  // accepts.
  EXPECT_FALSE(must("DSCP,63,X")->matches(m));
  m.dscp = 63;
  EXPECT_TRUE(must("DSCP,63,X")->matches(m));

  // Fresh metadata counts as TCP, and the payload may be in any case. This check has to come
  // before the switch to UDP.
  EXPECT_TRUE(must("NETWORK,TCP,X")->matches(m));
  m.network = NetworkType::Udp;
  EXPECT_FALSE(must("NETWORK,tcp,X")->matches(m));
  EXPECT_TRUE(must("NETWORK,udp,X")->matches(m));

  EXPECT_FALSE(must("IN-NAME,mixed,X")->matches(m));
  m.inbound_name = "mixed";
  EXPECT_TRUE(must("IN-NAME,mixed,X")->matches(m));
  // Inbound names are compared exactly, case included, unlike networks and inbound types.
  EXPECT_FALSE(must("IN-NAME,Mixed,X")->matches(m));

  EXPECT_FALSE(must("IN-USER,alice,X")->matches(m));
  m.inbound_user = koru_common::CompactText("alice");
  EXPECT_TRUE(must("IN-USER,alice,X")->matches(m));

  struct TypeCase {
    std::string_view payload;
    InboundType type;
    bool match;
  };
  // "http" takes in HTTPS connections too, but "https" does not take in plain HTTP. "socks5" does
  // not extend to Socks4.
  const TypeCase types[] = {
      {"http", InboundType::HTTP, true},     {"http", InboundType::HTTPS, true},
      {"HTTPS", InboundType::HTTP, false},   {"https", InboundType::HTTPS, true},
      {"socks5", InboundType::Socks5, true}, {"socks5", InboundType::Socks4, false},
      {"tproxy", InboundType::TProxy, true}, {"inner", InboundType::Inner, true},
      {"anytls", InboundType::AnyTLS, true}, {"http", InboundType::Tun, false},
  };
  for (const auto& t : types) {
    Metadata c;
    c.inbound_type = t.type;
    EXPECT_EQ(must(fmt::format("IN-TYPE,{},X", t.payload))->matches(c), t.match) << t.payload;
  }

  // The slash separates alternatives, and the marker must equal one of them. Before a marker is
  // set nothing matches, which is also why the parser refuses empty names in the list.
  auto rm = must("REMATCH-NAME,a/b,X");
  EXPECT_FALSE(rm->matches(m));
  m.set_rematch_name("b");
  EXPECT_TRUE(rm->matches(m));
  m.set_rematch_name("c");
  EXPECT_FALSE(rm->matches(m));
}

// Until a user id is known the rule does not match. The '+' in the payload is accepted, and the
// comparison is by number.
TEST(UidRule, MatchesWhereUidsAreKnown) {
  koru_common::log::Capture cap;
  auto r = must("UID,+1000,X");
  Metadata m;
  EXPECT_FALSE(r->matches(m));
  m.uid = 1000;
  // Linux can look up user ids: the rule is live, asks for the owner lookup
  // that yields them, and matches.
  EXPECT_FALSE(r->never_matches());
  EXPECT_TRUE(r->should_find_process());
  EXPECT_TRUE(r->matches(m));
  m.uid = 1001;
  EXPECT_FALSE(r->matches(m));
}

TEST(ProcessRules, NamesPathsAndPatterns) {
  struct Case {
    std::string_view line;
    std::string_view name, path;
    bool match;
  };
  const Case cases[] = {
      {"PROCESS-NAME,Chrome.exe,X", "chrome.EXE", "", true},
      {"PROCESS-NAME,chrome.exe,X", "", "", false},
      {"PROCESS-PATH,C:\\Program Files\\*\\app.exe,X", "", "c:\\program files\\vendor\\APP.EXE", true},
      {"PROCESS-PATH,C:\\Program Files\\*\\app.exe,X", "", "C:\\Program Files\\a\\b\\app.exe", false},
      {"PROCESS-PATH,/usr/bin,X", "", "/usr/bin/curl", true},
      {"PROCESS-PATH,/usr/bin,X", "", "/usr/bin", true},
      {"PROCESS-PATH,/usr/bin,X", "", "/usr/binx", false},
      {"PROCESS-PATH,\\Tools,X", "", "\\Tools\\a.exe", true},
      {"PROCESS-PATH,app.exe,X", "", "C:\\x\\app.exe", true},
      {"PROCESS-PATH,app.exe,X", "", "C:\\x\\App.exe", false},
      {"PROCESS-PATH,app.exe,X", "", "C:/x/app.exe", true},
      {"PROCESS-PATH,app.exe,X", "", "\\\\server\\share\\app.exe", true},
      {"PROCESS-PATH,app.exe,X", "", "C:\\x\\app.exe\\..", false},
      {"PROCESS-PATH,app.exe,X", "", "/opt/app.exe", true},
      {"PROCESS-NAME-WILDCARD,chrome*.exe,X", "Chrome.exe", "", true},
      {"PROCESS-NAME-WILDCARD,chrome*.exe,X", "chrome_proxy.exe", "", true},
      {"PROCESS-NAME-WILDCARD,*,X", "anything", "", true},
      {"PROCESS-NAME-WILDCARD,*,X", "", "", false},
      {"PROCESS-NAME-WILDCARD,a?c,X", "abc", "", true},
      {"PROCESS-NAME-WILDCARD,a?c,X", "ac", "", false},
      {"PROCESS-NAME-WILDCARD,ÄB*,X", "äbc", "", true},
      {"PROCESS-PATH-WILDCARD,*/bin/*,X", "", "/usr/BIN/x/y", true},
      {"PROCESS-NAME-REGEX,^steam,X", "Steam.exe", "", true},
      {"PROCESS-NAME-REGEX,^steam,X", "", "", false},
      {"PROCESS-PATH-REGEX,\\\\bin\\\\,X", "", "C:\\BIN\\x", true},
      {"PROCESS-NAME-REGEX,a{1,2}b,X", "aab", "", true},  // the payload keeps its comma
  };
  for (const auto& c : cases) {
    auto r = must(c.line);
    // must() has already recorded the failure; going on lets the remaining rows run.
    if (!r) continue;
    Metadata m;
    m.process = koru_common::CompactText(c.name);
    m.process_path = koru_common::CompactText(c.path);
    EXPECT_EQ(r->matches(m), c.match) << c.line << " name=" << c.name << " path=" << c.path;
    // The need for a process lookup belongs to the rule, so it is checked for rows that do not
    // match as well.
    EXPECT_TRUE(r->should_find_process()) << c.line;
  }
  auto w = must("PROCESS-PATH-WILDCARD,C:\\*.EXE,X");
  const auto* p = dynamic_cast<const ProcessPatternRule*>(w->as_any());
  ASSERT_NE(p, nullptr);
  // The pattern used for comparing is lowercased once when the rule is built; the payload keeps
  // the text for display.
  EXPECT_EQ(p->pattern(), "c:\\*.exe");
  EXPECT_EQ(p->payload(), "C:\\*.EXE");
  EXPECT_EQ(p->rule_type(), RuleType::ProcessPathWildcard);
  // Not every kind exposes its concrete type, so a caller of as_any() has to expect null.
  EXPECT_EQ(must("PROCESS-NAME,x,X")->as_any(), nullptr);
}

// Provider with a given name and a fixed set. The name is what a RULE-SET line refers to, and the
// set must not be null because behavior() reads through it.
class FixedProvider final : public RuleProvider {
 public:
  FixedProvider(std::string name, RuleSetPtr set) : name_(std::move(name)), set_(std::move(set)) {}
  std::string_view name() const noexcept override { return name_; }
  RuleSetBehavior behavior() const noexcept override { return set_->behavior(); }
  RuleSetPtr matcher() const override { return set_; }

 private:
  std::string name_;
  RuleSetPtr set_;
};

TEST(RuleSetRule, AsksTheProvider) {
  // One provider of each sort, addresses and domains, because "src" has a meaning for the first
  // and not for the second.
  RuleProviderTable providers;
  const std::vector<std::string> cidrs = {"10.0.0.0/8"};
  const std::vector<std::string> domains = {"+.example.com"};
  providers.insert(std::make_shared<FixedProvider>(
      "lan", rule_set::build_from_payload(RuleSetBehavior::IpCidr, cidrs, RuleContext{})));
  providers.insert(std::make_shared<FixedProvider>(
      "sites", rule_set::build_from_payload(RuleSetBehavior::Domain, domains, RuleContext{})));
  auto rule = [&](std::string_view line) {
    auto r = parser::parse_rule_line(line, RuleContext{}, providers, 0);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return std::move(*r);
  };
  auto lan = rule("RULE-SET,lan,DIRECT");
  // The rule passes on the needs of its set: address entries make it ask for resolution.
  EXPECT_TRUE(lan->should_resolve_ip());
  EXPECT_EQ(lan->size(), 1u);
  EXPECT_TRUE(lan->matches(conn_ip("10.1.1.1")));
  EXPECT_FALSE(rule("RULE-SET,lan,DIRECT,no-resolve")->should_resolve_ip());

  // src: asked with source and destination exchanged
  auto src = rule("RULE-SET,lan,DIRECT,src");
  Metadata m = conn_ip("8.8.8.8");
  m.source_ip = ip("10.0.0.9");
  EXPECT_TRUE(src->matches(m));
  EXPECT_FALSE(lan->matches(m));

  // Capturing starts here so that the count below covers the domain provider's warning alone.
  koru_common::log::Capture cap;
  // The option is reported and then ignored: the rule is still built and goes on matching by host.
  auto sites = rule("RULE-SET,sites,PROXY,src");
  EXPECT_TRUE(sites->matches(conn("a.example.com")));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].target, "koru_rules::rule_set_rule");
  EXPECT_EQ(cap.records()[0].message,
            "RULE-SET,sites,PROXY,src: `src` has no effect on a domain-behavior rule-provider (it is "
            "meaningful only "
            "for ipcidr/classical behavior)");
  // Builds the rule straight from a provider, without a text line. It matches m, whose source
  // alone lies in the range, so it is a source-side rule and asks for no resolution.
  auto built = logic::expand_inner_placeholder("lan", *providers.get("lan"), "DIRECT", false, true);
  EXPECT_EQ(built->rule_type(), RuleType::RuleSet);
  EXPECT_FALSE(built->should_resolve_ip());
  EXPECT_TRUE(built->matches(m));
  // A rule inside a logic group has no target of its own, so the warning prints a description in
  // that place. back() is used because the earlier warning is still in the capture.
  auto inner = rule("AND,((RULE-SET,sites,src)),PROXY");
  EXPECT_NE(cap.records().back().message.find("RULE-SET,sites,<enclosing logic group's target>,src"),
            std::string::npos);
}

TEST(LogicRules, DeadChildrenAndNeeds) {
  const RuleContext ctx = geo_context();
  // One dead child is enough to make AND dead, whatever the other child could match.
  auto and_dead = must("AND,((GEOIP,zz),(DOMAIN,a.com)),X", ctx);
  EXPECT_TRUE(and_dead->never_matches());
  auto or_live = must("OR,((GEOIP,zz),(DOMAIN,a.com)),X", ctx);
  EXPECT_FALSE(or_live->never_matches());
  // A live GEOIP rule asks for resolution. If the dead child's need were passed up, each
  // connection would cost a lookup that cannot change the answer.
  EXPECT_FALSE(or_live->should_resolve_ip());  // the dead child does not count
  // OR is dead once all its children are dead, here an unknown country and one without ranges.
  EXPECT_TRUE(must("OR,((GEOIP,zz),(GEOIP,empty)),X", ctx)->never_matches());
  // The needs of live children are combined: the address rule adds resolution, the name rule the
  // process lookup.
  auto needs = must("OR,((IP-CIDR,10.0.0.0/8),(PROCESS-NAME,a)),X", ctx);
  EXPECT_TRUE(needs->should_resolve_ip());
  EXPECT_TRUE(needs->should_find_process());
  auto not_rule = must("NOT,((DOMAIN,a.com)),X");
  EXPECT_FALSE(not_rule->matches(conn("a.com")));
  EXPECT_TRUE(not_rule->matches(conn("b.com")));
  // The target reported is that of the group, since the inner DOMAIN rule names none.
  EXPECT_EQ(not_rule->match_adapter(conn("b.com")), std::optional<std::string_view>("X"));
}

}  // namespace
}  // namespace koru_rules
