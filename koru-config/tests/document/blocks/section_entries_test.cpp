// Proxy-group and subscription entries: the forms the application writes,
// value coercions, required keys and the exact error texts with their places.

#include <gtest/gtest.h>

#include "support/section_dump.hpp"

namespace koru_config {
namespace {

using namespace section_testing;

// Reads proxy-group and subscription lists and compares the resulting entries, or the first error,
// with fixed text. Each table pairs a YAML document with its wanted output and goes through
// run_cases, using one of the two wrapped readers below. Both kinds of entry have required text
// fields, optional typed fields, and an extra part that takes unknown keys. The last-updated
// values have their own loop, which builds a document around each spelling and decides from the
// wanted text whether a number or an error is due.
const auto kGroups =
    sequence([](std::span<const YamlNode> e, const SourceMap& s) { return deserialize_proxy_groups(e, s); });
const auto kSubscriptions =
    sequence([](std::span<const YamlNode> e, const SourceMap& s) { return deserialize_subscriptions(e, s); });

TEST(ProxyGroupEntry, CompilerForms) {
  // Booleans may also be written as quoted text, with blanks around them and in capitals: ' true '
  // and 'TRUE' give true and 'FALSE' gives false. Proxy names keep their written order, so [b, a]
  // is not sorted, which matters to anyone who changes the container. A section with no value
  // gives an empty list and not an error.
  const Case cases[] = {
      {"select", "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a, b]}\n",
       R"([{"name":"PROXY","type":"select","proxies":["a","b"]}])"},
      {"load-balance",
       "proxy-groups:\n  - name: PROXY\n    type: load-balance\n    strategy: round-robin\n"
       "    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies: [b, a]\n",
       R"([{"name":"PROXY","type":"load-balance","strategy":"round-robin",
            "url":"http://www.gstatic.com/generate_204","interval":300,"proxies":["b","a"]}])"},
      {"fallback",
       "proxy-groups:\n  - {name: PROXY, type: fallback, url: 'http://x/', interval: 60, proxies: [a, b]}\n",
       R"([{"name":"PROXY","type":"fallback","url":"http://x/","interval":60,"proxies":["a","b"]}])"},
      {"url-test",
       "proxy-groups:\n  - {name: PROXY, type: url-test, url: 'http://x/', interval: 300, tolerance: 50, "
       "proxies: [a, b]}\n",
       R"([{"name":"PROXY","type":"url-test","url":"http://x/","interval":300,"tolerance":50,"proxies":["a","b"]}])"},
      {"all fields",
       "proxy-groups:\n  - {name: g, type: select, use: [p1], filter: 'HK', exclude-filter: 'x', "
       "exclude-type: [vmess, ss],\n"
       "     include-all: true, include-all-proxies: 'FALSE', include-all-providers: ' true ', hidden: "
       "false,\n"
       "     icon: 'http://i', lazy: 'TRUE', expected-status: '200-299'}\n",
       R"([{"name":"g","type":"select","use":["p1"],"filter":"HK","exclude-filter":"x","exclude-type":["vmess","ss"],
            "include-all":true,"include-all-proxies":false,"include-all-providers":true,"hidden":false,
            "icon":"http://i","lazy":true,"expected-status":"200-299"}])"},
      {"null section", "proxy-groups:\n", "[]"},
  };
  run_cases(cases, kGroups);
}

