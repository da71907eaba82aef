// Golden tests of the root document reader: YAML documents in, the record as
// JSON (YAML key names, absent fields left out) or the exact error text out.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "document/raw_config.hpp"
#include "document/yaml_parse.hpp"
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_block_dump.hpp"
#include "support/section_dump.hpp"

namespace koru_config {
namespace {

using nlohmann::json;
using section_testing::Case;

// Reads whole YAML documents and compares the record's JSON dump or the error text with golden
// cases. dump() visits the fields in the order of kTopLevelKeys and takes each YAML name from a
// running index, dump_value() turns a present field into JSON, and read_text() folds success and
// failure into one string that run() passes on to expect_outcome. Most tests are tables on that
// path, grouped by the kind of key. Others check the key index, independence from key order and
// the reader on the parse thread, and the last ones read data/full.yaml as it stands and with
// small corruptions.
template <class T>
json dump_value(const T& v) {
  // `if constexpr` drops the branches that do not fit T, so each type needs only its own dump
  // function to exist. `testing` is koru_config::testing here: lookup finds it in the enclosing
  // namespace before gtest's global one.
  if constexpr (std::is_same_v<T, RawDns> || std::is_same_v<T, RawTun> || std::is_same_v<T, HostsMap>) {
    return testing::dump(v);
  } else if constexpr (std::is_same_v<T, std::vector<RawListener>>) {
    // The elements are dumped one at a time, in the order of the document.
    json a = json::array();
    for (const auto& l : v) a.push_back(testing::dump(l));
    return a;
  } else if constexpr (std::is_same_v<T, koru_common::FindProcessMode>) {
    // Prints the name of the enum value and not the text from the document, so `Strict` in YAML
    // comes out as "strict".
    return std::string(koru_common::to_string(v));
  } else if constexpr (std::is_same_v<T, RawProfile>) {
    // A switch that is not set is left out, and so is an empty `extra`; `profile: {}` therefore
    // dumps as `{}`.
    json o = json::object();
    section_testing::put(o, "store-selected", v.store_selected);
    section_testing::put(o, "store-fake-ip", v.store_fake_ip);
    section_testing::put_extra(o, v.extra);
    return o;
  } else if constexpr (std::is_same_v<T, RawNtp>) {
    // Absent fields are left out as for the profile, but a zero is printed: `port: 0` gives
    // "port":0, which keeps it apart from a missing port.
    json o = json::object();
    section_testing::put(o, "enable", v.enable);
    section_testing::put(o, "server", v.server);
    section_testing::put(o, "port", v.port);
    section_testing::put(o, "interval", v.interval);
    section_testing::put(o, "dialer-proxy", v.dialer_proxy);
    section_testing::put(o, "write-to-system", v.write_to_system);
    section_testing::put_extra(o, v.extra);
    return o;
  } else {
    // Everything else goes to the shared section dumps. A record field of a new type needs an
    // overload there or a branch above, or this does not compile.
    return section_testing::dump(v);
  }
}

// The fields carry no names of their own here, so the put calls have to follow kTopLevelKeys
// exactly. A key added to that table needs its call at the same position.
json dump(const RawConfig& c) {
  json o = json::object();
  std::size_t index = 0;
  auto put = [&](const auto& field) {
    // Only present fields are written, so a missing key and a null one look alike in the dump,
    // apart from the keys where null has a meaning of its own.
    if (field) o[std::string(kTopLevelKeys[index])] = dump_value(*field);
    // Counts absent fields too. With `port` missing, the index still moves from 0 to 1 and the
    // next field gets the name socks-port; counting only present fields would shift the names
    // after each gap.
    ++index;
  };
  // The comma operator evaluates from left to right, so several calls on one line still run in the
  // written order.
  put(c.port), put(c.socks_port), put(c.mixed_port), put(c.allow_lan), put(c.bind_address), put(c.mode);
  put(c.log_level), put(c.ipv6), put(c.external_controller), put(c.external_controller_tls);
  put(c.external_controller_unix), put(c.external_controller_pipe), put(c.external_controller_cors);
  put(c.tls), put(c.external_ui), put(c.external_ui_name), put(c.external_ui_url), put(c.secret);
  put(c.dns), put(c.proxies), put(c.proxy_groups), put(c.proxy_providers), put(c.rules);
  put(c.rule_providers), put(c.sub_rules), put(c.subscriptions), put(c.strict), put(c.tproxy_port);
  put(c.redir_port), put(c.tproxy_sni), put(c.routing_mark), put(c.interface_name), put(c.unified_delay);
  put(c.global_client_fingerprint), put(c.global_ua), put(c.tcp_connect_timeout), put(c.tcp_concurrent);
  put(c.find_process_mode), put(c.connection_notes), put(c.logbook), put(c.traffic_ledger), put(c.hosts);
  put(c.sniffer), put(c.listeners), put(c.authentication), put(c.skip_auth_prefixes);
  put(c.lan_allowed_ips), put(c.lan_disallowed_ips), put(c.geodata), put(c.geox_url);
  put(c.geo_auto_update), put(c.geo_update_interval), put(c.geodata_mode), put(c.geodata_loader);
  put(c.geosite_matcher), put(c.tun), put(c.max_connections), put(c.tcp_keepalive);
  put(c.tcp_keepalive_idle), put(c.tcp_keepalive_interval), put(c.tcp_keepalive_probes);
  put(c.tcp_idle_timeout), put(c.firewall), put(c.udp), put(c.udp_timeout), put(c.keep_alive_idle);
  put(c.keep_alive_interval), put(c.disable_keep_alive), put(c.profile), put(c.ntp);
  // Catches a call left out or added. Two swapped calls keep the count right and would show only
  // as values under the wrong names.
  EXPECT_EQ(index, kTopLevelKeyCount);
  // Written only when there are unknown keys, so the null document dumps as `{}`.
  if (!c.extra.empty()) o["extra"] = json(c.extra);
  return o;
}

// The inner dump() builds the JSON value, the outer one is nlohmann's and turns it into text.
// Because errors come back as text as well, two readings can be compared directly, as
// KeyOrderDoesNotMatter and RecordReaderOnTheParseThread do.
std::string read_text(std::string_view yaml) {
  auto r = yaml_tree::read_document(yaml);
  return r ? dump(*r).dump() : r.error().to_string();
}

// expect_outcome gets the whole case, not just the expected text.
void run(std::span<const Case> cases) {
  for (const auto& c : cases) section_testing::expect_outcome(c, read_text(c.yaml));
}

// ---------------------------------------------------------------------------
// The document entry and the walk.

TEST(RootDocument, EntryAndWalk) {
  // A null document, an empty text and a lone comment all give an empty record, while other
  // non-mappings are refused at their own position with no path in front. Keys are compared as
  // strings after reading, so 1 and "1" collide. NaN and infinities become null because JSON has
  // no form for them. In an unknown value a null key is reported at the top-level key, column 1
  // for `x: {~: 1}`, but a repeated key at the inner key itself, column 11 for `x: {a: 1, a: 2}`.
  static const Case cases[] = {
      {"null document", "~\n", "{}"},
      {"empty text", "", "{}"},
      {"comment only", "# nothing here\n", "{}"},
      {"list at the top", "- a\n- b\n", "line 1 column 1: expected mapping start"},
      {"string at the top", "hello\n", "line 1 column 1: expected mapping start"},
      {"number at the top", "  42\n", "line 1 column 3: expected mapping start"},
      {"keys are case-sensitive", "port: 7890\nPort: 1\n", R"({"port":7890,"extra":{"Port":1}})"},
      {"plain 1 and quoted 1", "1: a\n\"1\": b\n",
       "line 2 column 1: duplicate mapping key `1` \u2014 distinct YAML scalars read as the same string"},
      {"same key twice", "mode: rule\nmode: global\n",
       "line 2 column 1: duplicate mapping key `mode` \u2014 distinct YAML scalars read as the same string"},
      {"null value is absent", "port:\nsocks-port: ~\nmixed-port: null\n", "{}"},
      {"nan and mapping in extra", "weird: .nan\nobj: {b: 1, a: [x, 2.5]}\ninf: -.inf\n",
       R"({"extra":{"inf":null,"obj":{"a":["x",2.5],"b":1},"weird":null}})"},
      {"sequence key", "[a, b]: 1\n", "line 1 column 1: expected string scalar"},
      {"mapping key", "? {a: 1}\n: 2\n", "line 1 column 3: expected string scalar"},
      {"null key", "~: 1\n", "line 1 column 1: cannot deserialize null into string"},
      {"tagged key", "!!int 5: x\n", "line 1 column 7: cannot deserialize tagged scalar into string"},
      {"numeric key keeps its spelling", "0x1F: a\n8080: b\n", R"({"extra":{"0x1F":"a","8080":"b"}})"},
      {"bad port value", "mode: rule\nport: 1\nmixed-port: abc\n",
       "line 3 column 13: mixed-port: invalid u16"},
      {"tun not a mapping", "tun: 5\n", "line 1 column 6: tun: expected mapping start"},
      {"proxies an empty mapping", "proxies: {}\n", "line 1 column 10: proxies: expected sequence start"},
      {"21 and 26 characters never match", "external-controller-x: 1\nglobal-client-fingerprints: 2\n",
       R"({"extra":{"external-controller-x":1,"global-client-fingerprints":2}})"},
      {"near misses", "Mode: rule\nmixed_port: 1\n\"port \": 2\nport-: 3\n",
       R"({"extra":{"Mode":"rule","mixed_port":1,"port ":2,"port-":3}})"},
      {"23-digit integer reads as a float", "x: 100000000000000000000000\n", R"({"extra":{"x":1e23}})"},
      {"tagged integer beyond 64 bits", "x: !!int 100000000000000000000000\n",
       "line 1 column 10: invalid !!int scalar `100000000000000000000000`"},
      {"unknown value with a null key", "x: {~: 1}\n", "line 1 column 1: null mapping key"},
      {"repeated key inside an unknown value", "x: {a: 1, a: 2}\n",
       "line 1 column 11: x: duplicate mapping key `a` \u2014 distinct YAML scalars read as the same string"},
      {"yaml syntax error", "port: [1,\n",
       "line 2 column 1: did not find expected node content (while parsing a flow node at line 2 column 1)"},
  };
  run(cases);
}

// The dump goes through sorted JSON objects and could hide the order, so the container itself is
// walked here.
TEST(RootDocument, ExtraIsOrderedByKeyBytes) {
  // The keys stand in mixed order on purpose. In bytes, B is 0x42, _ is 0x5F, the small letters
  // start at 0x61 and the accented letter starts with 0xC3 in UTF-8, so it comes last even though
  // a dictionary would put it near e.
  auto r = yaml_tree::read_document("zeta: 1\nalpha: 2\nmid: 3\n\"\u00e9\": 4\nB: 5\n_: 6\n");
  // Stops with the error text, since `r` is dereferenced below.
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->extra) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "alpha", "mid", "zeta", "\u00e9"}));
}

