// Small top-level blocks: geodata with its url block, geox-url, the
// controller's CORS and TLS blocks (with their lenient coercions), and the
// logbook and traffic-ledger switches.

#include <gtest/gtest.h>

#include "support/section_dump.hpp"

namespace koru_config {
namespace {

using namespace section_testing;

const auto kGeodata = block([](YamlMapAccess& m) { return deserialize_geodata(m); });
const auto kGeoxUrl = block([](YamlMapAccess& m) { return deserialize_geox_url(m); });
const auto kCors = block([](YamlMapAccess& m) { return deserialize_cors(m); });
const auto kTls = block([](YamlMapAccess& m) { return deserialize_controller_tls(m); });
const auto kLogbook = block([](YamlMapAccess& m) { return deserialize_logbook(m); });
const auto kTrafficLedger = block([](YamlMapAccess& m) { return deserialize_traffic_ledger(m); });

TEST(GeodataBlock, Fields) {
  const Case cases[] = {
      {"empty", "geodata: {}\n", "{}"},
      {"every field",
       "geodata:\n  mmdb-path: ./Country.mmdb\n  asn-path: 5\n  geosite-path: g.dat\n  auto-update: 'TRUE'\n"
       "  auto-update-interval: '12'\n  url: {mmdb: m, asn: a, geosite: g, geoip: x, proxy: p}\n  proxy: "
       "PROXY\n"
       "  geodata-mode: true\n  geodata-loader: dat\n  geoip-matcher: {k: [1]}\n  geosite-matcher: ~\n"
       "  auto_update: 1\n  Auto-Update: 2\n",
       R"({"mmdb-path":"./Country.mmdb","asn-path":"5","geosite-path":"g.dat","auto-update":true,
           "auto-update-interval":12,"url":{"mmdb":"m","asn":"a","geosite":"g","extra":{"geoip":"x","proxy":"p"}},
           "proxy":"PROXY","geodata-mode":true,"geodata-loader":"dat","geoip-matcher":{"k":[1]},
           "extra":{"Auto-Update":2,"auto_update":1}})"},
      {"interval zero is read", "geodata: {auto-update-interval: 0}\n", R"({"auto-update-interval":0})"},
      {"null url", "geodata: {url: ~}\n", "{}"},
      {"empty url", "geodata: {url: {}}\n", R"({"url":{}})"},
      {"url text", "geodata: {url: 'http://x'}\n", "line 1 column 16: geodata.url: expected mapping start"},
      {"url field mapping", "geodata:\n  url:\n    mmdb: [a]\n",
       "line 3 column 11: geodata.url.mmdb: expected string scalar"},
      {"interval over u32", "geodata: {auto-update-interval: 4294967296}\n",
       "line 1 column 33: geodata.auto-update-interval: invalid u32"},
      {"auto-update number", "geodata: {auto-update: 1}\n",
       "line 1 column 24: geodata.auto-update: invalid boolean (strict mode expects true/false)"},
      {"path tagged", "geodata: {mmdb-path: !!int 5}\n",
       "...geodata.mmdb-path: cannot deserialize tagged scalar into string"},
      {"repeated key", "geodata: {proxy: a, proxy: b}\n",
       "line 1 column 21: geodata: duplicate mapping key `proxy` \u2014 distinct YAML scalars read as the "
       "same string"},
  };
  run_cases(cases, kGeodata);
}

TEST(GeoxUrlBlock, Fields) {
  const Case cases[] = {
      {"four urls", "geox-url: {geoip: a, mmdb: b, asn: c, geosite: d, other: e}\n",
       R"({"geoip":"a","mmdb":"b","asn":"c","geosite":"d","extra":{"other":"e"}})"},
      {"null value", "geox-url: {geoip: ~}\n", "{}"},
      {"null block", "geox-url: ~\n", "absent"},
      {"not a mapping", "geox-url: [a]\n", "line 1 column 11: geox-url: expected mapping start"},
  };
  run_cases(cases, kGeoxUrl);
}

TEST(ControllerCorsBlock, AllowOrigins) {
  const Case cases[] = {
      {"null block", "external-controller-cors:\n", "absent"},
      {"empty block", "external-controller-cors: {}\n", "{}"},
      {"one origin", "external-controller-cors: {allow-origins: ['https://a']}\n",
       R"({"allow-origins":["https://a"]})"},
      {"empty list", "external-controller-cors: {allow-origins: []}\n", R"({"allow-origins":[]})"},
      {"lenient elements", "external-controller-cors: {allow-origins: [~, true, 8080, 1.5, 0x1F, 2.0]}\n",
       R"({"allow-origins":["","true","8080","1.5","31","2"]})"},
      {"capital key lands in extra", "external-controller-cors: {Allow-origins: [a]}\n",
       R"({"extra":{"Allow-origins":["a"]}})"},
      {"string", "external-controller-cors: {allow-origins: 'https://a'}\n",
       "line 1 column 43: external-controller-cors.allow-origins: cannot unmarshal string into a list of "
       "strings"},
      {"boolean", "external-controller-cors: {allow-origins: true}\n",
       "line 1 column 43: external-controller-cors.allow-origins: cannot unmarshal bool into a list of "
       "strings"},
      {"integer", "external-controller-cors: {allow-origins: 5}\n",
       "line 1 column 43: external-controller-cors.allow-origins: cannot unmarshal int into a list of "
       "strings"},
      {"float", "external-controller-cors: {allow-origins: 5.5}\n",
       "line 1 column 43: external-controller-cors.allow-origins: cannot unmarshal float into a list of "
       "strings"},
      {"mapping", "external-controller-cors: {allow-origins: {a: b}}\n",
       "line 1 column 43: external-controller-cors.allow-origins: cannot unmarshal mapping into a list of "
       "strings"},
      {"element sequence", "external-controller-cors:\n  allow-origins:\n    - a\n    - [b]\n",
       "line 4 column 7: external-controller-cors.allow-origins[1]: cannot unmarshal sequence into string"},
      {"element mapping", "external-controller-cors:\n  allow-origins:\n    - {b: c}\n",
       "line 3 column 7: external-controller-cors.allow-origins[0]: cannot unmarshal mapping into string"},
      {"repeated key", "external-controller-cors: {allow-origins: [a], allow-origins: [b]}\n",
       "line 1 column 48: external-controller-cors: duplicate mapping key `allow-origins` \u2014 distinct "
       "YAML scalars "
       "read as the same string"},
  };
  run_cases(cases, kCors);
}

TEST(ControllerCorsBlock, AllowPrivateNetwork) {
  struct Form {
    const char* value;
    const char* want;  // "true", "false" or the message
  };
  const Form forms[] = {
      {"YES", "true"},
      {"On", "true"},
      {"y", "true"},
      {"'y'", "true"},
      {"Off", "false"},
      {"N", "false"},
      {"'no'", "false"},
      {"true", "true"},
      {"false", "false"},
      {"'true'", "cannot unmarshal string 'true' into bool"},
      {"''", "cannot unmarshal string '' into bool"},
      {"Maybe", "cannot unmarshal string 'Maybe' into bool"},
      {"1", "cannot unmarshal int '1' into bool"},
      {"-0x10", "cannot unmarshal int '-16' into bool"},
      {"0.5", "cannot unmarshal float '0.5' into bool"},
      {".inf", "cannot unmarshal float 'inf' into bool"},
      {"[1]", "cannot unmarshal sequence into bool"},
      {"{a: 1}", "cannot unmarshal mapping into bool"},
  };
  for (const auto& f : forms) {
    const std::string got = read_first_key(
        std::string("external-controller-cors: {allow-private-network: ") + f.value + "}\n", kCors);
    const std::string want = f.want;
    if (want == "true" || want == "false") {
      EXPECT_EQ(got, R"({"allow-private-network":)" + want + "}") << f.value;
    } else {
      EXPECT_EQ(got, "line 1 column 51: external-controller-cors.allow-private-network: " + want) << f.value;
    }
  }
  EXPECT_EQ(read_first_key("external-controller-cors: {allow-private-network: ~}\n", kCors), "{}");
}

TEST(ControllerTlsBlock, Fields) {
  const Case cases[] = {
      {"texts", "tls: {certificate: ./c.pem, private-key: ./k.pem}\n",
       R"({"certificate":"./c.pem","private-key":"./k.pem"})"},
      {"lenient texts", "tls: {certificate: 0x10, private-key: false}\n",
       R"({"certificate":"16","private-key":"false"})"},
      {"json fields",
       "tls: {client-auth-type: {mode: x}, client-auth-certificates: [a], ech-key: 5, custom-certifactes: "
       "~}\n",
       R"({"client-auth-type":{"mode":"x"},"client-auth-certificates":["a"],"ech-key":5,"custom-certifactes":null})"},
      {"usual spelling is extra", "tls: {custom-certificates: [a]}\n",
       R"({"extra":{"custom-certificates":["a"]}})"},
      {"certificate sequence", "tls: {certificate: [a]}\n",
       "line 1 column 20: tls.certificate: cannot unmarshal sequence into string"},
      {"private-key mapping", "tls: {private-key: {a: 1}}\n",
       "line 1 column 20: tls.private-key: cannot unmarshal mapping into string"},
  };
  run_cases(cases, kTls);
}

TEST(SwitchBlocks, LogbookAndTrafficLedger) {
  const Case logbook[] = {
      {"enable", "logbook: {enable: true}\n", R"({"enable":true})"},
      {"hosts is extra here", "logbook: {hosts: true, Enable: false}\n",
       R"({"extra":{"Enable":false,"hosts":true}})"},
      {"null switch", "logbook: {enable: ~}\n", "{}"},
      {"number switch", "logbook: {enable: 1}\n",
       "line 1 column 19: logbook.enable: invalid boolean (strict mode expects true/false)"},
      {"repeated key", "logbook: {enable: true, enable: false}\n",
       "line 1 column 25: logbook: duplicate mapping key `enable` \u2014 distinct YAML scalars read as the "
       "same string"},
  };
  run_cases(logbook, kLogbook);
  const Case ledger[] = {
      {"hosts only", "traffic-ledger: {hosts: false}\n", R"({"hosts":false})"},
      {"all", "traffic-ledger: {enable: 'True', hosts: true, apps: false, extra-key: [1]}\n",
       R"({"enable":true,"hosts":true,"apps":false,"extra":{"extra-key":[1]}})"},
      {"apps sequence", "traffic-ledger: {apps: [true]}\n",
       "line 1 column 24: traffic-ledger.apps: expected string scalar"},
      {"not a mapping", "traffic-ledger: true\n", "line 1 column 17: traffic-ledger: expected mapping start"},
  };
  run_cases(ledger, kTrafficLedger);
}

}  // namespace
}  // namespace koru_config
