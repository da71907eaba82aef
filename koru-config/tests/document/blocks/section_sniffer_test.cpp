// The sniffer block: the compiler's block, the port-list grammar with its
// limits and texts, the 32-entry cap of "sniff", and the default settings.

#include <gtest/gtest.h>

#include "support/section_dump.hpp"
#include <koru_config/sniffer_config.hpp>

namespace koru_config {
namespace {

using namespace section_testing;

// Feeds small YAML texts to the sniffer block reader and compares what comes back, either the JSON
// dump of the record or the full error with line, column and path. kSniffer wraps
// deserialize_sniffer for read_first_key and run_cases. The port-list and entry-limit tests build
// their YAML with helpers, while the field tests hand literal tables to run_cases. The default
// settings are checked apart, straight on SnifferConfig::defaults() with no YAML involved.
const auto kSniffer = block([](YamlMapAccess& m) { return deserialize_sniffer(m); });

// The ports of the entry "P" read from a flow list.
std::string ports_of(const std::string& flow_list) {
  return read_first_key("sniffer:\n  sniff:\n    P: {ports: " + flow_list + "}\n", kSniffer);
}

// Both ends are included, so range(8080, 8090) gives 11 numbers; `from` above `to` gives an empty
// array. The counter is an int because a 16-bit one would wrap after 65535 and range(0, 65535)
// would not end.
json range(int from, int to) {
  json a = json::array();
  for (int p = from; p <= to; ++p) a.push_back(p);
  return a;
}

// The two similar switches land in different places. At block level `overwrite-destination` is
// unknown and goes to the block's `extra`; inside an entry `override-destination` is unknown too
// and goes to that entry's `extra`, although the block itself knows that name (see "booleans" in
// Fields).
TEST(SnifferBlock, CompilerBlock) {
  const std::string yaml =
      "sniffer:\n"
      "  enable: true\n"
      "  force-dns-mapping: true\n"
      "  parse-pure-ip: true\n"
      "  overwrite-destination: true\n"
      "  sniff:\n"
      "    HTTP:\n"
      "      ports: [80, 443, 8080-8880]\n"
      "      override-destination: true\n"
      "    TLS:\n"
      "      ports: [443, 8443]\n"
      "    QUIC:\n"
      "      ports: [443]\n"
      "  skip-domain:\n"
      "    - 'Mijia Cloud'\n"
      "    - '+.push.apple.com'\n";
  // An error text is not JSON, so a failed read makes json::parse throw here, before any
  // comparison.
  const json got = json::parse(read_first_key(yaml, kSniffer));
  json http_ports = json::array({80, 443});
  for (const auto& p : range(8080, 8880)) http_ports.push_back(p);
  // nlohmann takes a braced list as an object only when each element is a two-item list that
  // begins with a string. So `{443, 8443}` becomes an array, while the doubled braces around
  // "ports" make an object.
  const json want = {
      {"enable", true},
      {"force-dns-mapping", true},
      {"parse-pure-ip", true},
      {"extra", {{"overwrite-destination", true}}},
      {"sniff",
       {{"HTTP", {{"ports", http_ports}, {"extra", {{"override-destination", true}}}}},
        {"TLS", {{"ports", {443, 8443}}}},
        {"QUIC", {{"ports", {443}}}}}},
      {"skip-domain", {"Mijia Cloud", "+.push.apple.com"}},
  };
  EXPECT_EQ(want, got);
  // 80 and 443 plus 8880 - 8080 + 1 = 801 numbers of the range give 803. The count is checked by
  // hand because the expected list comes from range().
  EXPECT_EQ(got["sniff"]["HTTP"]["ports"].size(), 803u);
}

// Null and empty differ by level: a null block is absent and a null `sniff` is left out, `sniff:
// {}` stays as an empty map, and a null entry is kept as an entry without fields.
TEST(SnifferBlock, Fields) {
  // Errors point at the refused value, as column 20 for the -1 in `sniffer: {timeout: -1}`. A
  // repeated name is the exception: it is reported at the second key.
  const Case cases[] = {
      {"empty block", "sniffer: {}\n", "{}"},
      {"null block", "sniffer:\n", "absent"},
      {"null sniff", "sniffer: {sniff: ~}\n", "{}"},
      {"empty sniff", "sniffer: {sniff: {}}\n", R"({"sniff":{}})"},
      {"null entry", "sniffer: {sniff: {TLS: ~}}\n", R"({"sniff":{"TLS":{}}})"},
      {"names keep case", "sniffer: {sniff: {tls: ~, TLS: {ports: [1]}}}\n",
       R"({"sniff":{"tls":{},"TLS":{"ports":[1]}}})"},
      {"timeout text", "sniffer: {timeout: '250'}\n", R"({"timeout":250})"},
      {"domains", "sniffer: {force-domain: [a.com], skip-domain: []}\n",
       R"({"force-domain":["a.com"],"skip-domain":[]})"},
      {"booleans", "sniffer: {enable: 'False', override-destination: true}\n",
       R"({"enable":false,"override-destination":true})"},
      {"timeout negative", "sniffer: {timeout: -1}\n", "line 1 column 20: sniffer.timeout: invalid u64"},
      {"enable yes", "sniffer: {enable: yes}\n",
       "line 1 column 19: sniffer.enable: invalid boolean (strict mode expects true/false)"},
      {"skip-domain scalar", "sniffer: {skip-domain: a.com}\n",
       "line 1 column 24: sniffer.skip-domain: expected sequence start"},
      {"skip-domain null element", "sniffer:\n  skip-domain:\n    - ~\n",
       "line 3 column 7: sniffer.skip-domain[0]: cannot deserialize null into string"},
      {"sniff is a sequence", "sniffer: {sniff: [TLS]}\n",
       "line 1 column 18: sniffer.sniff: invalid type: sequence, expected a protocol \u2192 port-list map"},
      {"sniff is a string", "sniffer: {sniff: TLS}\n",
       "line 1 column 18: sniffer.sniff: invalid type: string \"TLS\", expected a protocol \u2192 port-list "
       "map"},
      {"sniff is an integer", "sniffer: {sniff: -5}\n",
       "line 1 column 18: sniffer.sniff: invalid type: integer `-5`, expected a protocol \u2192 port-list "
       "map"},
      {"entry is a list", "sniffer:\n  sniff:\n    TLS: [443]\n",
       "line 3 column 10: sniffer.sniff.TLS: expected mapping start"},
      {"repeated entry name", "sniffer:\n  sniff:\n    TLS: ~\n    TLS: ~\n",
       "line 4 column 5: sniffer.sniff: duplicate mapping key `TLS` \u2014 distinct YAML scalars read as the "
       "same string"},
  };
  run_cases(cases, kSniffer);
}

// A `-` in a text makes it a range, split at the first one: '1-2-3' leaves `2-3` as the end and
// '-80' an empty start. A YAML integer is not split, so -1 is refused as a single port.
TEST(SnifferBlock, PortList) {
  struct PortCase {
    const char* list;
    json want;  // the ports, or the error message (a string)
  };
  // These are 65536 numbers, exactly the most a list may expand to, so one more port before or
  // after them is refused.
  json zero_to_max = range(0, 65535);
  // Braces around one number give a one-element array; the empty list needs json::array() because
  // `{}` would be null. The plain 0x50 is a YAML integer and reads as 80, but hex inside a range
  // text is refused.
  const PortCase cases[] = {
      {"['8443']", {8443}},
      {"['8080 - 8090']", range(8080, 8090)},
      {"['+80']", {80}},
      {"['8080-8080']", {8080}},
      {"[65535, 0, '0']", {65535, 0, 0}},
      {"[80, 80]", {80, 80}},
      {"[\"\\u00a080\\u3000\"]", {80}},
      {"[0x50]", {80}},
      {"[]", json::array()},
      {"['0-65535']", zero_to_max},
      {"['9000-8000']", "invalid port range: 9000-8000"},
      {"['-80']", "invalid port range start: "},
      {"['80-']", "invalid port range end: "},
      {"['1-2-3']", "invalid port range end: 2-3"},
      {"[' x -5']", "invalid port range start:  x "},
      {"['1-0x10']", "invalid port range end: 0x10"},
      {"['1_0']", "invalid port: 1_0"},
      {"['8 0']", "invalid port: 8 0"},
      {"['65536']", "invalid port: 65536"},
      {"[65536]", "invalid port: 65536"},
      {"[-1]", "invalid port: -1"},
      {"[80.5]", "invalid port: 80.5"},
      {"[true]", "expected port number or range string, got: Bool(true)"},
      {"[~]", "expected port number or range string, got: Null"},
      {"[[80]]", "expected port number or range string, got: Array [Number(80)]"},
      {"[{a: \"x\"}]", "expected port number or range string, got: Object {\"a\": String(\"x\")}"},
      {"['0-65535', 1]", "port list expands beyond 65536 entries"},
      {"['0-65535', '1-1']", "port list expands beyond 65536 entries"},
      {"[1, '0-65535']", "port list expands beyond 65536 entries"},
  };
  for (const auto& c : cases) {
    const std::string got = ports_of(c.list);
    if (c.want.is_string()) {
      // The position is that of the whole list, even when a later element is at fault.
      EXPECT_EQ(got, "line 3 column 16: sniffer.sniff.P.ports: " + c.want.get<std::string>()) << c.list;
    } else {
      // Stops with the error text in the message, where json::parse would only throw.
      ASSERT_EQ(got.front(), '{') << c.list << ": " << got;
      EXPECT_EQ(json::parse(got)["sniff"]["P"]["ports"], c.want) << c.list;
    }
  }
}

// A lone port is not taken as a list of one, and "80,443" is not split at the comma.
TEST(SnifferBlock, PortsNotAList) {
  const Case cases[] = {
      {"single integer", "sniffer:\n  sniff:\n    P: {ports: 443}\n",
       "line 3 column 16: sniffer.sniff.P.ports: invalid type: integer `443`, expected a list of ports or "
       "port "
       "ranges (e.g. [80, \"8080-8880\"])"},
      {"single text", "sniffer:\n  sniff:\n    P: {ports: '80,443'}\n",
       "line 3 column 16: sniffer.sniff.P.ports: invalid type: string \"80,443\", expected a list of ports "
       "or port "
       "ranges (e.g. [80, \"8080-8880\"])"},
      {"mapping", "sniffer:\n  sniff:\n    P: {ports: {a: 1}}\n",
       "line 3 column 16: sniffer.sniff.P.ports: invalid type: map, expected a list of ports or port ranges "
       "(e.g. "
       "[80, \"8080-8880\"])"},
      {"null ports", "sniffer:\n  sniff:\n    P: {ports: ~, other: 1}\n",
       R"({"sniff":{"P":{"extra":{"other":1}}}})"},
  };
  run_cases(cases, kSniffer);
}

std::string sniff_entries(int n, const std::string& tail = "") {
  std::string yaml = "sniffer:\n  sniff:\n";
  for (int i = 0; i < n; ++i)
    yaml += "    P" + std::to_string(i) + ": {ports: [" + std::to_string(i) + "]}\n";
  return yaml + tail;
}

TEST(SnifferBlock, EntryLimit) {
  const json got = json::parse(read_first_key(sniff_entries(32), kSniffer));
  EXPECT_EQ(got["sniff"].size(), 32u);
  EXPECT_EQ(got["sniff"]["P31"]["ports"], json({31}));

  // The limit is reported at the start of the map, not at the entry that exceeds it.
  EXPECT_EQ(read_first_key(sniff_entries(33), kSniffer),
            "line 3 column 5: sniffer.sniff: sniff map exceeds 32 entries");
  // The 33rd entry is not read, but its key is still checked for repeats.
  EXPECT_EQ(read_first_key(sniff_entries(32, "    P0: x\n"), kSniffer),
            "line 35 column 5: sniffer.sniff: duplicate mapping key `P0` \u2014 distinct YAML scalars read "
            "as the same "
            "string");
  // A list as an entry fails with `expected mapping start` in Fields; getting the limit error here
  // shows that the value was left unread.
  EXPECT_EQ(read_first_key(sniff_entries(32, "    P32: [bad]\n"), kSniffer),
            "line 3 column 5: sniffer.sniff: sniff map exceeds 32 entries");
}

TEST(SnifferConfigDefaults, Values) {
  const SnifferConfig c = SnifferConfig::defaults();
  EXPECT_FALSE(c.enable);
  EXPECT_EQ(c.tls_ports, (std::vector<std::uint16_t>{443, 8443}));
  EXPECT_EQ(c.http_ports, (std::vector<std::uint16_t>{80, 8080, 8880}));
  EXPECT_TRUE(c.quic_ports.empty());
  EXPECT_TRUE(c.force_domain.empty());
  EXPECT_TRUE(c.skip_domain.empty());
  // 100'000'000 ns is 100 ms.
  EXPECT_EQ(c.timeout, std::chrono::nanoseconds(100'000'000));
  EXPECT_TRUE(c.parse_pure_ip);
  EXPECT_FALSE(c.override_destination);
}

}  // namespace
}  // namespace koru_config
