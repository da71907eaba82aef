// YAML proxy lists and JSON outbound lists: per document, the nodes it must
// give (as JSON, ids left out) or the exact error text of the whole document.

#include <gtest/gtest.h>

#include "support/node_json.hpp"
#include "tarvo_subscription/node_id.hpp"
#include "tarvo_subscription/proxy_lists.hpp"

namespace {

using subscription_test::golden;
using subscription_test::node_json;
using tarvo_subscription::Node;
using tarvo_subscription::ParseResult;

struct Row {
  std::string document;
  std::string expected;       // a JSON array of nodes, or the error's text
  std::string skipped = "[]";  // with nodes: the entries left out, as [name, why] pairs
};

using Reader = ParseResult<std::vector<Node>> (*)(std::string_view, std::vector<tarvo_subscription::ParseIssue>*);

void check(Reader reader, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.document);
    std::vector<tarvo_subscription::ParseIssue> skipped;
    const auto nodes = reader(row.document, &skipped);
    if (row.expected.starts_with('[')) {
      ASSERT_TRUE(nodes) << nodes.error().message();
      nlohmann::json got = nlohmann::json::array();
      for (const Node& n : *nodes) got.push_back(node_json(n));
      EXPECT_EQ(got, golden(row.expected)) << got.dump();
      nlohmann::json left_out = nlohmann::json::array();
      for (const auto& issue : skipped) {
        EXPECT_EQ(issue.line, 0u);
        left_out.push_back({issue.source, issue.message});
      }
      EXPECT_EQ(left_out, golden(row.skipped)) << left_out.dump();
    } else {
      ASSERT_FALSE(nodes);
      EXPECT_EQ(nodes.error().message(), row.expected);
    }
  }
}