TEST(ProxyGroupEntry, ValueForms) {
  // Null means the field was not written, whereas an empty proxies list is a value and stays as
  // []. Text fields keep the spelling of plain numbers, so the name 0x1F is not turned into 31,
  // and an expected-status of 204 is stored as "204". A single exclude-type string becomes a list
  // of one. For tolerance, 65535 is the largest value 16 unsigned bits can hold, and '50' in
  // quotes is read as the number 50. Unknown keys are sorted with capitals first, so Name comes
  // before alpha, and .inf shows as null because JSON has no infinity.
  const Case cases[] = {
      {"name and type only", "proxy-groups:\n  - {name: g, type: select}\n",
       R"([{"name":"g","type":"select"}])"},
      {"null fields are unset",
       "proxy-groups:\n  - {name: g, type: select, proxies: ~, url: ~, lazy: ~, tolerance: ~}\n",
       R"([{"name":"g","type":"select"}])"},
      {"empty proxies kept", "proxy-groups:\n  - {name: g, type: select, proxies: []}\n",
       R"([{"name":"g","type":"select","proxies":[]}])"},
      {"plain number name keeps spelling", "proxy-groups:\n  - {name: 0x1F, type: 5}\n",
       R"([{"name":"0x1F","type":"5"}])"},
      {"status integer as text", "proxy-groups:\n  - {name: g, type: t, expected-status: 204}\n",
       R"([{"name":"g","type":"t","expected-status":"204"}])"},
      {"exclude-type one string", "proxy-groups:\n  - {name: g, type: t, exclude-type: vmess}\n",
       R"([{"name":"g","type":"t","exclude-type":["vmess"]}])"},
      {"tolerance limits",
       "proxy-groups:\n  - {name: g, type: t, tolerance: 65535}\n  - {name: h, type: t, tolerance: '50'}\n",
       R"([{"name":"g","type":"t","tolerance":65535},{"name":"h","type":"t","tolerance":50}])"},
      {"unknown keys in extra, by key order",
       "proxy-groups:\n  - {zeta: 1, name: g, type: t, timeout: [1, 2], alpha: .inf, Name: X, disable-udp: "
       "true}\n",
       R"([{"name":"g","type":"t","extra":{"Name":"X","alpha":null,"disable-udp":true,"timeout":[1,2],"zeta":1}}])"},
  };
  run_cases(cases, kGroups);
}

TEST(ProxyGroupEntry, Errors) {
  const Case cases[] = {
      {"no name no type", "proxy-groups:\n  - {}\n",
       "line 2 column 5: proxy-groups[0]: missing field `name`"},
      {"type alone", "proxy-groups:\n  - {type: select}\n",
       "line 2 column 5: proxy-groups[0]: missing field `name`"},
      {"name alone", "proxy-groups:\n  - {name: g}\n",
       "line 2 column 5: proxy-groups[0]: missing field `type`"},
      {"null element", "proxy-groups:\n  - {name: a, type: b}\n  -\n  - {name: c, type: d}\n",
       "line 3 column 4: proxy-groups[1]: missing field `name`"},
      {"Name is not name", "proxy-groups:\n  - {Name: g, type: t}\n",
       "line 2 column 5: proxy-groups[0]: missing field `name`"},
      {"scalar element", "proxy-groups:\n  - select\n",
       "line 2 column 5: proxy-groups[0]: expected mapping start"},
      {"null name", "proxy-groups:\n  - name:\n    type: t\n",
       "line 2 column 10: proxy-groups[0].name: cannot deserialize null into string"},
      {"proxies plain string", "proxy-groups:\n  - {name: g, type: t, proxies: DIRECT}\n",
       "line 2 column 33: proxy-groups[0].proxies: expected sequence start"},
      {"url is a sequence",
       "proxy-groups:\n  - {name: g, type: t}\n  - {name: g, type: t}\n  - {name: g, type: t}\n"
       "  - name: g\n    type: t\n    url:\n      - a\n",
       "line 8 column 7: proxy-groups[3].url: expected string scalar"},
      {"tagged text", "proxy-groups:\n  - {name: !!int 5, type: t}\n",
       "...: proxy-groups[0].name: cannot deserialize tagged scalar into string"},
      {"status boolean", "proxy-groups:\n  - {name: g, type: t, expected-status: true}\n",
       "line 2 column 41: proxy-groups[0].expected-status: invalid type: boolean `true`, expected an HTTP "
       "status "
       "code (integer) or status-range string"},
      {"status float", "proxy-groups:\n  - {name: g, type: t, expected-status: 1.5}\n",
       "line 2 column 41: proxy-groups[0].expected-status: invalid type: floating point `1.5`, expected an "
       "HTTP "
       "status code (integer) or status-range string"},
      {"exclude-type integer", "proxy-groups:\n  - {name: g, type: t, exclude-type: 5}\n",
       "line 2 column 38: proxy-groups[0].exclude-type: invalid type: integer `5`, expected a string or list "
       "of strings"},
      {"tolerance over", "proxy-groups:\n  - {name: g, type: t, tolerance: 65536}\n",
       "line 2 column 35: proxy-groups[0].tolerance: invalid u16"},
      {"tolerance negative", "proxy-groups:\n  - {name: g, type: t, tolerance: -1}\n",
       "line 2 column 35: proxy-groups[0].tolerance: invalid u16"},
      {"interval mapping", "proxy-groups:\n  - {name: g, type: t, interval: {a: 1}}\n",
       "line 2 column 34: proxy-groups[0].interval: expected string scalar"},
      {"lazy yes", "proxy-groups:\n  - {name: g, type: t, lazy: yes}\n",
       "line 2 column 30: proxy-groups[0].lazy: invalid boolean (strict mode expects true/false)"},
      {"duplicate url", "proxy-groups:\n  - {name: g, type: t, url: a, url: b}\n",
       "line 2 column 32: proxy-groups[0]: duplicate mapping key `url` \u2014 distinct YAML scalars read as "
       "the same string"},
  };
  run_cases(cases, kGroups);
}

