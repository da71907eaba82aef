// Shadowsocks (with plugin options), Trojan, HTTP, SOCKS5, Snell and AnyTLS
// entries, and the multiplexing block.

#include <gtest/gtest.h>

#include "proxies/proxy_test_util.hpp"

using namespace proxy_test;
namespace pp = koru_config::proxy_parser;

namespace {

struct Case {
  std::string json;
  std::string want;
};

}  // namespace

TEST(ShadowsocksEntry, Keys) {
  const std::string h = R"("server":"s","port":8388,"password":"pw","cipher":"aes-128-gcm")";
  const Case cases[] = {
      {with(h, ""),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=- plugin-opts=- fp=- mux=-"},
      {with(h, R"("udp":"true","plugin":null,"client-fingerprint":" Chrome")"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=- plugin-opts=- fp=chrome mux=-"},
      {with(h, R"("udp":true,"plugin":"obfs","plugin-opts":{"mode":"tls","host":"cdn"})"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=true plugin=obfs plugin-opts=host=cdn;mode=tls "
       "fp=- "
       "mux=-"},
      {with(h, R"("plugin":"","plugin-opts":5)"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin= plugin-opts=- fp=- mux=-"},
      {with(h, R"("smux":{"enabled":true,"protocol":"yamux"})"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=- plugin-opts=- fp=- "
       "mux={yamux 4/4/4 padding=false only-tcp=false brutal=-}"},
      {R"({"port":1})", "error: missing server"},
      {R"({"server":"s","port":"1"})", "error: ss: missing port"},
      {R"({"server":"s","port":1,"password":5,"cipher":"c"})", "error: missing password"},
      {R"({"server":"s","port":1,"password":"p"})", "error: missing cipher"},
      {with(h, R"("plugin":["obfs"])"), "error: ss: `plugin` must be a string"},
      {with(h, R"("client-fingerprint":true)"), "error: ss: client-fingerprint must be a string"},
      {with(h, R"("smux":{"enabled":true,"protocol":"muxcool"})"),
       "error: n: mux protocol 'muxcool' is VLESS/VMess-only; use smux/yamux/h2mux for shadowsocks nodes"},
      // What an external plugin carries; a built-in plugin's mode is its own.
      {with(h, R"("plugin":"my-plugin","plugin-mode":"tcp_and_udp")"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=my-plugin plugin-opts=- "
       "plugin-mode=tcp_and_udp fp=- mux=-"},
      {with(h, R"("plugin":"my-plugin","plugin-mode":"tcp_only")"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=my-plugin plugin-opts=- fp=- mux=-"},
      {with(h, R"("plugin":"my-plugin","plugin-mode":"TCP_AND_UDP")"),
       "error: ss[n]: `plugin-mode` must be tcp_only, udp_only or tcp_and_udp"},
      {with(h, R"("plugin":"my-plugin","plugin-mode":1)"),
       "error: ss[n]: `plugin-mode` must be tcp_only, udp_only or tcp_and_udp"},
      {with(h, R"("plugin":"kcptun","plugin-mode":"udp_only")"),
       "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=kcptun plugin-opts=- fp=- mux=-"},
  };
  koru_common::log::Capture capture;
  for (const auto& c : cases)
    EXPECT_EQ(outcome(pp::parse_ss("n", entry(c.json), *plain(), std::nullopt)), c.want) << c.json;
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"ss[n]: `plugin-mode` applies to an external SIP003 plugin only; ignored"});
  // The global fingerprint applies when the entry sets none; chained dialers accept built-in plugins.
  EXPECT_EQ(outcome(pp::parse_ss("n", entry(with(h, R"("plugin":"shadow-tls")")), *chained(),
                                 std::string("Safari"))),
            "ss s:8388 password=<2 bytes> cipher=aes-128-gcm udp=false plugin=shadow-tls plugin-opts=- "
            "fp=safari mux=-");
}

TEST(TrojanEntry, Keys) {
  const Case cases[] = {
      {R"({"server":"s","port":443,"password":"pw"})",
       "trojan s:443 password=<2 bytes> sni= skip=false udp=false mux=-"},
      {R"({"server":"s","port":443,"password":"pw","sni":5,"skip-cert-verify":true,"udp":1})",
       "trojan s:443 password=<2 bytes> sni= skip=true udp=false mux=-"},
      {R"({"server":"s","port":443,"password":"pw","sni":"x.example","udp":true})",
       "trojan s:443 password=<2 bytes> sni=x.example skip=false udp=true mux=-"},
      {R"({"server":"s","port":0,"password":"pw"})", "error: trojan: port must be non-zero"},
      {R"({"server":"s","port":443})", "error: missing password"},
      {R"({"server":"s","port":443,"password":"pw","mux":{"enabled":true,"protocol":"muxcool"}})",
       "error: n: mux protocol 'muxcool' is VLESS/VMess-only; use smux/yamux/h2mux for trojan nodes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(pp::parse_trojan("n", entry(c.json))), c.want) << c.json;
}

TEST(HttpSocksEntries, Keys) {
  std::string many_headers;
  for (int i = 0; i < 64; ++i) many_headers += fmt::format(R"("h{:02}":{},)", i, i == 0 ? "\"v\"" : "1");
  many_headers.pop_back();
  const Case http[] = {
      {R"({"server":"s","port":8080})", "http s:8080 auth=- tls=false skip=false headers=[]"},
      {R"({"server":"s","port":8080,"tls":true,"username":"","password":""})",
       "http s:8080 auth=/<0 bytes> tls=true skip=false headers=[]"},
      {R"({"server":"s","port":8080,"headers":{"X-B":"2","X-A":"1","X-N":3}})",
       "http s:8080 auth=- tls=false skip=false headers=[X-A:1,X-B:2]"},
      {R"({"server":"s","port":8080,"headers":{)" + many_headers + "}}",
       "http s:8080 auth=- tls=false skip=false headers=[h00:v]"},
      {R"({"server":"s","port":8080,"headers":{)" + many_headers + R"(,"zz":"x"}})",
       "error: http[n]: headers has 65 entries (max 64)"},
      {R"({"server":"s","port":8080,"username":"u"})",
       "error: http: both 'username' and 'password' must be set, or neither"},
      {R"({"server":"s","port":8080,"username":"u","password":1234})",
       "error: http: both 'username' and 'password' must be set, or neither"},
      {R"({"port":8080})", "error: http: missing server"},
  };
  for (const auto& c : http) EXPECT_EQ(outcome(pp::parse_http("n", entry(c.json))), c.want) << c.json;
  const Case socks[] = {
      {R"({"server":"s","port":1080})", "socks5 s:1080 auth=- tls=false skip=false udp=false"},
      {R"({"server":"s","port":1080,"udp":"true","username":"u","password":"p"})",
       "socks5 s:1080 auth=u/<1 bytes> tls=false skip=false udp=false"},
      {R"({"server":"s","port":1080,"udp":true,"tls":true,"skip-cert-verify":true})",
       "socks5 s:1080 auth=- tls=true skip=true udp=true"},
      {R"({"server":"s","port":1080,"password":"p"})",
       "error: socks5: both 'username' and 'password' must be set, or neither"},
      {R"({"server":"s"})", "error: socks5: missing port"},
  };
  for (const auto& c : socks) EXPECT_EQ(outcome(pp::parse_socks5("n", entry(c.json))), c.want) << c.json;
}

TEST(SnellEntry, Keys) {
  const std::string h = R"("server":"s","port":1,"psk":"k")";
  const std::string host253(253, 'a');
  const std::string host254(254, 'a');
  const Case cases[] = {
      {with(h, ""), "snell s:1 psk=<1 bytes> obfs=off version=v4 udp=false reuse=false mode=-"},
      {with(h, R"("version":" V4 ","udp":true,"reuse":true)"),
       "snell s:1 psk=<1 bytes> obfs=off version=v4 udp=true reuse=true mode=-"},
      {with(h, R"("version":3,"obfs-opts":{"mode":"HTTP"})"),
       "snell s:1 psk=<1 bytes> obfs=http@s version=v3 udp=false reuse=false mode=-"},
      {with(h, R"("version":5,"obfs-opts":{"mode":"tls","host":" cdn.example "})"),
       "snell s:1 psk=<1 bytes> obfs=tls@cdn.example version=v5 udp=false reuse=false mode=-"},
      {with(h, R"("obfs-opts":"http")"),
       "snell s:1 psk=<1 bytes> obfs=off version=v4 udp=false reuse=false mode=-"},
      {with(h, R"("obfs-opts":{"mode":"tls","host":")" + host253 + R"("})"),
       "snell s:1 psk=<1 bytes> obfs=tls@" + host253 + " version=v4 udp=false reuse=false mode=-"},
      {with(h, R"("obfs-opts":{"mode":"tls","host":")" + host254 + R"("})"),
       "error: snell[n]: obfs-opts.host is empty, over 253 bytes, or contains whitespace/control bytes"},
      {with(h, R"("obfs-opts":{"mode":"tls","host":"a b"})"),
       "error: snell[n]: obfs-opts.host is empty, over 253 bytes, or contains whitespace/control bytes"},
      {with(h, R"("obfs-opts":{"mode":" tls"})"),
       "error: snell[n]: obfs-opts.mode ' tls' invalid; expected one of off, http, tls"},
      {with(h, R"("version":6,"obfs-opts":{"mode":"none"},"mode":"")"),
       "snell s:1 psk=<1 bytes> obfs=off version=v6 udp=false reuse=false mode=default"},
      {with(h, R"("version":"v6","mode":" Unshaped ")"),
       "snell s:1 psk=<1 bytes> obfs=off version=v6 udp=false reuse=false mode=unshaped"},
      {with(h, R"("version":6)"), "snell s:1 psk=<1 bytes> obfs=off version=v6 udp=false reuse=false mode=-"},
      {with(h, R"("version":6,"obfs-opts":{"mode":"http"})"),
       "error: snell[n]: obfs-opts is not supported by snell v6"},
      {with(h, R"("version":6,"mode":"raw")"),
       "error: snell[n]: mode 'raw' invalid; expected one of default, unshaped, unsafe-raw"},
      {with(h, R"("version":6,"mode":1)"), "error: snell[n]: mode must be a string"},
      {with(h, R"("version":5,"mode":"default")"),
       "error: snell[n]: mode is a snell v6 option; set version: 6"},
      {with(h, R"("mode":null)"), "error: snell[n]: mode is a snell v6 option; set version: 6"},
      {with(h, R"("version":2)"),
       "error: snell[n]: version '2' is not supported; this adapter implements Snell v3 / v4 / v5 / v6 only"},
      {with(h, R"("version":" V2")"),
       "error: snell[n]: version ' V2' is not supported; this adapter implements Snell v3 / v4 / v5 / v6 "
       "only"},
      {with(h, R"("version":7)"), "error: snell[n]: unknown version '7'; valid: 3, 4, 5, 6"},
      {with(h, R"("version":true)"), "error: snell[n]: version must be an integer or string (3, 4, 5 or 6)"},
      {with(h, R"("version":null)"), "error: snell[n]: version must be an integer or string (3, 4, 5 or 6)"},
      {R"({"server":"s","port":70000,"psk":"k"})", "error: snell[n]: port 70000 exceeds 65535"},
      {R"({"server":"s","port":1})", "error: snell[n]: missing psk"},
      {R"({"port":1})", "error: snell[n]: missing server"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(pp::parse_snell("n", entry(c.json))), c.want) << c.json;
}

TEST(AnyTlsEntry, Keys) {
  const std::string h = R"("server":"s","port":443,"password":"pw")";
  const std::string backend = "is not supported by the koru core";
  const Case cases[] = {
      {with(h, ""),
       "anytls s:443 password=<2 bytes> alpn=[] sni=- skip=false fingerprint=- name-cert-verify=- fp=- "
       "udp=false"},
      {with(h, R"("sni":"x","alpn":["h2","http/1.1"],"ech-opts":{"enable":false},"fingerprint":"ab",
                  "name-cert-verify":"n.example","client-fingerprint":"Chrome","udp":true,"alpn":null)"),
       "anytls s:443 password=<2 bytes> alpn=[] sni=x skip=false fingerprint=ab name-cert-verify=n.example "
       "fp=chrome udp=true"},
      {with(h, R"("alpn":["h2"])"),
       "anytls s:443 password=<2 bytes> alpn=[h2] sni=- skip=false fingerprint=- name-cert-verify=- fp=- "
       "udp=false"},
      {with(h, R"("ech-opts":{})"),
       "error: anytls[n]: 'ech-opts' " + backend + " (the SNI would be sent in the clear)"},
      {with(h, R"("ech-opts":{"enable":true})"),
       "error: anytls[n]: 'ech-opts' " + backend + " (the SNI would be sent in the clear)"},
      {with(h, R"("certificate":null,"private-key":"x")"), "error: anytls[n]: 'certificate' " + backend},
      {with(h, R"("alpn":["h2",1])"), "error: anytls[n]: alpn entries must be strings"},
      {with(h, R"("alpn":"h2")"), "error: anytls[n]: alpn must be a string list"},
      {with(h, R"("fingerprint":12)"), "error: anytls[n]: fingerprint must be a string"},
      {with(h, R"("name-cert-verify":true)"), "error: anytls[n]: name-cert-verify must be a string"},
      {R"({"server":"s","port":443})", "error: anytls[n]: missing password"},
      {R"({"server":"s"})", "error: anytls[n]: missing port"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(pp::parse_anytls("n", entry(c.json), std::nullopt)), c.want) << c.json;

  koru_common::log::Capture capture;
  ASSERT_TRUE(pp::parse_anytls(
      "n", entry(with(h, R"("disable-reuse":true,"jls-opts":{},"idle-session-timeout":null)")),
      std::nullopt));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "anytls[n]: ignoring options not supported by the koru core: jls-opts, disable-reuse");
  EXPECT_EQ(*records[0].field("name"), "n");
  EXPECT_EQ(*records[0].field("ignored"), "jls-opts, disable-reuse");
}

TEST(ShadowsocksPluginOptions, Flattening) {
  struct PluginCase {
    std::string json;
    std::optional<std::string> want;
    std::vector<std::string> warnings;
  };
  const PluginCase cases[] = {
      {R"("obfs=tls;obfs-host=cdn")", "obfs=tls;obfs-host=cdn", {}},
      {R"({})", std::nullopt, {}},
      {R"(5)", std::nullopt, {}},
      {R"(null)", std::nullopt, {}},
      {R"({"mode":"websocket","tls":true,"host":"cdn","headers":{"User-Agent":"x"}})",
       "header=User-Agent:x;host=cdn;mode=websocket;tls=true",
       {}},
      {R"({"mux":{"concurrency":8}})", "mux.concurrency=8", {}},
      {R"({"alpn":["h2","http/1.1"]})", "alpn=h2,http/1.1", {}},
      {R"({"path":"/a;b","a=b":"1","x":"/a=b"})",
       "x=/a=b",
       {"plugin-opts: dropping 'a=b' — ';' and '=' cannot appear in serialized opt names, nor ';' in values",
        "plugin-opts: dropping 'path' — ';' and '=' cannot appear in serialized opt names, nor ';' in "
        "values"}},
      {R"({"HEADERS":{"Host":"x","A:B":"1","C":"v;w","N":1,"O":[1]}})",
       "header=Host:x;header=N:1",
       {"plugin-opts: dropping header 'A:B' — ';', '=' and ':' cannot appear in header names, nor ';' in "
        "values",
        "plugin-opts: dropping header 'C' — ';', '=' and ':' cannot appear in header names, nor ';' in "
        "values",
        "plugin-opts: dropping non-scalar value for header 'O': Array [Number(1)]"}},
      {R"({"headers":"Host: x"})", "headers=Host: x", {}},
      {R"({"hosts":["a","b,c",["d"],null]})",
       "hosts=a",
       {"plugin-opts: dropping sequence element under 'hosts' containing a separator: b,c",
        "plugin-opts: dropping non-scalar sequence element under 'hosts': Array [String(\"d\")]",
        "plugin-opts: dropping non-scalar sequence element under 'hosts': Null"}},
      {R"({"hosts":[null]})",
       "hosts=",
       {"plugin-opts: dropping non-scalar sequence element under 'hosts': Null"}},
      {R"({"tls":null})", std::nullopt, {"plugin-opts: dropping non-scalar value for 'tls': Null"}},
      {R"({"a":{"b":{"c":1}}})",
       std::nullopt,
       {"plugin-opts: dropping non-scalar value for 'a.b': Object {\"c\": Number(1)}"}},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture capture;
    EXPECT_EQ(pp::plugin_opts_text(entry(c.json)), c.want) << c.json;
    EXPECT_EQ(warnings(capture), c.warnings) << c.json;
  }
}

TEST(MuxOptions, Block) {
  const Case cases[] = {
      {R"({})", "none"},
      {R"({"smux":{}})", "none"},
      {R"({"smux":{"enabled":false,"protocol":"bogus"}})", "none"},
      {R"({"smux":{"enabled":false,"brutal-opts":5}})",
       "error: n: mux option 'brutal-opts' expected a map, got Number(5)"},
      {R"({"smux":null})", "error: n: `smux`/`mux` must be a mapping, got Null"},
      {R"({"mux":{"enabled":1}})", "error: n: mux option 'enabled' must be a boolean, got Number(1)"},
      {R"({"smux":{"enabled":true}})", "h2mux 4/4/4 padding=false only-tcp=false brutal=-"},
      {R"({"smux":{"enabled":true,"protocol":""}})", "h2mux 4/4/4 padding=false only-tcp=false brutal=-"},
      {R"({"smux":{"enabled":true,"protocol":"SMUX"}})",
       "error: n: unknown mux protocol 'SMUX'; valid values: smux, yamux, h2mux, muxcool"},
      {R"({"smux":{"enabled":true,"protocol":5}})",
       "error: n: mux option 'protocol' must be a string, got Number(5)"},
      {R"({"smux":{"enabled":true,"max-streams":-1}})",
       "error: n: mux option 'max-streams' must be a non-negative integer, got Number(-1)"},
      {R"({"smux":{"enabled":true,"protocol":"smux","max-connections":8,"min-streams":2,"max-streams":0,
                   "padding":true,"only-tcp":true}})",
       "smux 8/2/0 padding=true only-tcp=true brutal=-"},
      {R"({"smux":{"enabled":true,"brutal-opts":{"enabled":1,"up":100,"down":"50 Mbps"}}})",
       "h2mux 4/4/4 padding=false only-tcp=false brutal=12500000/6250000"},
      {R"({"smux":{"enabled":true,"brutal-opts":{"enabled":0.5,"up":"8 KBps","down":2.0}}})",
       "h2mux 4/4/4 padding=false only-tcp=false brutal=8000/250000"},
      {R"({"smux":{"enabled":true,"brutal-opts":{"enabled":false,"up":"x"}}})",
       "h2mux 4/4/4 padding=false only-tcp=false brutal=-"},
      {R"({"smux":{"enabled":true,"brutal-opts":{"enabled":0,"up":[1]}}})",
       "error: n: mux option 'brutal-opts.up' must be a string or number, got Array [Number(1)]"},
      {R"({"smux":{"enabled":true,"brutal-opts":{"enabled":"yes"}}})",
       "error: n: mux option 'brutal-opts.enabled' must be a boolean or number, got String(\"yes\")"},
      {R"({"smux":{"enabled":true,"protocol":"muxcool","padding":true}})",
       "error: n: mux option 'padding' is sing-mux only (smux/yamux/h2mux); Mux.Cool (`protocol: muxcool`) "
       "has no "
       "padding layer — remove `padding` or pick a sing-mux protocol"},
      {R"({"smux":{"enabled":true,"protocol":"muxcool","padding":false}})",
       "muxcool 4/4/4 padding=false only-tcp=false brutal=-"},
      {R"({"smux":{"enabled":true,"protocol":"muxcool","brutal-opts":{"enabled":true}}})",
       "error: n: mux option 'brutal-opts' is sing-mux only (smux/yamux/h2mux); Mux.Cool (`protocol: "
       "muxcool`) has "
       "no bandwidth exchange"},
      {R"({"smux":{"enabled":true,"statistic":"no"}})",
       "error: n: mux option 'statistic' must be a boolean, got String(\"no\")"},
      {R"({"smux":{"enabled":true},"mux":{"enabled":"bad"}})",
       "h2mux 4/4/4 padding=false only-tcp=false brutal=-"},
  };
  for (const auto& c : cases) {
    auto r = pp::parse_mux_options("n", entry(c.json), true);
    EXPECT_EQ(r ? (*r ? koru_proxy::dump(**r) : "none") : "error: " + r.error().message, c.want) << c.json;
  }
}

TEST(MuxOptions, WarningsUnlessQuiet) {
  const auto e = entry(R"({"smux":{"enabled":true,"max-connections":0,"min-streams":0,"max-streams":0,
                            "statistic":true,"brutal-opts":{"enabled":true}},"mux":{}})");
  {
    koru_common::log::Capture capture;
    ASSERT_TRUE(pp::parse_mux_options("n", e, false));
    const auto got = warnings(capture);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "both `smux` and legacy alias `mux` are configured; using the canonical `smux` key");
    EXPECT_TRUE(got[1].starts_with("mux: max-connections, min-streams and max-streams are all 0"));
    EXPECT_TRUE(got[2].starts_with("mux option 'statistic' is not supported in koru"));
    EXPECT_TRUE(
        got[3].starts_with("mux option 'brutal-opts': the TCP Brutal rate cap applies only on Linux"));
    EXPECT_EQ(*capture.records()[0].field("proxy"), "n");
  }
  koru_common::log::Capture capture;
  ASSERT_TRUE(pp::parse_mux_options("n", e, true));
  EXPECT_TRUE(warnings(capture).empty());
}

TEST(MuxOptions, StrictScan) {
  const std::vector<RawEntry> proxies = {
      entry(R"({"name":"a","type":"VLESS","smux":null})"),
      entry(R"({"name":"b","type":"http","smux":null})"),
      entry(R"({"type":"ss","smux":{"enabled":true,"protocol":"x"}})"),
      entry(R"({"name":"c","type":"trojan","smux":5})"),
  };
  EXPECT_TRUE(pp::scan_mux_entries(proxies, false));
  auto r = pp::scan_mux_entries(proxies, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "?: unknown mux protocol 'x'; valid values: smux, yamux, h2mux, muxcool");
  EXPECT_EQ(r.error().kind, koru_config::ConfigErrorKind::StrictRefusal);
  EXPECT_TRUE(pp::scan_mux_entries(std::span(proxies).first(2), true));
}