TEST(YamlProxies, Documents) {
  check(tarvo_subscription::parse_yaml_proxies, {
      {"rules: []", "missing required field: proxies"},
      {"proxies: {a: 1}", "missing required field: proxies"},
      {"", "missing required field: proxies"},
      {"just text", "missing required field: proxies"},
      {"proxies: []", "[]"},
      {"proxies: [", "parse error: invalid yaml: line 1 column 11: did not find expected node content (while parsing a flow "
       "node at line 1 column 11)"},
      // Port forms and limits: one port over 65535 fails the document, even on an entry skipped later.
      {R"(proxies:
  - {name: a, type: trojan, server: h.example, port: "8443", password: p}
  - {name: b, type: trojan, server: h.example, port: 8443, password: p}
  - {name: c, type: trojan, server: h.example, port: " +8443 ", password: p}
  - {name: d, type: trojan, server: h.example, port: eighty, password: p}
  - {name: e, type: trojan, server: h.example, password: p}
  - {name: f, type: trojan, server: h.example, port: 80.5, password: p}
)", R"([{"name":"a","server":"h.example","port":8443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
      {"name":"b","server":"h.example","port":8443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
      {"name":"c","server":"h.example","port":8443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
      {"name":"d","server":"h.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
      {"name":"e","server":"h.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
      {"name":"f","server":"h.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}}])"},
      {"proxies:\n  - {name: a, type: ss, server: h.example, port: 1}\n  - {type: wireguard, port: 70000}\n",
       "parse error: port out of range: 70000"},
      {"proxies:\n  - {type: ss, server: h.example, port: \"65536\"}\n", "parse error: port out of range: 65536"},
      // TLS only with tls: true; alpn only as a string; reality-opts whatever its value.
      {R"(proxies:
  - {name: t1, type: trojan, server: h.example, port: 443, password: p, sni: s, skip-cert-verify: true, servername: s}
  - {name: t2, type: vless, server: h.example, port: 443, uuid: u, flow: xtls-rprx-vision, tls: true, alpn: [h2],
     reality-opts: {}, client-fingerprint: chrome}
  - {name: t3, type: vless, server: h.example, port: 443, uuid: u, tls: true, alpn: "h2,http/1.1", servername: s,
     skip-cert-verify: true, reality-opts: {public-key: K, short-id: "01"}}
  - {name: t4, type: vmess, server: h.example, port: 443, uuid: u, tls: "true", alterId: "0"}
)", R"([{"name":"t1","server":"h.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
      {"name":"t2","server":"h.example","port":443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"u",
        "flow":"xtls-rprx-vision"},"tls":{"enabled":true,"fingerprint":"chrome","reality":{"enabled":true}}},
      {"name":"t3","server":"h.example","port":443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"u"},
        "tls":{"enabled":true,"insecure":true,"sni":"s","alpn":["h2","http/1.1"],
               "reality":{"public_key":"K","short_id":"01","enabled":true}}},
      {"name":"t4","server":"h.example","port":443,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"}}])"},
      // Transports.
      {R"(proxies:
  - {name: w1, type: vmess, server: h.example, port: 1, uuid: u, alterId: 65537, network: ws}
  - {name: w2, type: vmess, server: h.example, port: 1, uuid: u, network: ws, ws-opts: {path: /w, headers: {Host: c}}}
  - {name: w3, type: vmess, server: h.example, port: 1, uuid: u, network: httpupgrade,
     http-upgrade-opts: {path: /u, headers: {Host: d}}}
  - {name: w4, type: vmess, server: h.example, port: 1, uuid: u, network: grpc, grpc-opts: {grpc-service-name: g}}
  - {name: w5, type: vmess, server: h.example, port: 1, uuid: u, network: h2, h2-opts: {path: /h}}
)", R"([{"name":"w1","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u","alter_id":1},
        "transport":{"kind":"WebSocket"}},
      {"name":"w2","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
        "transport":{"kind":"WebSocket","path":"/w","host":"c"}},
      {"name":"w3","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
        "transport":{"kind":"HttpUpgrade","path":"/u","host":"d"}},
      {"name":"w4","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
        "transport":{"kind":"Grpc","service_name":"g"}},
      {"name":"w5","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"}}])"},
      // Credentials of every type; unknown types, non-mappings and refused endpoints are skipped.
      {R"(proxies:
  - {type: ss, server: h.example, port: 1, password: p}
  - {name: s2, type: ss, server: h.example, port: 1, cipher: chacha20-ietf-poly1305, password: p, plugin: obfs}
  - {name: a, type: anytls, server: h.example, port: 1, password: p}
  - {name: so, type: socks5, server: h.example, port: 1, username: u}
  - {name: ht, type: http, server: h.example, port: 1, password: p}
  - {name: h1, type: hysteria2, server: h.example, port: 1, password: p, up: "100", down: 0, fingerprint: F, ports: "5-9"}
  - {name: h2, type: hy2, server: h.example, port: 1, password: p, up: 4294967296, down: " 20 "}
  - {name: h3, type: hysteria2, server: h.example, port: 1, password: p, obfs: salamander, obfs-password: x}
  - {name: n1, type: snell, server: h.example, port: 1, psk: k, version: "v4", obfs-opts: {mode: http, host: b.example}}
  - {name: n2, type: snell, server: h.example, port: 1, psk: k, version: 260}
  - {name: x1, type: socks, server: h.example, port: 1}
  - {name: x2, server: h.example, port: 1}
  - just a string
  - {name: x3, type: trojan, server: 0.0.0.0, port: 1, password: p}
  - {name: x4, type: trojan, server: h.example, port: 0, password: p}
  - {name: x5, type: trojan, server: "  ", port: 1, password: p}
)", R"([{"name":"node","server":"h.example","port":1,"protocol":"Shadowsocks",
         "credentials":{"type":"shadowsocks","method":"aes-256-gcm","password":"p"}},
      {"name":"a","server":"h.example","port":1,"protocol":"AnyTLS","credentials":{"type":"anytls","password":"p"},
        "tls":{"enabled":true}},
      {"name":"so","server":"h.example","port":1,"protocol":"SOCKS5","credentials":{"type":"socks5","username":"u"}},
      {"name":"ht","server":"h.example","port":1,"protocol":"HTTP","credentials":{"type":"http","password":"p"}},
      {"name":"h1","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p",
        "up_mbps":100,"fingerprint":"F","hop_ports":"5-9"},"tls":{"enabled":true}},
      {"name":"h2","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p",
        "down_mbps":20},"tls":{"enabled":true}},
      {"name":"h3","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p",
        "obfs":"salamander","obfs_password":"x"},"tls":{"enabled":true}},
      {"name":"n1","server":"h.example","port":1,"protocol":"Snell","credentials":{"type":"snell","psk":"k","version":4,
        "obfs_mode":"http","obfs_host":"b.example"}},
      {"name":"n2","server":"h.example","port":1,"protocol":"Snell","credentials":{"type":"snell","psk":"k","version":4}}])",
       R"([["s2","shadowsocks plugin 'obfs' is not carried"],["x1","proxy type 'socks' is not supported"],
          ["x2","entry has no type"],["node","entry is not a mapping"],
          ["x3","parse error: placeholder server address: 0.0.0.0"],["x4","parse error: port must not be 0"],
          ["x5","missing required field: server"]])"},
  });
}

// What the core takes and a node can hold is carried: the TLS keys of the
// always-TLS protocols without "tls", Hysteria2's obfuscation, the smux
// block. What cannot be carried is left out and named with why.
TEST(YamlProxies, CarriedOrNamed) {
  check(tarvo_subscription::parse_yaml_proxies, {
      {R"(proxies:
  - {name: hy, type: hysteria2, server: h.example, port: 1, password: p, sni: s.example, skip-cert-verify: true,
     alpn: [h3]}
  - {name: any, type: anytls, server: h.example, port: 1, password: p, sni: s.example, skip-cert-verify: true,
     client-fingerprint: chrome}
  - {name: any2, type: anytls, server: h.example, port: 1, password: p, servername: n.example}
  - {name: any3, type: anytls, server: h.example, port: 1, password: p, tls: true, servername: t.example}
)", R"([{"name":"hy","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p"},
        "tls":{"enabled":true,"insecure":true,"sni":"s.example","alpn":["h3"]}},
      {"name":"any","server":"h.example","port":1,"protocol":"AnyTLS","credentials":{"type":"anytls","password":"p"},
        "tls":{"enabled":true,"insecure":true,"sni":"s.example","fingerprint":"chrome"}},
      {"name":"any2","server":"h.example","port":1,"protocol":"AnyTLS","credentials":{"type":"anytls","password":"p"},
        "tls":{"enabled":true,"sni":"n.example"}},
      {"name":"any3","server":"h.example","port":1,"protocol":"AnyTLS","credentials":{"type":"anytls","password":"p"},
        "tls":{"enabled":true,"sni":"t.example"}}])"},
      // Obfuscation: salamander and gecko with their password; nothing else.
      {R"(proxies:
  - {name: o1, type: hysteria2, server: h.example, port: 1, password: p, obfs: salamander, obfs-password: x}
  - {name: o2, type: hy2, server: h.example, port: 1, password: p, obfs: gecko, obfs-password: x}
  - {name: o3, type: hysteria2, server: h.example, port: 1, password: p, obfs: ""}
  - {name: o4, type: hysteria2, server: h.example, port: 1, password: p, obfs: salamander}
  - {name: o5, type: hysteria2, server: h.example, port: 1, password: p, obfs: fancy, obfs-password: x}
  - {name: o6, type: hysteria2, server: h.example, port: 1, password: p, obfs: gecko, obfs-password: x,
     obfs-min-packet-size: 600}
)", R"([{"name":"o1","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p",
        "obfs":"salamander","obfs_password":"x"},"tls":{"enabled":true}},
      {"name":"o2","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p",
        "obfs":"gecko","obfs_password":"x"},"tls":{"enabled":true}},
      {"name":"o3","server":"h.example","port":1,"protocol":"Hysteria2","credentials":{"type":"hysteria2","password":"p"},
        "tls":{"enabled":true}}])",
       R"([["o4","hysteria2 obfs without obfs-password"],["o5","hysteria2 obfs 'fancy' is not supported"],
          ["o6","hysteria2 gecko packet sizes are not carried"]])"},
      // The smux block (or its older name mux) of the multiplexing protocols, on only when enabled.
      {R"(proxies:
  - {name: m1, type: ss, server: h.example, port: 1, password: p, smux: {enabled: true, protocol: smux,
     max-connections: 2, min-streams: "4", max-streams: 8, padding: true, only-tcp: true,
     brutal-opts: {enabled: true, up: "50 Mbps", down: 100}}}
  - {name: m2, type: trojan, server: h.example, port: 1, password: p, mux: {enabled: true}}
  - {name: m3, type: vmess, server: h.example, port: 1, uuid: u, smux: {enabled: false, protocol: yamux}}
  - {name: m4, type: vless, server: h.example, port: 1, uuid: u, smux: {enabled: 1, protocol: muxcool}}
  - {name: m5, type: vless, server: h.example, port: 1, uuid: u, smux: {enabled: true, protocol: spdy}}
  - {name: m6, type: vless, server: h.example, port: 1, uuid: u, smux: [enabled]}
  - {name: m7, type: vless, server: h.example, port: 1, uuid: u, smux: {enabled: true, protocol: muxcool, padding: true}}
  - {name: m8, type: vless, server: h.example, port: 1, uuid: u, smux: {enabled: true, max-streams: -1}}
)", R"([{"name":"m1","server":"h.example","port":1,"protocol":"Shadowsocks","credentials":{"type":"shadowsocks",
        "method":"aes-256-gcm","password":"p"},"mux":{"protocol":"smux","max_connections":2,"min_streams":4,
        "max_streams":8,"padding":true,"only_tcp":true,"brutal":true,"brutal_up":"50 Mbps","brutal_down":"100"}},
      {"name":"m2","server":"h.example","port":1,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"},
        "mux":{"protocol":"h2mux"}},
      {"name":"m3","server":"h.example","port":1,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"}},
      {"name":"m4","server":"h.example","port":1,"protocol":"VLESS","credentials":{"type":"vless","uuid":"u"},
        "mux":{"protocol":"muxcool"}}])",
       R"([["m5","smux protocol 'spdy' is not supported"],["m6","smux block is not a mapping"],
          ["m7","smux padding and brutal-opts need a sing-mux protocol, not muxcool"],
          ["m8","smux stream counts must be non-negative integers"]])"},
  });
}

