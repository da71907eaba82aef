// The readers of the profile records over both roads: one table of
// (record, input, message from JSON text, message from a parsed value).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <tarvo_profile/config.hpp>

#include "support/read_messages.hpp"

namespace tarvo_profile {
namespace {

namespace jr = json_record;
using Creds = std::optional<tarvo_node::ProxyCredentials>;

using test::parsed_message;
using test::text_message;

struct Reader {
  std::string (*text)(std::string_view);
  std::string (*parsed)(std::string_view);
};
template <class T>
constexpr Reader reader{&text_message<T>, &parsed_message<T>};

const Reader config = reader<TarvoConfig>;
const Reader proxy = reader<Proxy>;
const Reader creds = reader<Creds>;
const Reader group = reader<ProxyGroup>;
const Reader rule = reader<Rule>;

struct Case {
  Reader read;
  std::string input;
  std::string text;    // "" = reads; else the message before " at line L column C"
  const char* parsed;  // nullptr = the same message as from text
};

// The six keys a node needs, before `rest`.
std::string node(std::string_view rest = "") {
  return std::string(R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":1,"enabled":true)") +
         std::string(rest) + "}";
}
std::string with_creds(std::string_view creds_json) {
  return node(std::string(R"(,"node_credentials":)") + std::string(creds_json));
}
std::string group_of(std::string_view rest) {
  return std::string(R"({"id":"g","name":"G","type":"select","members":["a"])") + std::string(rest) + "}";
}

const std::string proxy_types = "one of `socks5`, `http`, `shadowsocks`, `vless`, `vmess`, `trojan`, `hysteria2`, `direct`";
const std::string credential_tags =
    "one of `none`, `vless`, `vmess`, `trojan`, `shadowsocks`, `hysteria2`, `socks5`, `http`, `anytls`, `snell`";
const std::string rule_kinds =
    "one of `Domain`, `DomainSuffix`, `DomainKeyword`, `IpCidr`, `GeoIp`, `GeoSite`, `Match`, `Unknown`";

TEST(ProfileRecords, ReaderTableOverBothRoads) {
  const std::string u16 = "a 16-bit unsigned integer";
  const std::string u32 = "a 32-bit unsigned integer";
  const std::string u64 = "a 64-bit unsigned integer";
  const std::vector<Case> cases = {
      // the configuration model
      {config, "{}", "", nullptr},
      {config, R"({"general":{}})", "missing field `system_proxy`", nullptr},
      {config, R"({"general":{"system_proxy":true}})", "missing field `tun_enabled`", nullptr},
      {config, R"({"general":{"system_proxy":true,"tun_enabled":false,"tun_interface":null}})", "", nullptr},
      {config, R"({"general":{"system_proxy":"true","tun_enabled":false}})",
       "invalid type: string \"true\", expected a boolean", nullptr},
      {config, R"({"general":{"system_proxy":1,"tun_enabled":false}})",
       "invalid type: integer `1`, expected a boolean", nullptr},
      {config, R"({"dns":{"enabled":true}})", "missing field `nameservers`", nullptr},
      {config, R"({"dns":{"enabled":false,"nameservers":[]}})", "", nullptr},
      {config, R"({"dns":{"enabled":true,"nameservers":"x"}})",
       "invalid type: string \"x\", expected a sequence", nullptr},
      {config, R"({"dns":{"enabled":true,"nameservers":[1]}})", "invalid type: integer `1`, expected a string",
       nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s"}})", "missing field `mtu`", nullptr},
      {config, R"({"tun":{"gateway":"g"}})", "missing field `enabled`", nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s","mtu":65535}})", "", nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s","mtu":4294967295}})", "", nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s","mtu":-1}})",
       "invalid value: integer `-1`, expected " + u32, nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s","mtu":4294967296}})",
       "invalid value: integer `4294967296`, expected " + u32, nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s","mtu":1500.5}})",
       "invalid type: floating point `1500.5`, expected " + u32, nullptr},
      {config, R"({"tun":{"enabled":true,"gateway":"g","subnet":"s","mtu":"1500"}})",
       "invalid type: string \"1500\", expected " + u32, nullptr},
      {config, R"({"dns":{"enabled":true,"nameservers":[]},"dns":{"enabled":false,"nameservers":[]}})",
       "duplicate field `dns`", ""},
      {config, R"({"x":{"general":1},"general":{"system_proxy":true,"tun_enabled":true,"y":[{}]}})", "", nullptr},
      {config, R"([{"system_proxy":true,"tun_enabled":false}])", "", nullptr},
      {config, R"({"general":[true,false]})", "invalid length 2, expected the general settings with 3 elements",
       nullptr},
      {config, R"({"general":[true,false,null]})", "", nullptr},
      {config, R"({"tun":null})", "invalid type: null, expected the TUN settings", nullptr},
      {config, R"("x")", "invalid type: string \"x\", expected the profile configuration", nullptr},
      {config, R"([null,null])", "invalid type: null, expected the general settings", nullptr},
      {config, R"([{"system_proxy":true,"tun_enabled":false},null])", "invalid type: null, expected the DNS settings",
       nullptr},
      {config, R"([[true,true,null],[true,[],null],[true,"g","s",1],[],[],[],1])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {config, R"({"proxies":{}})", "invalid type: map, expected a sequence", nullptr},
      {config, R"({"proxies":["x"]})", "invalid type: string \"x\", expected a proxy node", nullptr},
      {config, R"({"proxy_groups":[1]})", "invalid type: integer `1`, expected a proxy group", nullptr},
      {config, R"({"rules":[true]})", "invalid type: boolean `true`, expected a rule", nullptr},
      // the proxy node
      {proxy, node(), "", nullptr},
      {proxy, "{}", "missing field `id`", nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":1})", "missing field `enabled`",
       nullptr},
      {proxy, R"({"id":"n","proxy_type":"vless","server":"h","enabled":true})", "missing field `name`", nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"SOCKS5","server":"h","port":1,"enabled":true})",
       "unknown variant `SOCKS5`, expected " + proxy_types, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"Vless","server":"h","port":1,"enabled":true})",
       "unknown variant `Vless`, expected " + proxy_types, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"anytls","server":"h","port":1,"enabled":true})",
       "unknown variant `anytls`, expected " + proxy_types, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"snell","server":"h","port":1,"enabled":true})",
       "unknown variant `snell`, expected " + proxy_types, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":{"vless":null},"server":"h","port":1,"enabled":true})", "",
       nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":{"vless":1},"server":"h","port":1,"enabled":true})",
       "invalid type: integer `1`, expected null", nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":{"vless":null,"http":null},"server":"h","port":1,"enabled":true})",
       "expected `}`", "invalid value: map, expected map with a single key"},
      {proxy, R"({"id":"n","name":"N","proxy_type":{},"server":"h","port":1,"enabled":true})",
       "expected a variant name", "invalid value: map, expected map with a single key"},
      {proxy, R"({"id":"n","name":"N","proxy_type":3,"server":"h","port":1,"enabled":true})",
       "expected a variant name or an object", "invalid type: integer `3`, expected string or map"},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":0,"enabled":true})", "", nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":65535,"enabled":true})", "", nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":65536,"enabled":true})",
       "invalid value: integer `65536`, expected " + u16, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":-1,"enabled":true})",
       "invalid value: integer `-1`, expected " + u16, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":443.0,"enabled":true})",
       "invalid type: floating point `443.0`, expected " + u16, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":4.43e2,"enabled":true})",
       "invalid type: floating point `443.0`, expected " + u16, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":"443","enabled":true})",
       "invalid type: string \"443\", expected " + u16, nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":1,"port":1,"enabled":true})",
       "duplicate field `port`", ""},
      {proxy, R"({"id":null})", "invalid type: null, expected a string", nullptr},
      {proxy, R"({"id":"n","name":"N","proxy_type":"vless","server":"h","port":1,"enabled":null})",
       "invalid type: null, expected a boolean", nullptr},
      {proxy, node(R"(,"credentials":null)"), "invalid type: null, expected the login credentials", nullptr},
      {proxy, node(R"(,"credentials":{"user":"u"})"), "", nullptr},
      {proxy, node(R"(,"credentials":["u"])"), "invalid length 1, expected the login credentials with 2 elements",
       nullptr},
      {proxy, node(R"(,"credentials":["u",null,1])"), "trailing characters",
       "invalid length 3, expected fewer elements in array"},
      {proxy, node(R"(,"credentials":"u")"), "invalid type: string \"u\", expected the login credentials", nullptr},
      {proxy, node(R"(,"tls":null,"skip_cert_verify":null,"flow":"x","group":{"a":[1]})"), "", nullptr},
      {proxy, node(R"(,"tls":"yes")"), "invalid type: string \"yes\", expected a boolean", nullptr},
      {proxy, node(R"(,"uuid":1)"), "invalid type: integer `1`, expected a string", nullptr},
      {proxy, node(R"(,"node_options":{"tags":["a"],"alpn":["h2"],"reality":{"public_key":"k"}})"), "", nullptr},
      {proxy, node(R"(,"node_options":{"tags":"a"})"), "invalid type: string \"a\", expected a sequence", nullptr},
      {proxy, R"(["n","N","vless","h",1,true,{},null,null,null,null,null,null,null])", "", nullptr},
      {proxy, R"(["n","N","vless","h",1,true,{},null,null,null,null,null,null,null,null])", "", nullptr},
      {proxy, R"(["n","N","vless","h",1,true,{},null,null,null,null,null,null])",
       "invalid length 13, expected a proxy node with 15 elements", nullptr},
      {proxy, R"(["n","N","vless","h",1,true])", "invalid length 7, expected a proxy node with 15 elements",
       nullptr},
      {proxy, R"(["n","N","vless","h",1,true,{},null,null,null,null,null,null,null,null,null])",
       "trailing characters", "invalid length 16, expected fewer elements in array"},
      // node credentials
      {creds, "null", "", nullptr},
      {creds, R"({"type":"none"})", "", nullptr},
      {creds, R"({"type":"none","uuid":{"x":1},"password":5})", "", nullptr},
      {creds, "{}", "missing field `type`", nullptr},
      {creds, "[]", "missing field `type`", nullptr},
      {creds, R"("vless")", "invalid type: string \"vless\", expected ProxyCredentials", nullptr},
      {creds, "7", "invalid type: integer `7`, expected ProxyCredentials", nullptr},
      {creds, R"({"type":"vless"})", "missing field `uuid`", nullptr},
      {creds, R"({"type":"trojan"})", "missing field `password`", nullptr},
      {creds, R"({"type":"hysteria2"})", "missing field `password`", nullptr},
      {creds, R"({"type":"anytls"})", "missing field `password`", nullptr},
      {creds, R"({"type":"snell"})", "missing field `psk`", nullptr},
      {creds, R"({"type":"shadowsocks"})", "missing field `method`", nullptr},
      {creds, R"({"type":"shadowsocks","method":"m"})", "missing field `password`", nullptr},
      {creds, R"({"type":"socks5"})", "", nullptr},
      {creds, R"({"type":"http"})", "", nullptr},
      {creds, R"({"type":"VLESS","uuid":"u"})", "unknown variant `VLESS`, expected " + credential_tags, nullptr},
      {creds, R"({"type":"Vless","uuid":"u"})", "unknown variant `Vless`, expected " + credential_tags, nullptr},
      {creds, R"({"type":" vless","uuid":"u"})", "unknown variant ` vless`, expected " + credential_tags, nullptr},
      {creds, R"({"type":1})", "invalid type: integer `1`, expected variant identifier", nullptr},
      {creds, R"({"type":null})", "invalid type: null, expected variant identifier", nullptr},
      {creds, R"({"type":{}})", "invalid type: map, expected variant identifier", nullptr},
      {creds, R"({"uuid":"u","flow":null,"type":"vless"})", "", nullptr},
      {creds, R"({"type":"trojan","password":"p","uuid":[1],"psk":{}})", "", nullptr},
      {creds, R"({"type":"vmess","uuid":"u","alter_id":65535})", "", nullptr},
      {creds, R"({"type":"vmess","uuid":"u","alter_id":65536})", "invalid value: integer `65536`, expected " + u16,
       nullptr},
      {creds, R"({"type":"snell","psk":"k","version":255})", "", nullptr},
      {creds, R"({"type":"snell","psk":"k","version":6})", "", nullptr},
      {creds, R"({"type":"snell","psk":"k","version":256})",
       "invalid value: integer `256`, expected an 8-bit unsigned integer", nullptr},
      {creds, R"({"type":"snell","psk":"k","version":-3})",
       "invalid value: integer `-3`, expected an 8-bit unsigned integer", nullptr},
      {creds, R"({"type":"hysteria2","password":"p","up_mbps":4294967296})",
       "invalid value: integer `4294967296`, expected " + u32, nullptr},
      {creds, R"({"type":"hysteria2","password":"p","down_mbps":-1})", "invalid value: integer `-1`, expected " + u32,
       nullptr},
      {creds, R"({"type":"hysteria2","password":"p","up_mbps":10.5})",
       "invalid type: floating point `10.5`, expected " + u32, nullptr},
      {creds, R"({"type":"hysteria2","password":"p","up_mbps":1e3})",
       "invalid type: floating point `1000.0`, expected " + u32, nullptr},
      {creds, R"({"type":"hysteria2","password":"p","up_mbps":"10"})",
       "invalid type: string \"10\", expected " + u32, nullptr},
      {creds, R"({"type":"vless","uuid":null})", "invalid type: null, expected a string", nullptr},
      {creds, R"({"type":"trojan","type":"trojan","password":"p"})", "duplicate field `type`", ""},
      {creds, R"({"type":"vless","type":"trojan","password":"p"})", "duplicate field `type`", ""},
      {creds, R"({"type":"trojan","password":"p","password":"q"})", "duplicate field `password`", ""},
      {creds, R"(["hysteria2","p",null,null])", "", nullptr},
      {creds, R"(["hysteria2","p",null])", "invalid length 2, expected the Hysteria2 credentials with 7 elements",
       nullptr},
      {creds, R"(["vless","u"])", "invalid length 1, expected the Vless credentials with 2 elements", nullptr},
      {creds, R"(["vless","u",null])", "", nullptr},
      {creds, R"(["trojan","a","b"])", "invalid length 2, expected 1 element in sequence", nullptr},
      {creds, R"(["none",1])", "invalid length 1, expected 0 elements in sequence", nullptr},
      {creds, R"(["snell","k",null,null])", "invalid length 3, expected the Snell credentials with 4 elements",
       nullptr},
      {creds, R"([1,"k"])", "invalid type: integer `1`, expected variant identifier", nullptr},
      {proxy, with_creds(R"({"type":"snell"})"), "missing field `psk`", nullptr},
      // groups and rules
      {group, group_of(""), "", nullptr},
      {group, R"({"id":"g","name":"G","type":"","members":[]})", "", nullptr},
      {group, R"({"id":"g","name":"G","type":"select","members":null})", "invalid type: null, expected a sequence",
       nullptr},
      {group, R"({"id":"g","name":"G","type":"select","members":"a"})",
       "invalid type: string \"a\", expected a sequence", nullptr},
      {group, R"({"id":"g","name":"G","type":"select","members":[null]})", "invalid type: null, expected a string",
       nullptr},
      {group, R"({"id":"g","name":"G","type":"select","members":[1]})", "invalid type: integer `1`, expected a string",
       nullptr},
      {group, group_of(R"(,"test_interval":0)"), "", nullptr},
      {group, group_of(R"(,"test_interval":18446744073709551615)"), "", nullptr},
      {group, group_of(R"(,"test_interval":-1)"), "invalid value: integer `-1`, expected " + u64, nullptr},
      {group, group_of(R"(,"test_interval":1.5)"), "invalid type: floating point `1.5`, expected " + u64, nullptr},
      {group, group_of(R"(,"test_interval":1e3)"), "invalid type: floating point `1000.0`, expected " + u64, nullptr},
      {group, group_of(R"(,"test_interval":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected " + u64, nullptr},
      {group, group_of(R"(,"test_interval":"5")"), "invalid type: string \"5\", expected " + u64, nullptr},
      {group, group_of(R"(,"test_url":null,"selected":null,"extra":{"a":{"b":[]}})"), "", nullptr},
      {group, R"({"id":"g","type":"select"})", "missing field `name`", nullptr},
      {group, R"({"name":"G"})", "missing field `id`", nullptr},
      {group, R"({"id":"g","id":"h","name":"G","type":"select","members":[]})", "duplicate field `id`", ""},
      {group, R"(["g","G","select",["a"],null,null,null])", "", nullptr},
      {group, R"(["g","G","select",["a"],null,null])", "invalid length 6, expected a proxy group with 7 elements",
       nullptr},
      {group, R"(["g","G","select",["a"],null,null,null,null])", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
      {group, "null", "invalid type: null, expected a proxy group", nullptr},
      {rule, R"({"type":"Domain","value":"a.com","target":"DIRECT","x":{}})", "", nullptr},
      {rule, R"({"type":"Unknown","value":"","target":""})", "", nullptr},
      {rule, R"({"type":{"GeoIp":null},"value":"CN","target":"DIRECT"})", "", nullptr},
      {rule, R"({"type":{"GeoIp":"x"},"value":"CN","target":"DIRECT"})", "invalid type: string \"x\", expected null",
       nullptr},
      {rule, R"({"type":"domain","value":"a","target":"t"})", "unknown variant `domain`, expected " + rule_kinds,
       nullptr},
      {rule, R"({"type":"DOMAIN","value":"a","target":"t"})", "unknown variant `DOMAIN`, expected " + rule_kinds,
       nullptr},
      {rule, R"({"type":{"Bogus":null},"value":"a","target":"t"})", "unknown variant `Bogus`, expected " + rule_kinds,
       nullptr},
      {rule, R"({"type":[],"value":"a","target":"t"})", "expected a variant name or an object",
       "invalid type: sequence, expected string or map"},
      {rule, R"({"type":"Match","value":"a"})", "missing field `target`", nullptr},
      {rule, R"({"target":"t"})", "missing field `type`", nullptr},
      {rule, R"(["Match","","t"])", "", nullptr},
      {rule, R"(["Match",""])", "invalid length 2, expected a rule with 3 elements", nullptr},
      {rule, R"("Match")", "invalid type: string \"Match\", expected a rule", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string text = c.read.text(c.input);
    if (c.text.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(text.starts_with(c.text + " at line 1 column ")) << text;
    }
    EXPECT_EQ(c.read.parsed(c.input), c.parsed ? std::string(c.parsed) : c.text);
  }
}

// What reading gives, beyond success: defaults, absences and which of two
// equal keys counts.
TEST(ProfileRecords, ReadValues) {
  auto empty = jr::read_text<TarvoConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TarvoConfig{});
  EXPECT_EQ(empty->dns.nameservers.size(), 2u);
  for (const std::string& s : empty->dns.nameservers) {
    EXPECT_TRUE(s.starts_with("https://")) << s;
    EXPECT_TRUE(s.ends_with("/dns-query")) << s;
  }
  EXPECT_NE(empty->dns.nameservers[0], empty->dns.nameservers[1]);
  EXPECT_EQ(empty->tun, (TunConfig{false, "172.16.0.1", "172.16.0.0/24", 9000}));

  auto no_range = jr::read_text<TarvoConfig>(R"({"dns":{"enabled":false,"nameservers":[]}})");
  ASSERT_TRUE(no_range);
  EXPECT_EQ(no_range->dns, (DnsConfig{false, {}, std::nullopt}));

  const std::string twice = R"({"dns":{"enabled":true,"nameservers":["a"]},"dns":{"enabled":false,"nameservers":[]}})";
  auto parsed = jr::read_json<TarvoConfig>(nlohmann::json::parse(twice));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->dns.enabled);

  auto one_general = jr::read_text<TarvoConfig>(R"([{"system_proxy":true,"tun_enabled":false}])");
  ASSERT_TRUE(one_general);
  EXPECT_TRUE(one_general->general.system_proxy);
  EXPECT_EQ(one_general->dns, DnsConfig::defaults());

  auto type_decides = jr::read_json<Creds>(nlohmann::json::parse(R"({"type":"vless","type":"trojan","password":"p"})"));
  ASSERT_TRUE(type_decides);
  EXPECT_EQ((*type_decides)->kind, tarvo_node::CredentialKind::Trojan);
  EXPECT_EQ((*type_decides)->password, "p");

  auto last_port = jr::read_json<Proxy>(nlohmann::json::parse(node(R"(,"port":7)")));
  ASSERT_TRUE(last_port);
  EXPECT_EQ(last_port->port, 7);

  auto array_group = jr::read_text<ProxyGroup>(R"(["g","G","select",["a"],null,null,null])");
  auto object_group = jr::read_text<ProxyGroup>(group_of(""));
  ASSERT_TRUE(array_group && object_group);
  EXPECT_EQ(*array_group, *object_group);

  auto socks = jr::read_text<Creds>(R"({"type":"socks5"})");
  ASSERT_TRUE(socks && *socks);
  EXPECT_FALSE((*socks)->username);
  EXPECT_TRUE((*socks)->password_absent);
}

}  // namespace
}  // namespace tarvo_profile