TEST(SubscriptionEntry, Fields) {
  // The three applied lists appear in the result even when they are unwritten or null, unlike
  // proxies in a group, so readers of the entry need not tell the cases apart. The proxy name is
  // trimmed, ' relay-out ' becoming "relay-out", and an empty one counts as not set. Trimming
  // covers Unicode blanks too; the doubled backslashes leave the escapes for the YAML parser to
  // decode inside its double quotes.
  const Case cases[] = {
      {"name and url only", "subscriptions:\n  - {name: s, url: 'http://x'}\n",
       R"([{"name":"s","url":"http://x","applied-proxies":[],"applied-groups":[],"applied-rules":[]}])"},
      {"all fields",
       "subscriptions:\n  - name: s\n    url: u\n    interval: 3600\n    last-updated: 1700000000\n"
       "    proxy: ' relay-out '\n    applied-proxies: [a]\n    applied-groups: [g1, g2]\n    applied-rules: "
       "~\n"
       "    headers: {UA: x}\n",
       R"([{"name":"s","url":"u","interval":3600,"last-updated":1700000000,"proxy":"relay-out",
            "applied-proxies":["a"],"applied-groups":["g1","g2"],"applied-rules":[],"extra":{"headers":{"UA":"x"}}}])"},
      {"empty proxy is none", "subscriptions:\n  - {name: s, url: u, proxy: ''}\n",
       R"([{"name":"s","url":"u","applied-proxies":[],"applied-groups":[],"applied-rules":[]}])"},
      {"proxy trimmed of unicode blanks",
       "subscriptions:\n  - {name: s, url: u, proxy: \"\\u3000r\\u00a0\"}\n",
       R"([{"name":"s","url":"u","proxy":"r","applied-proxies":[],"applied-groups":[],"applied-rules":[]}])"},
  };
  run_cases(cases, kSubscriptions);
}

