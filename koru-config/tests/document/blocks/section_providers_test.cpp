// Proxy-provider entries with their health-check block, rule-provider
// entries, and the maps of named entries that hold them.

#include <gtest/gtest.h>

#include "support/section_dump.hpp"

namespace koru_config {
namespace {

using namespace section_testing;

// Reads the maps of proxy providers and rule providers, in which the key names the entry and the
// value holds its fields. Cases go through run_cases with one of the two wrapped readers below,
// and wanted text is either the JSON object keyed by entry name or an error. Error paths grow with
// the nesting, from section to entry name to field and on into blocks such as health-check. Both
// entry kinds put unknown keys under extra, and each has its own required fields: type alone for a
// proxy provider, type and behavior for a rule provider.
const auto kProxyProviders = block([](YamlMapAccess& m) { return deserialize_proxy_providers(m); });
const auto kRuleProviders = block([](YamlMapAccess& m) { return deserialize_rule_providers(m); });

TEST(ProxyProviderEntry, Fields) {
  // The health-check block is read with a key set of its own: its interval of 2 does not touch the
  // provider's interval of 1, and its unknown tolerance goes to the extra inside the block. A null
  // block is dropped, while an empty one is kept as {}, so the two stay distinguishable. Header
  // values may be one string or a list, and override takes free-form keys. Field names must match
  // exactly: both Type and exclude_type end up in extra, which is sorted with capitals first.
  const Case cases[] = {
      {"type and url", "proxy-providers:\n  p: {type: http, url: 'https://x/sub'}\n",
       R"({"p":{"type":"http","url":"https://x/sub"}})"},
      {"two names", "proxy-providers:\n  a: {type: file, path: ./a.yaml}\n  b: {type: http, url: u}\n",
       R"({"a":{"type":"file","path":"./a.yaml"},"b":{"type":"http","url":"u"}})"},
      {"every field",
       "proxy-providers:\n  p:\n    type: http\n    url: u\n    path: ./p.yaml\n    interval: 3600\n"
       "    filter: HK\n    exclude-filter: x\n    exclude-type: [vmess, ss]\n"
       "    health-check: {enable: true, url: 'http://g/204', interval: 300, timeout: 5000, lazy: true,"
       " expected-status: 204}\n"
       "    header: {User-Agent: koru, Accept: [a, b]}\n    allow-external-plugin: false\n"
       "    proxy: DIRECT\n    dialer-proxy: relay\n    override: {dialer-proxy: r, udp: true}\n",
       R"({"p":{"type":"http","url":"u","path":"./p.yaml","interval":3600,"filter":"HK","exclude-filter":"x",
            "exclude-type":["vmess","ss"],
            "health-check":{"enable":true,"url":"http://g/204","interval":300,"timeout":5000,"lazy":true,
                            "expected-status":"204"},
            "header":{"User-Agent":"koru","Accept":["a","b"]},"allow-external-plugin":false,"proxy":"DIRECT",
            "dialer-proxy":"relay","override":{"dialer-proxy":"r","udp":true}}})"},
      {"plain number type", "proxy-providers:\n  p: {type: 5}\n", R"({"p":{"type":"5"}})"},
      {"null url", "proxy-providers:\n  p: {type: http, url: ~}\n", R"({"p":{"type":"http"}})"},
      {"exclude-type one string", "proxy-providers:\n  p: {type: t, exclude-type: vmess}\n",
       R"({"p":{"type":"t","exclude-type":["vmess"]}})"},
      {"null health-check", "proxy-providers:\n  p: {type: t, health-check: ~}\n", R"({"p":{"type":"t"}})"},
      {"empty health-check", "proxy-providers:\n  p: {type: t, health-check: {}}\n",
       R"({"p":{"type":"t","health-check":{}}})"},
      {"health-check keeps its own keys",
       "proxy-providers:\n  p:\n    type: t\n    interval: 1\n    health-check: {interval: 2, tolerance: 50, "
       "expected-status: '2xx'}\n",
       R"({"p":{"type":"t","interval":1,"health-check":{"interval":2,"expected-status":"2xx","extra":{"tolerance":50}}}})"},
      {"extra keys by key order",
       "proxy-providers:\n  p: {zeta: 1, Type: x, type: t, exclude_type: [a], alpha: 2}\n",
       R"({"p":{"type":"t","extra":{"Type":"x","alpha":2,"exclude_type":["a"],"zeta":1}}})"},
  };
  // Entries have to come back under their own names, as the case with a and b shows, since the
  // name exists nowhere inside the entry.
  run_cases(cases, kProxyProviders);
}

TEST(ProxyProviderEntry, Errors) {
  // A null entry is read like an empty one and so fails on the missing type, whereas a scalar
  // entry fails for not being a mapping. Header values are stricter than other text fields: the
  // number 5 is refused there but accepted as a type. A bad element in a header list is reported
  // at the header name, without an index, because the value as a whole matched neither form.
  // Repeated keys are found inside health-check as well as at entry level, each with its own path.
  // One case succeeds: .nan in override is accepted and shows as null, as JSON cannot write it.
  const Case cases[] = {
      {"empty entry", "proxy-providers:\n  p: {}\n",
       "line 2 column 6: proxy-providers.p: missing field `type`"},
      {"null entry", "proxy-providers:\n  p:\n", "...proxy-providers.p: missing field `type`"},
      {"Type is not type", "proxy-providers:\n  p: {Type: http}\n",
       "line 2 column 6: proxy-providers.p: missing field `type`"},
      {"scalar entry", "proxy-providers:\n  p: http\n",
       "line 2 column 6: proxy-providers.p: expected mapping start"},
      {"repeated name", "proxy-providers:\n  p: {type: a}\n  p: {type: b}\n",
       "line 3 column 3: proxy-providers: duplicate mapping key `p` \u2014 distinct YAML scalars read as the "
       "same string"},
      {"null type", "proxy-providers:\n  p: {type: ~}\n",
       "line 2 column 13: proxy-providers.p.type: cannot deserialize null into string"},
      {"url mapping", "proxy-providers:\n  p: {type: t, url: {a: 1}}\n",
       "line 2 column 21: proxy-providers.p.url: expected string scalar"},
      {"health-check boolean", "proxy-providers:\n  p: {type: t, health-check: true}\n",
       "line 2 column 30: proxy-providers.p.health-check: expected mapping start"},
      {"health-check status boolean",
       "proxy-providers:\n  p:\n    type: t\n    health-check:\n      expected-status: true\n",
       "line 5 column 24: proxy-providers.p.health-check.expected-status: invalid type: boolean `true`, "
       "expected an "
       "HTTP status code (integer) or status-range string"},
      {"health-check enable yes",
       "proxy-providers:\n  p:\n    type: t\n    health-check:\n      enable: yes\n",
       "line 5 column 15: proxy-providers.p.health-check.enable: invalid boolean (strict mode expects "
       "true/false)"},
      {"health-check repeated interval",
       "proxy-providers:\n  p:\n    type: t\n    health-check:\n      interval: 1\n"
       "      interval: 2\n",
       "line 6 column 7: proxy-providers.p.health-check: duplicate mapping key `interval` \u2014 distinct "
       "YAML "
       "scalars read as the same string"},
      {"health-check timeout negative",
       "proxy-providers:\n  p:\n    type: t\n    health-check: {timeout: -1}\n",
       "line 4 column 29: proxy-providers.p.health-check.timeout: invalid u64"},
      {"exclude-type integer", "proxy-providers:\n  p: {type: t, exclude-type: 5}\n",
       "line 2 column 30: proxy-providers.p.exclude-type: invalid type: integer `5`, expected a string or "
       "list of strings"},
      {"exclude-type mapping", "proxy-providers:\n  p: {type: t, exclude-type: {a: 1}}\n",
       "line 2 column 30: proxy-providers.p.exclude-type: invalid type: map, expected a string or list of "
       "strings"},
      {"header number", "proxy-providers:\n  p: {type: t, header: {X-A: 5}}\n",
       "line 2 column 30: proxy-providers.p.header.X-A: data did not match any variant of StringOrList"},
      {"header list with boolean", "proxy-providers:\n  p: {type: t, header: {X-A: [a, true]}}\n",
       "...proxy-providers.p.header.X-A: data did not match any variant of StringOrList"},
      {"header scalar", "proxy-providers:\n  p: {type: t, header: x}\n",
       "line 2 column 24: proxy-providers.p.header: expected mapping start"},
      {"override scalar", "proxy-providers:\n  p: {type: t, override: x}\n",
       "line 2 column 26: proxy-providers.p.override: expected mapping start"},
      {"override keeps floats", "proxy-providers:\n  p: {type: t, override: {a: .nan, b: 1.5}}\n",
       R"({"p":{"type":"t","override":{"a":null,"b":1.5}}})"},
      {"allow-external-plugin text", "proxy-providers:\n  p: {type: t, allow-external-plugin: 'on'}\n",
       "line 2 column 39: proxy-providers.p.allow-external-plugin: invalid boolean (strict mode expects "
       "true/false)"},
      {"repeated url", "proxy-providers:\n  p: {type: t, url: a, url: b}\n",
       "line 2 column 24: proxy-providers.p: duplicate mapping key `url` \u2014 distinct YAML scalars read "
       "as the same "
       "string"},
  };
  run_cases(cases, kProxyProviders);
}

TEST(RuleProviderEntry, Fields) {
  // The plain DOMAIN,a.com in the payload is split by the flow list into two elements, so a rule
  // with commas needs quotes to stay whole. Payload elements are text, which keeps 5 and 0x1F as
  // written. A null payload is dropped but an empty one is kept as [], and the same holds for the
  // empty header list C. Unknown keys keep their nested value under extra. A section with no value
  // gives no map at all, shown as absent, where a null proxy-groups section gives an empty list.
  const Case cases[] = {
      {"type and behavior", "rule-providers:\n  r: {type: http, behavior: domain}\n",
       R"({"r":{"type":"http","behavior":"domain"}})"},
      {"every field",
       "rule-providers:\n  r:\n    type: http\n    behavior: classical\n    format: mrs\n    url: u\n    "
       "path: ./r.mrs\n"
       "    interval: 86400\n    proxy: PROXY\n    header: {A: x, B: [y, z], C: []}\n    payload: "
       "[DOMAIN,a.com, 5, 0x1F]\n",
       R"({"r":{"type":"http","behavior":"classical","format":"mrs","url":"u","path":"./r.mrs","interval":86400,
            "proxy":"PROXY","header":{"A":"x","B":["y","z"],"C":[]},"payload":["DOMAIN","a.com","5","0x1F"]}})"},
      {"plain number behavior", "rule-providers:\n  r: {type: inline, behavior: 1}\n",
       R"({"r":{"type":"inline","behavior":"1"}})"},
      {"null and empty payload",
       "rule-providers:\n  a: {type: t, behavior: b, payload: ~, format: ~}\n"
       "  b: {type: t, behavior: b, payload: []}\n",
       R"({"a":{"type":"t","behavior":"b"},"b":{"type":"t","behavior":"b","payload":[]}})"},
      {"unknown key", "rule-providers:\n  r: {type: t, behavior: b, tolerance: {x: [1]}}\n",
       R"({"r":{"type":"t","behavior":"b","extra":{"tolerance":{"x":[1]}}}})"},
      {"null section", "rule-providers:\n", "absent"},
  };
  run_cases(cases, kRuleProviders);
}