// Only the top-level keys change places. The entries inside `hosts` and the elements of `rules`
// and `proxies` stand in the same order in both texts, because their order is part of the record.
TEST(RootDocument, KeyOrderDoesNotMatter) {
  const std::string a = R"(port: 1
rules: [a, b]
hosts: {c: x, a: y}
zeta: 1
alpha: 2
proxies: [{name: p1}, {name: p2}]
)";
  // Holds the same six keys as the first text; `zeta` and `alpha`, which are unknown, are moved
  // too, so `extra` is covered as well.
  const std::string b = R"(alpha: 2
proxies: [{name: p1}, {name: p2}]
zeta: 1
hosts: {c: x, a: y}
rules: [a, b]
port: 1
)";
  EXPECT_EQ(read_text(a), read_text(b));
}

// Checks that the lookup is the inverse of the table: each name has to lead back to its own
// position, which also fails if a name stands in the table twice.
TEST(RootDocument, KeyIndex) {
  for (std::size_t i = 0; i < kTopLevelKeyCount; ++i) {
    // The lookup returns a signed int, as it needs -1 for unknown names, so the position is cast
    // before the comparison.
    EXPECT_EQ(top_level_key_index(kTopLevelKeys[i]), static_cast<int>(i)) << kTopLevelKeys[i];
  }
  // The lookup is exact: the empty name, another letter case, a trailing blank and a known name
  // with something added all give -1.
  EXPECT_EQ(top_level_key_index(""), -1);
  EXPECT_EQ(top_level_key_index("Port"), -1);
  EXPECT_EQ(top_level_key_index("ntp "), -1);
  EXPECT_EQ(top_level_key_index("global-client-fingerprint-x"), -1);
}