TEST(SubscriptionEntry, LastUpdatedForms) {
  struct Form {
    // Pasted into the document as it stands, so the single quotes are YAML quotes: ' 1700000000 '
    // reaches the reader as text with a blank on each side.
    const char* yaml_value;
    const char* want;  // number text or error message
  };
  // Quoted text is parsed as an integer with an optional sign, a 0x or 0b prefix and single
  // underscores between digits: '-0b101' gives -5 and '1_000' gives 1000. A leading zero is
  // refused unless the text is just 0, so '007' fails instead of becoming 7. The limits are those
  // of a signed 64-bit integer, tested on both sides of the upper end, quoted and plain. A list
  // fails earlier, with the general scalar message, because it is not a scalar at all.
  const Form forms[] = {
      {"1700000000", "1700000000"},
      {"' 1700000000 '", "1700000000"},
      {"'+42'", "42"},
      {"'0x1F'", "31"},
      {"'-0b101'", "-5"},
      {"'1_000'", "1000"},
      {"'0'", "0"},
      {"'-9223372036854775808'", "-9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"'9223372036854775807'", "9223372036854775807"},
      {"'9223372036854775808'", "invalid i64"},
      {"9223372036854775808", "invalid i64"},
      {"'007'", "invalid i64"},
      {"'00'", "invalid i64"},
      {"'1__0'", "invalid i64"},
      {"'_1'", "invalid i64"},
      {"'1_'", "invalid i64"},
      {"abc", "invalid i64"},
      {"''", "invalid i64"},
      {"'-+1'", "invalid i64"},
      {"1.5", "invalid i64"},
      {"true", "invalid i64"},
      {"!!float 5", "invalid i64"},
      {"[1]", "expected string scalar"},
  };
  for (const auto& f : forms) {
    const std::string yaml =
        std::string("subscriptions:\n  - {name: s, url: u, last-updated: ") + f.yaml_value + "}\n";
    // Holds the JSON dump on success and the error text on failure, so the branch below has to
    // know which one to expect.
    const std::string got = read_first_key(yaml, kSubscriptions);
    const std::string want(f.want);
    // A wanted text that starts with a digit or a minus sign is a number; the error messages start
    // with a letter, and a new one must too. The cast is needed because isdigit is undefined for
    // negative char values.
    if (!want.empty() && (std::isdigit(static_cast<unsigned char>(want[0])) || want[0] == '-')) {
      // Comparing the dumped value also checks its type: the text '+42' must come out as 42, not
      // as a quoted string or with its sign.
      EXPECT_EQ(json::parse(got)[0]["last-updated"].dump(), want) << f.yaml_value;
    } else {
      // Line and column are left out of the comparison. The leading blank makes the path match
      // from its beginning.
      EXPECT_TRUE(got.ends_with(" subscriptions[0].last-updated: " + want)) << f.yaml_value << ": " << got;
    }
  }
  // Null is checked apart from the table because the key must be absent, which has no wanted text
  // to compare.
  EXPECT_FALSE(json::parse(read_first_key("subscriptions:\n  - {name: s, url: u, last-updated: ~}\n",
                                          kSubscriptions))[0]
                   .contains("last-updated"));
}

TEST(SubscriptionEntry, Errors) {
  // Name is reported before url when both are missing. A proxy of blanks is an error although an
  // empty one is accepted as unset, so the check has to look at the text before and after
  // trimming. An error inside an applied list adds the element index to the path: the second rule,
  // a null, is applied-rules[1]. The interval is unsigned, so -5 is refused.
  const Case cases[] = {
      {"neither", "subscriptions:\n  - {}\n", "line 2 column 5: subscriptions[0]: missing field `name`"},
      {"url alone", "subscriptions:\n  - {url: u}\n",
       "line 2 column 5: subscriptions[0]: missing field `name`"},
      {"name alone", "subscriptions:\n  - {name: s}\n",
       "line 2 column 5: subscriptions[0]: missing field `url`"},
      {"whitespace proxy", "subscriptions:\n  - {name: s, url: u, proxy: '   '}\n",
       "line 2 column 30: subscriptions[0].proxy: subscription 'proxy' must be a proxy/group name \u2014 "
       "whitespace-only is not valid"},
      {"proxy mapping", "subscriptions:\n  - {name: s, url: u, proxy: {a: b}}\n",
       "line 2 column 30: subscriptions[0].proxy: expected string scalar"},
      {"applied-groups plain name", "subscriptions:\n  - {name: s, url: u, applied-groups: g}\n",
       "line 2 column 39: subscriptions[0].applied-groups: expected sequence start"},
      {"applied element null",
       "subscriptions:\n  - name: s\n    url: u\n    applied-rules:\n      - a\n      - ~\n",
       "line 6 column 9: subscriptions[0].applied-rules[1]: cannot deserialize null into string"},
      {"interval negative", "subscriptions:\n  - {name: s, url: u, interval: -5}\n",
       "line 2 column 33: subscriptions[0].interval: invalid u64"},
      {"duplicate url", "subscriptions:\n  - {name: s, url: u, url: v}\n",
       "line 2 column 23: subscriptions[0]: duplicate mapping key `url` \u2014 distinct YAML scalars read as "
       "the same "
       "string"},
  };
  run_cases(cases, kSubscriptions);
}

}  // namespace
}  // namespace koru_config
