// Which geodata files a document references, from rule-line text alone.

#include <gtest/gtest.h>

#include <string>

#include <koru_config/geodata_needs.hpp>
#include "geodata/rule_line_scan.hpp"

namespace {

using namespace koru_config;

std::string nested(int levels, std::string_view leaf) {
  std::string line(leaf);
  for (int i = 0; i < levels; ++i) line = "AND,((" + line + "))";
  return line + ",DIRECT";
}

TEST(GeodataNeeds, LineTests) {
  struct Case {
    std::string line;
    bool geoip, asn, geosite;
  };
  const Case cases[] = {
      {"GEOIP,CN,DIRECT", true, false, false},
      {" geoip , cn , Proxy", true, false, false},
      {"SRC-GEOIP,cn,DIRECT", true, false, false},
      {"GEOIP,,DIRECT", false, false, false},
      {"IP-ASN,13335,DIRECT", false, true, false},
      {"SRC-IP-ASN, 13335", false, true, false},
      {"IP-ASN,AS13335", false, false, false},
      {"GEOSITE,category-ads-all,REJECT", false, false, true},
      {"SRC-GEOSITE,cn", false, false, false},
      {"# GEOIP,CN,DIRECT", false, false, false},
      {"GEOIP,CN" + std::string(65536, ' ') + "x", false, false, false},
      {"AND,((NETWORK,TCP),(GEOIP,CN)),DIRECT", true, false, false},
      {"NOT,((GEOSITE,cn)),DIRECT", false, false, true},
      {"OR,(GEOIP,CN),DIRECT", false, false, false},
      {"PROCESS-NAME,GEOIP,CN", false, false, false},
      {"ProcessName,GEOIP,CN", false, false, false},
      {"GeoIP,CN", true, false, false},
      {"SrcGeoIP,CN", false, false, false},
      {"IPASN,13335", false, false, false},
      // Letters match case-insensitively as Unicode folds them, digits are Unicode digits.
      {"IP-A\u017fN,\u0661\u0663\u0663\u0663\u0665,DIRECT", false, true, false},
      {"GEO\u017fITE,\u212aR", false, false, true},
      {"GEOIP,\u017f", true, false, false},
      {"GEOIP,\u00e9", false, false, false},
      {"SUB-RULE,(GEOIP,CN),block", true, false, false},
      {"SUB-RULE,block", false, false, false},
      {nested(64, "GEOIP,CN"), true, false, false},
      {nested(65, "GEOIP,CN"), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule_uses_geoip(c.line), c.geoip) << c.line.substr(0, 80);
    EXPECT_EQ(rule_uses_ip_asn(c.line), c.asn) << c.line.substr(0, 80);
    EXPECT_EQ(rule_uses_geosite(c.line), c.geosite) << c.line.substr(0, 80);
  }
}

TEST(GeodataNeeds, DnsSection) {
  struct Case {
    std::string_view yaml;
    GeodataNeeds needs;
  };
  const Case cases[] = {
      {"mode: rule\n", {}},
      {"dns: {enable: true, fallback: [tls://127.0.0.1]}\n", {true, false, false}},
      {"dns: {enable: true, fallback: [tls://127.0.0.1], fallback-filter: {geoip: false}}\n", {}},
      {"dns: {enable: true, fallback: []}\n", {}},
      {"dns: {enable: false, fallback: [tls://127.0.0.1]}\n", {}},
      {"dns: {enable: true, nameserver-policy: {'GEOSITE:cn': 127.0.0.1}}\n", {false, false, true}},
      {"dns: {enable: true, nameserver-policy: {'example.com,geosite:cn': 127.0.0.1}}\n",
       {false, false, true}},
      {"dns: {enable: true, proxy-server-nameserver-policy: {'geosite:cn': 127.0.0.1}}\n", {}},
      {"dns: {enable: true, proxy-server-nameserver: [127.0.0.1], proxy-server-nameserver-policy: "
       "{'geosite:cn': "
       "127.0.0.1}}\n",
       {false, false, true}},
      {"rules: ['MATCH,DIRECT']\nsub-rules: {b: ['IP-ASN,1,DIRECT']}\n", {false, true, false}},
      {"rule-providers: {p: {type: inline, behavior: classical, payload: ['GEOSITE,cn']}}\n",
       {false, false, true}},
  };
  for (const auto& c : cases) {
    auto config = yaml_tree::read_document(c.yaml);
    ASSERT_TRUE(config) << config.error().to_string();
    const RuleLines lines = preload_rule_lines(*config);
    EXPECT_EQ(geodata_needs(*config, lines.lines), c.needs) << c.yaml;
  }
}

}  // namespace
