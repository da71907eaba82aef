// Listener entries: required keys, every value form, the TUN keys shared with
// the "tun" block, users, simple-obfs, WireGuard peers and unknown keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/raw_block_dump.hpp"

namespace {

using koru_config::testing::BlockOutcome;
using koru_config::testing::read_listeners;
using koru_config::testing::read_tun;

struct Case {
  const char* name;
  const char* yaml;
  bool ok;
  const char* expected;  // JSON dump of the listener list, or the error text
};

void check(const Case& c, const BlockOutcome& got) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(got.ok, c.ok) << got.text;
  if (c.ok) {
    EXPECT_EQ(nlohmann::json::parse(got.text), nlohmann::json::parse(c.expected)) << got.text;
  } else {
    EXPECT_EQ(got.text, c.expected);
  }
}

#define L(body) "listeners:\n  - name: a\n    type: mixed\n" body

const Case kEntryCases[] = {
    // Required keys and element kinds.
    {"neither name nor type", "listeners:\n  - port: 1\n", false,
     "line 2 column 5: listeners[0]: missing field `name`"},
    {"name only", "listeners:\n  - name: a\n", false, "line 2 column 5: listeners[0]: missing field `type`"},
    {"missing name reported before unknown values are converted", "listeners:\n  - other: {~: 1}\n", false,
     "line 2 column 5: listeners[0]: missing field `name`"},
    {"unknown value with a null mapping key", "listeners:\n  - name: a\n    type: mixed\n    other: {~: 1}\n",
     false, "line 2 column 5: listeners[0]: null mapping key"},
    {"null element", "listeners:\n  - name: a\n    type: mixed\n  - ~\n", false,
     "line 4 column 5: listeners[1]: missing field `name`"},
    {"scalar element", "listeners:\n  - 5\n", false, "line 2 column 5: listeners[0]: expected mapping start"},
    {"Name is not name", "listeners:\n  - Name: a\n    type: mixed\n", false,
     "line 2 column 5: listeners[0]: missing field `name`"},
    {"name null", "listeners:\n  - name: ~\n    type: mixed\n", false,
     "line 2 column 11: listeners[0].name: cannot deserialize null into string"},
    {"name sequence", "listeners:\n  - name: [a]\n    type: mixed\n", false,
     "line 2 column 11: listeners[0].name: expected string scalar"},
    {"plain texts keep spelling",
     "listeners:\n  - name: 123\n    type: mixed\n    password: 0x1F\n    listen: 127.0.0.1:7890\n", true,
     R"([{"name":"123","type":"mixed","password":"0x1F","listen":"127.0.0.1:7890","extra":{}}])"},

    // Numbers.
    {"port forms", L("    port: 0x1F90\n    max-connections: 8_080\n"), true,
     R"([{"name":"a","type":"mixed","port":8080,"max-connections":8080,"extra":{}}])"},
    {"port quoted", L("    port: \"8080\"\n"), true,
     R"([{"name":"a","type":"mixed","port":8080,"extra":{}}])"},
    {"port too large", L("    port: 65536\n"), false, "line 4 column 11: listeners[0].port: invalid u16"},
    {"port null", L("    port: ~\n"), true, R"([{"name":"a","type":"mixed","extra":{}}])"},
    {"routing-mark max", L("    routing-mark: 0xffff_ffff\n"), true,
     R"([{"name":"a","type":"mixed","routing-mark":4294967295,"extra":{}}])"},
    {"routing-mark over", L("    routing-mark: 4294967296\n"), false,
     "line 4 column 19: listeners[0].routing-mark: invalid u32"},
    {"mtu leading zero", L("    mtu: \"01500\"\n"), false, "line 4 column 10: listeners[0].mtu: invalid u16"},
    {"mtu float", L("    mtu: 1500.5\n"), false, "line 4 column 10: listeners[0].mtu: invalid u16"},
    {"mtu sequence", L("    mtu: [1500]\n"), false,
     "line 4 column 10: listeners[0].mtu: expected string scalar"},

    // Booleans.
    {"booleans", L("    firewall: TRUE\n    udp: \" false \"\n    transparent: true\n"), true,
     R"([{"name":"a","type":"mixed","firewall":true,"udp":false,"transparent":true,"extra":{}}])"},
    {"boolean yes", L("    firewall: yes\n"), false,
     "line 4 column 15: listeners[0].firewall: invalid boolean (strict mode expects true/false)"},
    {"boolean tagged str", L("    firewall: !!str true\n"), false,
     "line 4 column 21: listeners[0].firewall: invalid boolean"},
    {"boolean mapping", L("    firewall: {}\n"), false,
     "line 4 column 15: listeners[0].firewall: expected string scalar"},

    // TUN keys on an entry of any type.
    {"tun keys on a mixed entry",
     L("    stack: system\n    device: true\n    gso: {a: 1}\n    auto-route: global\n    dns-hijack: "
       "[any:53, 53]\n"),
     true,
     R"([{"name":"a","type":"mixed","stack":"system","device":"true","gso":{"a":1},"auto-route":{"text":"global"},
         "dns-hijack":["any:53","53"],"extra":{}}])"},
    {"dns-hijack null element", L("    dns-hijack: [~]\n"), false,
     "line 4 column 18: listeners[0].dns-hijack[0]: cannot deserialize null into string"},
    {"auto-route list", L("    auto-route: [true]\n"), false,
     "line 4 column 17: listeners[0].auto-route: data did not match any variant of RawAutoRoute"},
    {"mtu-v6 nan is present null", L("    mtu-v6: .nan\n    inet6-address: ~\n"), true,
     R"([{"name":"a","type":"mixed","mtu-v6":null,"extra":{}}])"},
    {"route-address mapping with a repeated key", L("    route-address: {a: 1, a: 2}\n"), false,
     "line 4 column 27: listeners[0].route-address: duplicate mapping key `a` — distinct YAML scalars read "
     "as the "
     "same string"},
    {"mtu twice", L("    mtu: 1\n    mtu: 2\n"), false,
     "line 5 column 5: listeners[0]: duplicate mapping key `mtu` — distinct YAML scalars read as the same "
     "string"},

    // users.
    {"users in order", L("    users:\n      zed: \"1\"\n      amy: pw\n"), true,
     R"([{"name":"a","type":"mixed","users":[["zed","1"],["amy","pw"]],"extra":{}}])"},
    {"users empty", L("    users: {}\n"), true, R"([{"name":"a","type":"mixed","users":[],"extra":{}}])"},
    {"users null", L("    users: ~\n"), true, R"([{"name":"a","type":"mixed","extra":{}}])"},
    {"users sequence", L("    users: [a]\n"), false,
     "line 4 column 12: listeners[0].users: expected mapping start"},
    {"users numeric password", L("    users:\n      amy: 1234\n"), false,
     "line 5 column 7: listeners[0].users: users: password for 'amy' must be a string"},
    {"users numeric name", L("    users:\n      12: pw\n"), false,
     "line 5 column 7: listeners[0].users: users: username must be a string"},
    {"users repeated name", L("    users:\n      amy: a\n      amy: b\n"), false,
     "line 6 column 7: listeners[0].users: duplicate mapping key `amy` — distinct YAML scalars read as the "
     "same "
     "string"},

    // simple-obfs.
    {"simple-obfs empty", L("    simple-obfs: {}\n"), true,
     R"([{"name":"a","type":"mixed","simple-obfs":{"enable":false,"extra":{}},"extra":{}}])"},
    {"simple-obfs fields",
     L("    enable: false\n    simple-obfs:\n      enable: \"TRUE \"\n      mode: tls\n      host: x\n"),
     true,
     R"([{"name":"a","type":"mixed","enable":false,
         "simple-obfs":{"enable":true,"mode":"tls","extra":{"host":"x"}},"extra":{}}])"},
    {"simple-obfs enable null", L("    simple-obfs:\n      enable: ~\n"), false,
     "line 5 column 15: listeners[0].simple-obfs.enable: invalid boolean (strict mode expects true/false)"},
    {"simple-obfs boolean", L("    simple-obfs: true\n"), false,
     "line 4 column 18: listeners[0].simple-obfs: expected mapping start"},

    // peers.
    {"peers",
     L("    peers:\n      - ~\n      - public-key: 123\n        allowed-ips: [10.0.0.0/8, 5]\n"
       "        reserved: [1, 2, 3]\n        Name: x\n"),
     true,
     R"([{"name":"a","type":"mixed","peers":[{"extra":{}},
         {"public-key":"123","allowed-ips":["10.0.0.0/8","5"],"reserved":[1,2,3],"extra":{"Name":"x"}}],"extra":{}}])"},
    {"peers empty", L("    peers: []\n"), true, R"([{"name":"a","type":"mixed","peers":[],"extra":{}}])"},
    {"peers mapping", L("    peers: {}\n"), false,
     "line 4 column 12: listeners[0].peers: expected sequence start"},
    {"peer scalar element", L("    peers: [1]\n"), false,
     "line 4 column 13: listeners[0].peers[0]: expected mapping start"},
    {"peer allowed-ips single text", L("    peers:\n      - allowed-ips: 10.0.0.0/8\n"), false,
     "line 5 column 22: listeners[0].peers[0].allowed-ips: expected sequence start"},
    {"peer name twice", L("    peers:\n      - name: x\n        \"name\": y\n"), false,
     "line 6 column 9: listeners[0].peers[0]: duplicate mapping key `name` — distinct YAML scalars read as "
     "the same "
     "string"},
    {"peer unknown with null mapping key", L("    peers:\n      - other: {~: 1}\n"), false,
     "line 5 column 9: listeners[0].peers[0]: null mapping key"},
    {"peer reserved mapping with null key", L("    peers:\n      - reserved: {~: 1}\n"), false,
     "line 5 column 20: listeners[0].peers[0].reserved: cannot deserialize null into string"},

    // JSON-valued keys and unknown keys.
    {"mux-option forms", L("    mux-option: {padding: true}\n    kcp-tun: 5\n    res-tls: text\n"), true,
     R"([{"name":"a","type":"mixed","mux-option":{"padding":true},"kcp-tun":5,"res-tls":"text","extra":{}}])"},
    {"unknown keys sorted", L("    zeta: .nan\n    alpha: [true, 2]\n"), true,
     R"([{"name":"a","type":"mixed","extra":{"alpha":[true,2],"zeta":null}}])"},
};