TEST(RuleProviderEntry, Errors) {
  // Type is reported before behavior when both are missing. A payload given as one string is
  // neither split at its comma nor wrapped into a list. Elements must be scalars other than null,
  // and a bad one is named by its index, so the null after a is payload[1]. The interval is a
  // plain count without units, which makes 1h invalid. A repeated key is an error even when both
  // values are equal: the second empty payload is refused at column 42, where its key starts.
  const Case cases[] = {
      {"neither", "rule-providers:\n  r: {}\n", "line 2 column 6: rule-providers.r: missing field `type`"},
      {"behavior alone", "rule-providers:\n  r: {behavior: domain}\n",
       "line 2 column 6: rule-providers.r: missing field `type`"},
      {"type alone", "rule-providers:\n  r: {type: http}\n",
       "line 2 column 6: rule-providers.r: missing field `behavior`"},
      {"null behavior", "rule-providers:\n  r: {type: t, behavior: ~}\n",
       "line 2 column 26: rule-providers.r.behavior: cannot deserialize null into string"},
      {"tagged format", "rule-providers:\n  r: {type: t, behavior: b, format: !!bool true}\n",
       "...rule-providers.r.format: cannot deserialize tagged scalar into string"},
      {"payload string", "rule-providers:\n  r: {type: t, behavior: b, payload: 'DOMAIN,a'}\n",
       "line 2 column 38: rule-providers.r.payload: expected sequence start"},
      {"payload null element",
       "rule-providers:\n  r:\n    type: t\n    behavior: b\n    payload:\n      - a\n      - ~\n",
       "line 7 column 9: rule-providers.r.payload[1]: cannot deserialize null into string"},
      {"payload nested list",
       "rule-providers:\n  r:\n    type: t\n    behavior: b\n    payload:\n      - [a]\n",
       "line 6 column 9: rule-providers.r.payload[0]: expected string scalar"},
      {"header boolean", "rule-providers:\n  r: {type: t, behavior: b, header: {A: true}}\n",
       "...rule-providers.r.header.A: data did not match any variant of StringOrList"},
      {"interval text", "rule-providers:\n  r: {type: t, behavior: b, interval: 1h}\n",
       "line 2 column 39: rule-providers.r.interval: invalid u64"},
      {"repeated payload", "rule-providers:\n  r: {type: t, behavior: b, payload: [], payload: []}\n",
       "line 2 column 42: rule-providers.r: duplicate mapping key `payload` \u2014 distinct YAML scalars "
       "read as the "
       "same string"},
  };
  run_cases(cases, kRuleProviders);
}

}  // namespace
}  // namespace koru_config
