// The "dns" block (with "nftset" and the policy mappings), the "hosts" table
// and the two LAN address lists.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/raw_block_dump.hpp"

namespace {

using koru_config::testing::BlockOutcome;

struct Case {
  const char* name;
  const char* yaml;
  bool ok;
  const char* expected;  // JSON dump (or "absent"), or the error text
};

void check(const Case& c, const BlockOutcome& got) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(got.ok, c.ok) << got.text;
  if (c.ok && std::string_view(c.expected) != "absent") {
    EXPECT_EQ(nlohmann::json::parse(got.text), nlohmann::json::parse(c.expected)) << got.text;
  } else {
    EXPECT_EQ(got.text, c.expected);
  }
}

const Case kDnsCases[] = {
    {"missing", "hosts: {}\n", true, "absent"},
    {"null", "dns: ~\n", true, "absent"},
    {"empty", "dns: {}\n", true, R"({"extra":{}})"},
    {"scalar", "dns: 1\n", false, "line 1 column 6: dns: expected mapping start"},
    {"texts and lists",
     "dns:\n  enable: true\n  enhanced-mode: whatever\n  nameserver: [1.1.1.1, 53]\n  fallback: []\n"
     "  listen: 0.0.0.0:53\n",
     true,
     R"({"enable":true,"enhanced-mode":"whatever","nameserver":["1.1.1.1","53"],"fallback":[],
         "listen":"0.0.0.0:53","extra":{}})"},
    {"nameserver single text", "dns:\n  nameserver: 1.1.1.1\n", false,
     "line 2 column 15: dns.nameserver: expected sequence start"},
    {"boolean refused", "dns:\n  use-hosts: yes\n", false,
     "line 2 column 14: dns.use-hosts: invalid boolean (strict mode expects true/false)"},
    {"Enable is unknown", "dns:\n  Enable: true\n  timeout: 5\n", true,
     R"({"extra":{"Enable":true,"timeout":5}})"},

    // Policy mappings keep document order and the form written.
    {"policy forms",
     "dns:\n  nameserver-policy:\n    z.com: 1.1.1.1\n    a.com: [tls://x, https://y]\n    e.com: []\n", true,
     R"({"nameserver-policy":[["z.com","1.1.1.1"],["a.com",["tls://x","https://y"]],["e.com",[]]],"extra":{}})"},
    {"policy integer value", "dns:\n  nameserver-policy:\n    a.com: 53\n", false,
     "line 3 column 12: dns.nameserver-policy.a.com: data did not match any variant of RawNspValue"},
    {"policy list with an integer",
     "proxy:\n  x: 1\ndns:\n  proxy-server-nameserver-policy:\n    a.com: [x, 53]\n", false,
     "line 5 column 12: dns.proxy-server-nameserver-policy.a.com: data did not match any variant of "
     "RawNspValue"},
    {"policy null value", "dns:\n  nameserver-policy:\n    a.com: ~\n", false,
     "line 3 column 12: dns.nameserver-policy.a.com: data did not match any variant of RawNspValue"},
    {"policy repeated pattern", "dns:\n  nameserver-policy:\n    a.com: x\n    'a.com': y\n", false,
     "line 4 column 5: dns.nameserver-policy: duplicate mapping key `a.com` — distinct YAML scalars read as "
     "the "
     "same string"},
    {"policy not a mapping", "dns:\n  nameserver-policy: [a]\n", false,
     "line 2 column 22: dns.nameserver-policy: expected mapping start"},

    // nftset.
    {"nftset", "dns:\n  timeout: 1\n  nftset:\n    ipv4: inet#t#s4\n    timeout: 0x10\n    other: x\n", true,
     R"({"nftset":{"ipv4":"inet#t#s4","timeout":16,"extra":{"other":"x"}},"extra":{"timeout":1}})"},
    {"nftset integer", "dns:\n  nftset: 5\n", false, "line 2 column 11: dns.nftset: expected mapping start"},
    {"nftset repeated ipv4", "dns:\n  nftset:\n    ipv4: a\n    ipv4: b\n", false,
     "line 4 column 5: dns.nftset: duplicate mapping key `ipv4` — distinct YAML scalars read as the same "
     "string"},

    // Sub-readers of the section blocks.
    {"response-rules", "dns:\n  response-rules:\n    - match: a.com\n      action: nodata\n", true,
     R"({"response-rules":[{"match":"a.com","action":"nodata"}],"extra":{}})"},
    {"response-rules mapping", "dns:\n  response-rules: {}\n", false,
     "line 2 column 19: dns.response-rules: expected sequence start"},
    {"response-rules empty", "dns:\n  response-rules: []\n", true, R"({"response-rules":[],"extra":{}})"},
    {"fallback-filter", "dns:\n  fallback-filter:\n    geoip: true\n    geoip-code: CN\n", true,
     R"({"fallback-filter":{"geoip":true,"geoip-code":"CN","extra":{}},"extra":{}})"},
    {"fallback-filter text", "dns:\n  fallback-filter: x\n", false,
     "line 2 column 20: dns.fallback-filter: expected mapping start"},

    {"unknown with null mapping key", "dns:\n  other: {~: 1}\n", false,
     "line 2 column 3: dns: null mapping key"},
};

TEST(DnsBlock, GoldenCases) {
  for (const Case& c : kDnsCases) check(c, koru_config::testing::read_dns(c.yaml));
}

const Case kHostsCases[] = {
    {"null table", "hosts: ~\n", true, "[]"},
    {"empty table", "hosts: {}\n", true, "[]"},
    {"scalar", "hosts: x\n", false, "line 1 column 8: hosts: expected mapping start"},
    {"forms in document order",
     "hosts:\n  z.lan: 127.0.0.1\n  '*.a.lan': [10.0.0.1, '::1']\n  e.lan: []\n  Z.lan: 1.2.3.4\n  8: x\n",
     true,
     R"([["z.lan","127.0.0.1"],["*.a.lan",["10.0.0.1","::1"]],["e.lan",[]],["Z.lan","1.2.3.4"],["8","x"]])"},
    {"number value", "hosts:\n  a: 8\n", false,
     "line 2 column 6: hosts.a: data did not match any variant of HostsValue"},
    {"boolean value", "hosts:\n  a: true\n", false,
     "line 2 column 6: hosts.a: data did not match any variant of HostsValue"},
    {"null value", "hosts:\n  a: ~\n", false,
     "line 2 column 6: hosts.a: data did not match any variant of HostsValue"},
    {"mapping value", "hosts:\n  a: {b: c}\n", false,
     "line 2 column 6: hosts.a: data did not match any variant of HostsValue"},
    {"list with a number", "hosts:\n  a: [x, 8]\n", false,
     "line 2 column 6: hosts.a: data did not match any variant of HostsValue"},
    {"keys differing in quoting", "hosts:\n  1.lan: a\n  \"1.lan\": b\n", false,
     "line 3 column 3: hosts: duplicate mapping key `1.lan` — distinct YAML scalars read as the same string"},
    {"null key", "hosts:\n  ~: a\n", false, "line 2 column 3: hosts: cannot deserialize null into string"},
};

TEST(HostsTable, GoldenCases) {
  for (const Case& c : kHostsCases) check(c, koru_config::testing::read_hosts(c.yaml));
}

TEST(LanLists, BothKeysReadAlike) {
  for (const char* key : {"lan-allowed-ips", "lan-disallowed-ips"}) {
    const std::string k = key;
    const Case cases[] = {
        {"empty", "x:\n  []\n", true, "[]"},
        {"two ranges in order", "x:\n  [192.168.0.0/16, not-a-range]\n", true,
         R"(["192.168.0.0/16","not-a-range"])"},
        {"plain number kept as written", "x:\n  [0x10]\n", true, R"(["0x10"])"},
        {"null", "x:\n  ~\n", false,
         "line 2 column 3: x: lan-*-ips must be a list of CIDRs, not null; remove the key or supply []"},
        {"single text", "x:\n  10.0.0.0/8\n", false, "line 2 column 3: x: expected sequence start"},
        {"mapping", "x:\n  {}\n", false, "line 2 column 3: x: expected sequence start"},
        {"null element", "x:\n  [a, ~]\n", false,
         "line 2 column 7: x[1]: cannot deserialize null into string"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(k);
      std::string yaml = k + std::string(c.yaml).substr(1);
      std::string expected = c.expected;
      if (const auto at = expected.find(": x"); !c.ok && at != std::string::npos)
        expected.replace(at + 2, 1, k);
      check(Case{c.name, yaml.c_str(), c.ok, expected.c_str()}, koru_config::testing::read_lan(yaml, k));
    }
  }
}

}  // namespace