TEST(YamlProxies, IdsFollowTheTypeAsWritten) {
  const auto nodes = tarvo_subscription::parse_yaml_proxies(
      "proxies:\n"
      "  - {name: a, type: hy2, server: h.example, port: 1, password: p}\n"
      "  - {name: a, type: hysteria2, server: h.example, port: 1, password: p}\n"
      "  - {name: a, type: hysteria2, server: h.example, port: 1, password: q}\n");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].id, tarvo_subscription::make_node_id("a", "hy2", "h.example", 1));
  EXPECT_EQ((*nodes)[1].id, tarvo_subscription::make_node_id("a", "hysteria2", "h.example", 1));
  EXPECT_NE((*nodes)[0].id, (*nodes)[1].id);
  EXPECT_EQ((*nodes)[1].id, (*nodes)[2].id);  // both kept here; the update de-duplicates
}

TEST(JsonOutbounds, Documents) {
  check(tarvo_subscription::parse_json_outbounds, {
      {"[]", "missing required field: outbounds"},
      {R"({"route":{}})", "missing required field: outbounds"},
      {R"({"outbounds":{}})", "missing required field: outbounds"},
      {R"({"outbounds":[]})", "[]"},
      {R"({"outbounds":[)", "parse error: invalid outbounds json: [json.exception.parse_error.101] parse error at line 1, "
       "column 15: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"outbounds":[{"type":"trojan","server":"h.example","server_port":70000,"password":"p"}]})",
       "parse error: server_port out of range: 70000"},
      // Ports: a string takes the default; an unaccepted type is skipped before its port is judged.
      {R"({"outbounds":[
          {"type":"direct","server_port":70000},
          {"type":"trojan","tag":"a","server":"h.example","server_port":"8443","password":"p"},
          {"type":"trojan","tag":"b","server":"h.example","server_port":8443,"password":"p"},
          {"type":"trojan","tag":"c","server":"h.example","server_port":-5,"password":"p"},
          {"type":"trojan","tag":"d","server":"[::]","server_port":1,"password":"p"},
          {"type":"trojan","tag":"e","server":"h.example","server_port":0,"password":"p"},
          "not an object", {"type":7}]})",
       R"([{"name":"a","server":"h.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
         {"name":"b","server":"h.example","port":8443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}},
         {"name":"c","server":"h.example","port":443,"protocol":"Trojan","credentials":{"type":"trojan","password":"p"}}])",
       R"([["d","parse error: placeholder server address: [::]"],["e","parse error: port must not be 0"],
          ["node","outbound is not an object"],["node","outbound has no type"]])"},
      // TLS and REALITY; utls as an object gives no fingerprint.
      {R"({"outbounds":[
          {"type":"vless","tag":"a","server":"h.example","uuid":"u","tls":{"server_name":"s"}},
          {"type":"vless","tag":"b","server":"h.example","uuid":"u","flow":"f","tls":{"enabled":true,"insecure":true,
           "server_name":"s","alpn":["h2",3,"http/1.1"],"utls":{"enabled":true,"fingerprint":"chrome"},
           "reality":{"enabled":true,"public_key":"K","short_id":"ab"}}},
          {"type":"vless","tag":"c","server":"h.example","uuid":"u","tls":{"enabled":true,"utls":"firefox",
           "reality":{"public_key":"K"}}}]})",
       R"([{"name":"a","server":"h.example","port":443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"u"}},
         {"name":"b","server":"h.example","port":443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"u","flow":"f"},
          "tls":{"enabled":true,"insecure":true,"sni":"s","alpn":["h2","http/1.1"],
                 "reality":{"public_key":"K","short_id":"ab","enabled":true}}},
         {"name":"c","server":"h.example","port":443,"protocol":"VLESS","credentials":{"type":"vless","uuid":"u"},
          "tls":{"enabled":true,"fingerprint":"firefox"}}])"},
      // Transports: a type the node model has none for drops the outbound; no type gives none.
      {R"({"outbounds":[
          {"type":"vmess","tag":"w","server":"h.example","uuid":"u","alter_id":4,
           "transport":{"type":"ws","path":"/w","headers":{"Host":"c"}}},
          {"type":"vmess","tag":"u","server":"h.example","uuid":"u","transport":{"type":"httpupgrade","path":"/u"}},
          {"type":"vmess","tag":"g","server":"h.example","uuid":"u","transport":{"type":"grpc","service_name":"s"}},
          {"type":"vmess","tag":"q","server":"h.example","uuid":"u","transport":{"type":"quic"}},
          {"type":"vmess","tag":"n","server":"h.example","uuid":"u","transport":{"path":"/x"}}]})",
       R"([{"name":"w","server":"h.example","port":443,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
          "transport":{"kind":"WebSocket","path":"/w","host":"c"}},
         {"name":"u","server":"h.example","port":443,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
          "transport":{"kind":"HttpUpgrade","path":"/u"}},
         {"name":"g","server":"h.example","port":443,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"},
          "transport":{"kind":"Grpc","service_name":"s"}},
         {"name":"n","server":"h.example","port":443,"protocol":"VMess","credentials":{"type":"vmess","uuid":"u"}}])",
       R"([["q","transport 'quic' is not supported"]])"},
      // Credentials of every accepted type.
      {R"({"outbounds":[
          {"type":"http","server":"h.example","username":"u","password":"p"},
          {"type":"socks","server":"h.example","username":"u"},
          {"type":"anytls","server":"h.example","password":"p"},
          {"type":"hysteria2","server":"h.example","password":"p","up_mbps":0,"down_mbps":100},
          {"type":"hysteria2","server":"h.example","password":"p","up_mbps":"100","obfs":{"type":"salamander"}},
          {"type":"hysteria2","tag":"ob","server":"h.example","password":"p","obfs":{"type":"salamander","password":"x"}},
          {"type":"shadowsocks","server":"h.example","password":"p"},
          {"type":"shadowsocks","server":"h.example","method":"m","password":"p","plugin":"obfs-local"},
          {"type":"wireguard","tag":"w","server":"h.example"},{"type":"direct","tag":"d"},{"type":"selector"},
          {"type":"urltest"},{"type":"block"},{"type":"dns"}]})",
       R"([{"name":"node","server":"h.example","port":443,"protocol":"HTTP","credentials":{"type":"http","username":"u",
           "password":"p"}},
         {"name":"node","server":"h.example","port":443,"protocol":"SOCKS5","credentials":{"type":"socks5","username":"u"}},
         {"name":"node","server":"h.example","port":443,"protocol":"AnyTLS","credentials":{"type":"anytls","password":"p"}},
         {"name":"node","server":"h.example","port":443,"protocol":"Hysteria2","credentials":{"type":"hysteria2",
           "password":"p","down_mbps":100}},
         {"name":"ob","server":"h.example","port":443,"protocol":"Hysteria2","credentials":{"type":"hysteria2",
           "password":"p","obfs":"salamander","obfs_password":"x"}},
         {"name":"node","server":"h.example","port":443,"protocol":"Shadowsocks","credentials":{"type":"shadowsocks",
           "method":"aes-256-gcm","password":"p"}}])",
       R"([["node","hysteria2 obfs without password"],["node","shadowsocks plugin 'obfs-local' is not carried"],
          ["w","proxy type 'wireguard' is not supported"]])"},
  });
}

}  // namespace