// ---------------------------------------------------------------------------
// Inbound, mode and logging keys.

TEST(RootDocument, InboundModeLogging) {
  static const Case cases[] = {
      {"port forms", "port: 7890\nsocks-port: \"7890\"\nmixed-port: 0x1ED2\n",
       R"({"port":7890,"socks-port":7890,"mixed-port":7890})"},
      {"socks-port 0", "socks-port: 0\n", R"({"socks-port":0})"},
      {"socks-port quoted 007", "socks-port: \"007\"\n", "line 1 column 13: socks-port: invalid u16"},
      {"socks-port plus and blanks", "socks-port: \"+1080\"\nport: \" 1080 \"\n",
       R"({"port":1080,"socks-port":1080})"},
      {"mixed-port 65535", "mixed-port: 65535\n", R"({"mixed-port":65535})"},
      {"mixed-port 65536", "mixed-port: 65536\n", "line 1 column 13: mixed-port: invalid u16"},
      {"port float", "port: 8080.0\n", "line 1 column 7: port: invalid u16"},
      {"port negative", "port: -1\n", "line 1 column 7: port: invalid u16"},
      {"port boolean", "port: true\n", "line 1 column 7: port: invalid u16"},
      {"port sequence", "port: [1]\n", "line 1 column 7: port: expected string scalar"},
      {"allow-lan forms", "allow-lan: TRUE\nipv6: \" false \"\n", R"({"allow-lan":true,"ipv6":false})"},
      {"allow-lan yes", "allow-lan: yes\n",
       "line 1 column 12: allow-lan: invalid boolean (strict mode expects true/false)"},
      {"allow-lan 1", "allow-lan: 1\n",
       "line 1 column 12: allow-lan: invalid boolean (strict mode expects true/false)"},
      {"allow-lan tagged", "allow-lan: !!str true\n", "line 1 column 18: allow-lan: invalid boolean"},
      {"ipv6 mapping", "ipv6:\n  a: 1\n", "line 2 column 3: ipv6: expected string scalar"},
      {"texts as written", "mode: Global\nlog-level: 5\nbind-address: \"*\"\n",
       R"({"bind-address":"*","mode":"Global","log-level":"5"})"},
      {"log-level hex spelling", "log-level: 0x10\nmode: rules\n", R"({"mode":"rules","log-level":"0x10"})"},
      {"bind-address sequence", "bind-address: [a]\n",
       "line 1 column 15: bind-address: expected string scalar"},
      {"mode tagged int", "mode: !!int 5\n",
       "line 1 column 13: mode: cannot deserialize tagged scalar into string"},
      {"only mode", "mode: direct\n", R"({"mode":"direct"})"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// Controller and web UI keys.

TEST(RootDocument, ControllerAndUi) {
  // Two kinds of text reader meet here. `external-controller` and `secret` keep the spelling, so
  // 0012 stays "0012", while the -tls, -unix and -pipe keys print the resolved value: 0x10 becomes
  // "16" and 1.50 becomes "1.5". The CORS block is lenient as well: `Yes` counts as true, which
  // the strict booleans refuse, and a null origin turns into an empty string where a null rule is
  // an error. A single origin is still not taken as a list.
  static const Case cases[] = {
      {"controller plain and quoted",
       "external-controller: 127.0.0.1:9090\nexternal-ui: \"127.0.0.1:9090\"\n",
       R"({"external-controller":"127.0.0.1:9090","external-ui":"127.0.0.1:9090"})"},
      {"controller number keeps digits", "external-controller: 9090\nsecret: 0012\n",
       R"({"external-controller":"9090","secret":"0012"})"},
      {"lenient texts",
       "external-controller-tls: 0x10\nexternal-controller-unix: true\nexternal-controller-pipe: 1.50\n",
       R"({"external-controller-tls":"16","external-controller-unix":"true","external-controller-pipe":"1.5"})"},
      {"lenient number", "external-controller-tls: 9443\nexternal-controller-pipe: ~\n",
       R"({"external-controller-tls":"9443"})"},
      {"lenient sequence", "external-controller-tls: [a]\n",
       "line 1 column 26: external-controller-tls: cannot unmarshal sequence into string"},
      {"lenient mapping", "external-controller-unix: {a: 1}\n",
       "line 1 column 27: external-controller-unix: cannot unmarshal mapping into string"},
      {"secret mapping", "secret: {a: 1}\n", "line 1 column 9: secret: expected string scalar"},
      {"cors string", "external-controller-cors: x\n",
       "line 1 column 27: external-controller-cors: expected mapping start"},
      {"cors null and empty", "external-controller-cors:\ntls: {}\n", R"({"tls":{}})"},
      {"cors empty", "external-controller-cors: {}\n", R"({"external-controller-cors":{}})"},
      {"cors origins",
       "external-controller-cors:\n  allow-origins: [\"*\", ~, 8080]\n  allow-private-network: Yes\n",
       R"({"external-controller-cors":{"allow-origins":["*","","8080"],"allow-private-network":true}})"},
      {"cors single origin", "external-controller-cors:\n  allow-origins: \"*\"\n",
       "line 2 column 18: external-controller-cors.allow-origins: cannot unmarshal string into a list of "
       "strings"},
      {"tls sequence", "tls: [a]\n", "line 1 column 6: tls: expected mapping start"},
      {"tls fields and extra", "tls:\n  certificate: 123\n  foo: bar\n  ech-key: {a: 1}\n",
       R"({"tls":{"certificate":"123","ech-key":{"a":1},"extra":{"foo":"bar"}}})"},
      {"tls certificate twice", "tls:\n  certificate: a\n  certificate: b\n",
       "line 3 column 3: tls: duplicate mapping key `certificate` \u2014 distinct YAML scalars read as the "
       "same string"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// Section keys.

TEST(RootDocument, Sections) {
  // A null section is absent, an empty one is kept. Null elements depend on the section: a proxy
  // becomes an empty map, a rule is an error and a proxy group fails for want of its name. Raw
  // proxy entries hold resolved values, so `port: 0x10` gives 16, while the rules keep "0x10" as
  // text. A key repeated within one proxy is refused, but two proxies may share a name at this
  // stage. A bare `-` counts as null and is reported right after the dash, at column 4.
  static const Case cases[] = {
      {"proxies null, tilde", "proxies:\nrules: ~\n", "{}"},
      {"proxies empty", "proxies: []\n", R"({"proxies":[]})"},
      {"proxies null element", "proxies: [~]\n", R"({"proxies":[{}]})"},
      {"proxies raw entry", "proxies:\n  - {name: a, type: ss, port: 0x10, 8: x, nested: {b: 1}}\n",
       R"({"proxies":[{"8":"x","name":"a","nested":{"b":1},"port":16,"type":"ss"}]})"},
      {"proxies integer element", "proxies:\n  - {name: a}\n  - 1\n",
       "line 3 column 5: proxies[1]: expected mapping start"},
      {"proxies repeated key", "proxies:\n  - name: a\n    name: b\n",
       "line 3 column 5: proxies[0]: duplicate mapping key `name` \u2014 distinct YAML scalars read as the "
       "same string"},
      {"proxies same names accepted", "proxies: [{name: a}, {name: a}]\n",
       R"({"proxies":[{"name":"a"},{"name":"a"}]})"},
      {"dns empty mapping", "dns: {}\n", R"({"dns":{"extra":{}}})"},
      {"dns empty sequence", "mode: rule\ndns: []\n", "line 2 column 6: dns: expected mapping start"},
      {"rules single string", "rules: MATCH,DIRECT\n", "line 1 column 8: rules: expected sequence start"},
      {"rules plain scalars", "rules: [1, true, 0x10]\n", R"({"rules":["1","true","0x10"]})"},
      {"rules null element", "rules:\n  - MATCH,DIRECT\n  - a\n  -\n",
       "line 4 column 4: rules[2]: cannot deserialize null into string"},
      {"proxy-groups null element", "proxy-groups: [~]\n", "...proxy-groups[0]: missing field `name`"},
      {"proxy-groups entry", "proxy-groups:\n  - {name: g, type: select, proxies: [a, DIRECT]}\n",
       R"({"proxy-groups":[{"name":"g","type":"select","proxies":["a","DIRECT"]}]})"},
      {"proxy-providers empty", "proxy-providers: {}\n", R"({"proxy-providers":{}})"},
      {"proxy-providers integer entry", "proxy-providers:\n  p: 5\n",
       "line 2 column 6: proxy-providers.p: expected mapping start"},
      {"proxy-providers plain and quoted 1", "proxy-providers:\n  1: {type: file}\n  \"1\": {type: file}\n",
       "line 3 column 3: proxy-providers: duplicate mapping key `1` \u2014 distinct YAML scalars read as the "
       "same "
       "string"},
      {"rule-providers entry", "rule-providers:\n  r: {type: http, behavior: domain, url: \"http://x\"}\n",
       R"({"rule-providers":{"r":{"type":"http","behavior":"domain","url":"http://x"}}})"},
      {"sub-rules null list", "sub-rules:\n  s: ~\n", R"({"sub-rules":{"s":[]}})"},
      {"sub-rules string", "sub-rules:\n  s: x\n", "line 2 column 6: sub-rules.s: expected sequence start"},
      {"sub-rules flow sequence line", "sub-rules:\n  office:\n    - [a]\n",
       "line 3 column 7: sub-rules.office[0]: expected string scalar"},
      {"subscriptions entry", "subscriptions:\n  - {name: s, url: \"https://x\"}\n",
       R"({"subscriptions":[{"name":"s","url":"https://x","applied-proxies":[],"applied-groups":[],"applied-rules":[]}]})"},
      {"subscriptions mapping", "subscriptions: {a: 1}\n",
       "line 1 column 16: subscriptions: expected sequence start"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// General behaviour keys.

TEST(RootDocument, GeneralBehaviour) {
  // The hex 0x1F4 is 256 + 15*16 + 4 = 500, and 4294967296 is 2^32, one more than 32 bits hold.
  // The connect timeout is a bare whole number: neither a unit nor a fraction is accepted.
  // `find-process-mode` ignores letter case but not blanks, so OFF is read and " off" is refused,
  // whereas the booleans accept " TRUE ". Key names do not ignore case: `Enable` in the ledger
  // block goes to `extra` and leaves the real switch unset.
  static const Case cases[] = {
      {"all null", "strict:\ntproxy-port:\nlogbook:\ntraffic-ledger:\nfind-process-mode:\nglobal-ua:\n",
       "{}"},
      {"strict yes", "strict: \"yes\"\n",
       "line 1 column 9: strict: invalid boolean (strict mode expects true/false)"},
      {"strict TRUE with blanks", "strict: \" TRUE \"\n", R"({"strict":true})"},
      {"tproxy-port forms", "tproxy-port: \"7893\"\nredir-port: 0\n",
       R"({"tproxy-port":7893,"redir-port":0})"},
      {"tproxy-port too wide", "tproxy-port: 70000\n", "line 1 column 14: tproxy-port: invalid u16"},
      {"routing-mark hex", "routing-mark: 0x1F4\n", R"({"routing-mark":500})"},
      {"routing-mark too wide", "routing-mark: 4294967296\n", "line 1 column 15: routing-mark: invalid u32"},
      {"interface-name number and empty", "interface-name: 1234\nglobal-client-fingerprint: \"\"\n",
       R"({"interface-name":"1234","global-client-fingerprint":""})"},
      {"global-ua sequence", "global-ua: [a]\n", "line 1 column 12: global-ua: expected string scalar"},
      {"tcp-connect-timeout forms",
       "tcp-connect-timeout: 400000000\ntcp-concurrent: false\nunified-delay: true\n",
       R"({"unified-delay":true,"tcp-connect-timeout":400000000,"tcp-concurrent":false})"},
      {"tcp-connect-timeout unit", "tcp-connect-timeout: 30s\n",
       "line 1 column 22: tcp-connect-timeout: invalid u64"},
      {"tcp-connect-timeout fraction", "tcp-connect-timeout: 2.5\n",
       "line 1 column 22: tcp-connect-timeout: invalid u64"},
      {"find-process-mode case", "find-process-mode: Strict\n", R"({"find-process-mode":"strict"})"},
      {"find-process-mode OFF", "find-process-mode: OFF\n", R"({"find-process-mode":"off"})"},
      {"find-process-mode never", "find-process-mode: never\n",
       "line 1 column 20: find-process-mode: invalid find-process-mode 'never' (expected always, strict or "
       "off)"},
      {"find-process-mode leading blank", "find-process-mode: \" off\"\n",
       "line 1 column 20: find-process-mode: invalid find-process-mode ' off' (expected always, strict or "
       "off)"},
      {"find-process-mode number", "find-process-mode: 1\n",
       "line 1 column 20: find-process-mode: invalid find-process-mode '1' (expected always, strict or off)"},
      {"find-process-mode empty", "find-process-mode: \"\"\n",
       "line 1 column 20: find-process-mode: invalid find-process-mode '' (expected always, strict or off)"},
      {"find-process-mode mapping", "find-process-mode: {}\n",
       "line 1 column 20: find-process-mode: expected string scalar"},
      {"connection-notes 1", "connection-notes: 1\n",
       "line 1 column 19: connection-notes: invalid boolean (strict mode expects true/false)"},
      {"logbook empty", "logbook: {}\n", R"({"logbook":{}})"},
      {"logbook true", "logbook: true\n", "line 1 column 10: logbook: expected mapping start"},
      {"traffic-ledger switches and extra", "traffic-ledger:\n  hosts: true\n  apps: false\n  level: 3\n",
       R"({"traffic-ledger":{"hosts":true,"apps":false,"extra":{"level":3}}})"},
      {"traffic-ledger Enable", "traffic-ledger:\n  Enable: true\n",
       R"({"traffic-ledger":{"extra":{"Enable":true}}})"},
      {"logbook enable yes", "logbook:\n  enable: \"yes\"\n",
       "line 2 column 11: logbook.enable: invalid boolean (strict mode expects true/false)"},
      {"logbook enable twice", "logbook:\n  enable: true\n  enable: false\n",
       "line 3 column 3: logbook: duplicate mapping key `enable` \u2014 distinct YAML scalars read as the "
       "same string"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// Hosts, sniffer, listeners, authentication and LAN keys.

TEST(RootDocument, HostsSnifferListenersLan) {
  // Null means something different from key to key. For `hosts` it gives an empty table that is
  // present in the record, for the sniffer, the listeners and the authentication it leaves the key
  // absent, and for the two LAN lists it is an error, while an empty list is accepted there. A
  // value left out is placed right after the colon, column 17 for `lan-allowed-ips:`, and a
  // written ~ at its own column. Hosts are dumped as a list of pairs because a JSON object would
  // sort the names c, a, b and lose the document order.
  static const Case cases[] = {
      {"hosts null is an empty table", "hosts:\nsniffer: ~\nlisteners:\nauthentication: ~\n",
       R"({"hosts":[]})"},
      {"hosts empty", "hosts: {}\n", R"({"hosts":[]})"},
      {"hosts order and forms", "hosts:\n  c: 1.1.1.1\n  a: [\"2.2.2.2\", \"::1\"]\n  b: []\n",
       R"({"hosts":[["c","1.1.1.1"],["a",["2.2.2.2","::1"]],["b",[]]]})"},
      {"hosts integer value", "hosts:\n  x.com: 1\n",
       "line 2 column 10: hosts.x.com: data did not match any variant of HostsValue"},
      {"hosts mixed list", "hosts:\n  x: [a, 1]\n",
       "line 2 column 6: hosts.x: data did not match any variant of HostsValue"},
      {"hosts sequence", "hosts: [a]\n", "line 1 column 8: hosts: expected mapping start"},
      {"hosts null name", "hosts:\n  ~: a\n", "line 2 column 3: hosts: cannot deserialize null into string"},
      {"sniffer empty", "sniffer: {}\n", R"({"sniffer":{}})"},
      {"sniffer true", "sniffer: true\n", "line 1 column 10: sniffer: expected mapping start"},
      {"sniffer inner error", "sniffer:\n  enable: on\n",
       "line 2 column 11: sniffer.enable: invalid boolean (strict mode expects true/false)"},
      {"listeners empty", "listeners: []\n", R"({"listeners":[]})"},
      {"listeners second is a string", "listeners:\n  - {name: a, type: http, port: 1}\n  - x\n",
       "line 3 column 5: listeners[1]: expected mapping start"},
      {"listeners mapping", "listeners: {}\n", "line 1 column 12: listeners: expected sequence start"},
      {"authentication string", "authentication: \"u:p\"\n",
       "line 1 column 17: authentication: expected sequence start"},
      {"skip-auth-prefixes plain number", "skip-auth-prefixes: [10, 127.0.0.1/8]\n",
       R"({"skip-auth-prefixes":["10","127.0.0.1/8"]})"},
      {"lan-allowed-ips null", "lan-allowed-ips:\n",
       "line 1 column 17: lan-allowed-ips: lan-*-ips must be a list of CIDRs, not null; remove the key or "
       "supply []"},
      {"lan-allowed-ips tilde", "mode: rule\nlan-disallowed-ips: ~\n",
       "line 2 column 21: lan-disallowed-ips: lan-*-ips must be a list of CIDRs, not null; remove the key or "
       "supply []"},
      {"lan-allowed-ips empty", "lan-allowed-ips: []\n", R"({"lan-allowed-ips":[]})"},
      {"lan-disallowed-ips third null", "lan-disallowed-ips: [a, b, ~]\n",
       "line 1 column 28: lan-disallowed-ips[2]: cannot deserialize null into string"},
      {"lan-allowed-ips string", "lan-allowed-ips: 0.0.0.0/0\n",
       "line 1 column 18: lan-allowed-ips: expected sequence start"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// Geodata keys.

TEST(RootDocument, Geodata) {
  // `geodata-mode` exists at the top level and inside `geodata`; both values are kept side by side
  // and neither replaces the other here. `geoip-matcher` has no such twin, so at the top level it
  // ends up among the unknown keys. The hex 0x18 is 24, and 24.5 is refused rather than rounded.
  // The loader is a text field, so 1.50 keeps its last zero.
  static const Case cases[] = {
      {"geodata null", "geodata:\ngeox-url: ~\n", "{}"},
      {"geodata empty", "geodata: {}\ngeox-url: {}\n", R"({"geodata":{},"geox-url":{}})"},
      {"geodata sequence", "geodata: []\n", "line 1 column 10: geodata: expected mapping start"},
      {"geodata-mode twice kept apart", "geodata-mode: true\ngeodata:\n  geodata-mode: false\n",
       R"({"geodata":{"geodata-mode":false},"geodata-mode":true})"},
      {"top-level geoip-matcher is unknown", "geoip-matcher: succinct\n",
       R"({"extra":{"geoip-matcher":"succinct"}})"},
      {"geo-auto-update forms", "geo-auto-update: TRUE\ngeodata-mode: \"false\"\n",
       R"({"geo-auto-update":true,"geodata-mode":false})"},
      {"geo-auto-update yes", "geo-auto-update: yes\n",
       "line 1 column 18: geo-auto-update: invalid boolean (strict mode expects true/false)"},
      {"geo-update-interval forms", "geo-update-interval: 0x18\n", R"({"geo-update-interval":24})"},
      {"geo-update-interval fraction", "geo-update-interval: 24.5\n",
       "line 1 column 22: geo-update-interval: invalid u32"},
      {"geodata-loader float spelling", "geodata-loader: 1.50\n", R"({"geodata-loader":"1.50"})"},
      {"geosite-matcher sequence", "geosite-matcher: [a]\n",
       "line 1 column 18: geosite-matcher: expected string scalar"},
      {"geox-url inner error", "geox-url:\n  mmdb: [a]\n",
       "line 2 column 9: geox-url.mmdb: expected string scalar"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// TUN, connection-limit, keep-alive and timeout keys.

TEST(RootDocument, TunKeepAliveTimeouts) {
  // A quoted number may be hex, "0x1E" being 16 + 14 = 30, and may contain underscores, "1_0"
  // being 10, but "030" is refused for its leading zero. The sniffer's port texts are stricter and
  // refuse the underscore too. `firewall`, `udp` and `udp-timeout` are kept as JSON of any kind,
  // so false and 0 stay in the record and only null drops the key. `TUN` and `Udp` do not match
  // the known names and are kept as unknown keys without being checked.
  static const Case cases[] = {
      {"tun null", "tun:\n", "{}"},
      {"tun list", "tun: [a]\n", "line 1 column 6: tun: expected mapping start"},
      {"tun inner error", "tun:\n  enable: true\n  mtu: abc\n", "line 3 column 8: tun.mtu: invalid u16"},
      {"max-connections forms",
       "max-connections: \"100\"\ntcp-keepalive-idle: 0\ntcp-keepalive-probes: 200\n",
       R"({"max-connections":100,"tcp-keepalive-idle":0,"tcp-keepalive-probes":200})"},
      {"max-connections negative", "max-connections: -1\n", "line 1 column 18: max-connections: invalid u64"},
      {"max-connections duration", "max-connections: 30s\n",
       "line 1 column 18: max-connections: invalid u64"},
      {"max-connections list", "max-connections: [1]\n",
       "line 1 column 18: max-connections: expected string scalar"},
      {"tcp-keepalive-idle hex text", "tcp-keepalive-idle: \"0x1E\"\n", R"({"tcp-keepalive-idle":30})"},
      {"tcp-keepalive-idle leading zero", "tcp-keepalive-idle: \"030\"\n",
       "line 1 column 21: tcp-keepalive-idle: invalid u64"},
      {"tcp-keepalive-probes too wide", "tcp-keepalive-probes: 4294967296\n",
       "line 1 column 23: tcp-keepalive-probes: invalid u32"},
      {"tcp-keepalive forms", "tcp-keepalive: \"TRUE\"\ndisable-keep-alive: \" false \"\n",
       R"({"tcp-keepalive":true,"disable-keep-alive":false})"},
      {"tcp-keepalive on", "tcp-keepalive: \"on\"\n",
       "line 1 column 16: tcp-keepalive: invalid boolean (strict mode expects true/false)"},
      {"json keys keep any kind", "firewall: false\nudp: [1, {a: b}]\nudp-timeout: 0\n",
       R"({"firewall":false,"udp":[1,{"a":"b"}],"udp-timeout":0})"},
      {"udp null", "udp: ~\n", "{}"},
      {"other letter case", "TUN: {}\nUdp: 1\n", R"({"extra":{"TUN":{},"Udp":1}})"},
      {"keep-alive numbers", "keep-alive-idle: 15\nkeep-alive-interval: \"1_0\"\ntcp-idle-timeout: 600\n",
       R"({"tcp-idle-timeout":600,"keep-alive-idle":15,"keep-alive-interval":10})"},
  };
  run(cases);
}

// ---------------------------------------------------------------------------
// Profile and NTP blocks.

TEST(RootDocument, ProfileAndNtp) {
  static const Case cases[] = {
      {"both null", "profile:\nntp: ~\n", "{}"},
      {"both empty", "profile: {}\nntp: {}\n", R"({"profile":{},"ntp":{}})"},
      {"profile sequence", "profile: []\n", "line 1 column 10: profile: expected mapping start"},
      {"profile word", "profile: on\n", "line 1 column 10: profile: expected mapping start"},
      {"profile switches", "profile:\n  store-selected: true\n  store-fake-ip: false\n",
       R"({"profile":{"store-selected":true,"store-fake-ip":false}})"},
      {"profile tilde switch", "profile:\n  store-selected: ~\n", R"({"profile":{}})"},
      {"profile TRUE with blanks", "profile:\n  store-fake-ip: \" TRUE \"\n",
       R"({"profile":{"store-fake-ip":true}})"},
      {"profile yes", "profile:\n  store-selected: \"yes\"\n",
       "line 2 column 19: profile.store-selected: invalid boolean (strict mode expects true/false)"},
      {"profile capitals and extra",
       "profile:\n  Store-Selected: true\n  zeta: 1\n  alpha: [a, b]\n  n: .nan\n",
       R"({"profile":{"extra":{"Store-Selected":true,"alpha":["a","b"],"n":null,"zeta":1}}})"},
      {"profile switch twice", "profile:\n  store-selected: true\n  store-selected: false\n",
       "line 3 column 3: profile: duplicate mapping key `store-selected` \u2014 distinct YAML scalars read "
       "as the same "
       "string"},
      {"profile sequence key", "profile:\n  [a]: 1\n", "line 2 column 3: profile: expected string scalar"},
      {"profile unknown null key", "profile:\n  x: {~: 1}\n", "line 2 column 3: profile: null mapping key"},
      {"ntp true", "ntp: true\n", "line 1 column 6: ntp: expected mapping start"},
      {"ntp fields",
       "ntp:\n  enable: true\n  server: 1.50\n  port: \"0x7B\"\n  interval: 1_440\n"
       "  dialer-proxy: DIRECT\n  write-to-system: true\n",
       R"({"ntp":{"enable":true,"server":"1.50","port":123,"interval":1440,"dialer-proxy":"DIRECT",
               "write-to-system":true}})"},
      {"ntp zeros", "ntp: {port: 0, interval: \"1440\"}\n", R"({"ntp":{"port":0,"interval":1440}})"},
      {"ntp port too wide", "ntp:\n  port: 70000\n", "line 2 column 9: ntp.port: invalid u16"},
      {"ntp interval negative", "ntp:\n  interval: -5\n", "line 2 column 13: ntp.interval: invalid u64"},
      {"ntp interval fraction", "ntp:\n  interval: 1.5\n", "line 2 column 13: ntp.interval: invalid u64"},
      {"ntp server mapping", "ntp:\n  server: {a: 1}\n",
       "line 2 column 11: ntp.server: expected string scalar"},
      {"ntp capitals and underscores", "ntp:\n  Enable: true\n  write_to_system: true\n",
       R"({"ntp":{"extra":{"Enable":true,"write_to_system":true}}})"},
      {"ntp server twice", "ntp:\n  server: a\n  server: b\n",
       "line 3 column 3: ntp: duplicate mapping key `server` \u2014 distinct YAML scalars read as the same "
       "string"},
  };
  run(cases);
}

// The configuration load may run the record reader on the parse thread's
// large stack; it sees the same record and the same errors.
TEST(RootDocument, RecordReaderOnTheParseThread) {
  // Does the same work as read_text, but reads the record inside the callback of
  // parse_with_big_stack. The callback wraps the tree and the source map it is handed and returns
  // the reader's result, error included, so an error of the record reader takes the same way out
  // as one of the parser.
  auto on_thread = [](std::string_view text) {
    auto r = yaml::parse_with_big_stack<RawConfig>(
        text, [](const yaml_tree::YamlMap& pairs, const yaml_tree::SourceMap& source) {
          // The access object wants a named variable because deserialize is given it as an lvalue.
          yaml_tree::YamlMapAccess map(pairs, source);
          return RawConfig::deserialize(map);
        });
    // Formats both outcomes exactly as read_text does; any difference between the two here would
    // look like a difference between the readers.
    return r ? dump(*r).dump() : r.error().to_string();
  };
  // One text for each way a reading can end: a null document, a good record with an unknown key, a
  // bad known value, a wrong kind at the top and an unknown value that cannot be converted.
  for (std::string_view text :
       {"~\n", "mode: rule\nzeta: 1\nrules: [MATCH,DIRECT]\n", "mixed-port: abc\n", "- a\n", "x: {~: 1}\n"}) {
    // Compared with the direct reading instead of fixed texts, so a changed message needs no
    // second edit here.
    EXPECT_EQ(on_thread(text), read_text(text)) << text;
  }
}

// ---------------------------------------------------------------------------
// A realistic configuration and single-character corruptions of it.

std::string full_yaml() {
  const auto path = std::filesystem::path("data") / "full.yaml";  // tests run from tests/
  // Binary mode hands the bytes to the reader without any translation of line ends. If the file
  // cannot be opened, nothing is copied and the function returns an empty string, which
  // FullConfiguration tests for.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RootDocument, FullConfiguration) {
  const std::string text = full_yaml();
  // An empty text reads as an empty record without error, as EntryAndWalk shows, so a data file
  // that was not found has to be caught before the reading.
  ASSERT_FALSE(text.empty());
  auto r = yaml_tree::read_document(text);
  // Prints the error with its position, which leads straight to the line in full.yaml.
  ASSERT_TRUE(r) << r.error().to_string();
  const RawConfig& c = *r;
  EXPECT_EQ(c.mixed_port, 7890);
  EXPECT_EQ(c.mode, "rule");
  EXPECT_EQ(c.find_process_mode, koru_common::FindProcessMode::Strict);
  // The lines below dereference these fields without further tests, so a missing section ends the
  // test here. The sniffer, the profile and the NTP block are left out because their checks test
  // for presence themselves.
  ASSERT_TRUE(c.proxies && c.proxy_groups && c.rules && c.rule_providers && c.dns && c.tun && c.listeners);
  EXPECT_EQ(c.proxies->size(), 12u);
  EXPECT_EQ(c.proxy_groups->size(), 5u);
  EXPECT_EQ(c.rule_providers->size(), 3u);
  EXPECT_EQ(c.listeners->size(), 3u);
  // The last rule is compared as text, commas included: at this stage a rule is one string and has
  // not been split into its parts.
  EXPECT_EQ(c.rules->back(), "MATCH,Proxy");
  // A proxy is still a raw map of keys to JSON values here, so its name is looked up by the YAML
  // key; at() throws if the key is missing.
  EXPECT_EQ(c.proxies->front().at("name"), "hk-ss-01");
  // Comparing with `true` asks for a switch that is both set and on. Testing the optional alone
  // would also pass for a switch that is set to false.
  EXPECT_TRUE(c.sniffer && c.sniffer->enable == true);
  EXPECT_TRUE(c.dns->nameserver_policy && !c.dns->nameserver_policy->empty());
  EXPECT_TRUE(c.tun->enable);
  EXPECT_TRUE(c.profile && c.profile->store_selected == true);
  EXPECT_TRUE(c.ntp && c.ntp->server == "time.example.org");
  // The file is meant to use known top-level keys only. A misspelled key there, or a key dropped
  // from the reader, turns up here and is printed by name.
  EXPECT_TRUE(c.extra.empty()) << json(c.extra).dump();
}

// Replaces the first occurrence of `from` (which must be present) by `to`;
// each pair differs in one character.
std::string corrupt(const std::string& text, std::string_view from, std::string_view to) {
  // Only the first match is replaced, so `from` has to be long enough to hit the intended place.
  // The dns switch, for example, is searched together with the start of the next line, because
  // `enable: true` alone also occurs in other blocks.
  const auto at = text.find(from);
  // EXPECT and not ASSERT, because gtest's ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw. The unchanged text is returned instead, and the caller then
  // reports the case by name because the text reads without error.
  if (at == std::string::npos) return text;
  std::string out = text;
  out.replace(at, from.size(), to);
  return out;
}

TEST(RootDocument, FullConfigurationCorruptions) {
  struct Corruption {
    const char* name;
    const char* from;
    const char* to;
    const char* want;
  };
  // The line numbers are those of data/full.yaml, so adding or removing a line there shifts the
  // expected positions after it. Several corruptions swap a zero for the letter O. `tipe` is not
  // refused itself: it counts as unknown, and the group then fails at its start for the missing
  // `type`. The tag and the unclosed list fail in the YAML parser, so their messages have no key
  // path. `tru ` ends in a blank to keep the length.
  static const Corruption cases[] = {
      {"mixed-port letter", "mixed-port: 7890", "mixed-port: 789O",
       "line 4 column 13: mixed-port: invalid u16"},
      {"allow-lan word", "allow-lan: false", "allow-lan: falsy",
       "line 6 column 12: allow-lan: invalid boolean (strict mode expects true/false)"},
      {"find-process-mode typo", "find-process-mode: strict", "find-process-mode: strick",
       "line 10 column 20: find-process-mode: invalid find-process-mode 'strick' (expected always, strict or "
       "off)"},
      {"dns enable word", "  enable: true\n  listen", "  enable: truu\n  listen",
       "line 22 column 11: dns.enable: invalid boolean (strict mode expects true/false)"},
      {"second proxy repeats name", "  - name: hk-vmess-02\n    type: vmess",
       "  - name: hk-vmess-02\n    name: vmess",
       "line 74 column 5: proxies[1]: duplicate mapping key `name` \u2014 distinct YAML scalars read as the "
       "same string"},
      {"group without type key", "    type: url-test", "    tipe: url-test",
       "line 189 column 5: proxy-groups[1]: missing field `type`"},
      {"group interval letter", "interval: 600", "interval: 6O0",
       "line 200 column 15: proxy-groups[2].interval: invalid u64"},
      {"rule-provider interval letter", "interval: 86400", "interval: 8640O",
       "line 217 column 15: rule-providers.reject.interval: invalid u64"},
      {"rule line tagged", "  - GEOIP,CN,DIRECT", "  - !EOIP,CN,DIRECT",
       "line 247 column 10: did not find expected whitespace or line break (while scanning a tag at line 247 "
       "column 5)"},
      {"tun mtu letter", "mtu: 9000", "mtu: 900O", "line 254 column 8: tun.mtu: invalid u16"},
      {"listener port letter", "port: 8390", "port: 839O",
       "line 270 column 11: listeners[1].port: invalid u16"},
      {"sniffer switch", "sniffer:\n  enable: true", "sniffer:\n  enable: trux",
       "line 280 column 11: sniffer.enable: invalid boolean (strict mode expects true/false)"},
      {"profile switch cut", "store-selected: true", "store-selected: tru ",
       "line 299 column 19: profile.store-selected: invalid boolean (strict mode expects true/false)"},
      {"ntp port fraction", "port: 123", "port: 1.3", "line 305 column 9: ntp.port: invalid u16"},
      {"unclosed flow sequence", "dns-hijack: [any:53]", "dns-hijack: [any:53}",
       "line 258 column 22: did not find expected ',' or ']' (while parsing a flow sequence at line 258 "
       "column 15)"},
  };
  const std::string text = full_yaml();
  for (const auto& c : cases) {
    // With equal lengths nothing after the replaced text moves, so the expected columns hold for
    // the original file as well.
    ASSERT_EQ(std::string_view(c.from).size(), std::string_view(c.to).size()) << c.name;
    // Each case starts from the intact text, so the corruptions do not add up and the reported
    // error belongs to this change alone.
    auto r = yaml_tree::read_document(corrupt(text, c.from, c.to));
    // Has to hold before error() is asked for below; it ends the test at the first corruption that
    // is accepted.
    ASSERT_FALSE(r) << c.name << " reads without error";
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace koru_config