TEST(ListenerEntry, GoldenCases) {
  for (const Case& c : kEntryCases) check(c, read_listeners(c.yaml));
}

// The keys the entry shares with the "tun" block give the same field and the
// same message in both places; only the path in front differs.
TEST(ListenerEntry, SharedTunKeysReadAsInTheTunBlock) {
  struct Shared {
    const char* key_and_value;
    const char* message;  // empty when the value reads
  };
  const Shared shared[] = {
      {"mtu: 0x5DC", ""},
      {"mtu: 65536", "invalid u16"},
      {"device: [x]", "expected string scalar"},
      {"auto-route: 1", "data did not match any variant of RawAutoRoute"},
      {"dns-hijack: any:53", "expected sequence start"},
      {"udp-timeout: -1", "invalid u64"},
      {"route-exclude-address: [fd00::/8]", ""},
  };
  for (const Shared& s : shared) {
    SCOPED_TRACE(s.key_and_value);
    const BlockOutcome tun = read_tun(std::string("tun:\n  ") + s.key_and_value + "\n");
    const BlockOutcome entry =
        read_listeners(std::string("listeners:\n  - name: a\n    type: tun\n    ") + s.key_and_value + "\n");
    ASSERT_EQ(tun.ok, entry.ok);
    if (tun.ok) {
      auto t = nlohmann::json::parse(tun.text);
      auto e = nlohmann::json::parse(entry.text)[0];
      t.erase("enable");
      e.erase("name");
      e.erase("type");
      EXPECT_EQ(t, e);
    } else {
      const std::string suffix = std::string(": ") + s.message;
      EXPECT_TRUE(tun.text.ends_with(suffix)) << tun.text;
      EXPECT_TRUE(entry.text.ends_with(suffix)) << entry.text;
      EXPECT_NE(tun.text.find(": tun."), std::string::npos) << tun.text;
      EXPECT_NE(entry.text.find(": listeners[0]."), std::string::npos) << entry.text;
    }
  }
}

}  // namespace
