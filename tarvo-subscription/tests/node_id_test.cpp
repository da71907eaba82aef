// Ids and fingerprints ("fingerprint v1") against values made apart from
// this code: tests/oracle/node_ids.py frames the bytes itself and hashes them
// with CPython's bytes hash (SipHash-1-3, zero keys under PYTHONHASHSEED=0):
//   PYTHONHASHSEED=0 /usr/bin/python3 tests/oracle/node_ids.py
// Stored profiles keep these ids: a changed value here is a broken promise.

#include <gtest/gtest.h>

#include "tarvo_subscription/node_id.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::NodeReality;
using tarvo_node::NodeTls;
using tarvo_node::NodeTransport;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;
using tarvo_subscription::node_fingerprint;

// Each row goes through make_node_id, and the result must match to the last character: "node-" and
// sixteen lowercase hex digits. The rows take in an empty name, a bracketed IPv6 server, a name
// outside ASCII and the ports 1 and 65535. The type word is handed over as text, so "hysteria2"
// and "hy2" go in just as written.
TEST(NodeId, MatchesTheOracle) {
  const struct {
    const char* name;
    const char* type_word;
    const char* server;
    std::uint16_t port;
    const char* id;
  } rows[] = {
      {"Tokyo One", "ss", "1.2.3.4", 8388, "node-0310c4304358309a"},
      {"", "vless", "[2001:db8::1]", 443, "node-2e0b8794adb12bd9"},
      {"\u2713 \u8282\u70b9", "hysteria2", "h.example", 65535, "node-c3019cb9a2b61219"},
      {"a", "hy2", "h.example", 1, "node-3d1fc63321772e12"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(tarvo_subscription::make_node_id(row.name, row.type_word, row.server, row.port), row.id) << row.name;
}

// Starts a node with the fields the cases share; tls, transport and the other credentials keep
// their defaults for the caller to fill. Name and id get filler text on purpose: a fingerprint
// that took either in would miss the expected values.
Node base(ProtocolKind protocol, std::string server, std::uint16_t port, CredentialKind kind) {
  Node n;
  n.name = "ignored by the fingerprint";
  n.id = "node-ignored";
  n.protocol = protocol;
  n.server = std::move(server);
  n.port = port;
  n.credentials.kind = kind;
  return n;
}

// Builds the inputs for the fingerprint table. Their order is part of the contract: the n-th node
// here is checked against the n-th number in MatchesTheOracle, so a node added or moved needs the
// same change there.
std::vector<Node> oracle_nodes() {
  std::vector<Node> out;
  Node vless = base(ProtocolKind::Vless, "v.example", 443, CredentialKind::Vless);
  vless.credentials.uuid = "u-1";
  vless.credentials.flow = "xtls-rprx-vision";
  // The initialisers for tls and transport go by position, so a field moved in those types would
  // put these values elsewhere without a word. This is the case with the most TLS settings filled
  // in.
  vless.tls = NodeTls{true, true, "s.example", {"h2"}, "chrome", NodeReality{"key", "01", true}};
  vless.transport = NodeTransport{TransportKind::Grpc, {}, "not counted", "svc"};
  out.push_back(vless);
  Node vmess = base(ProtocolKind::Vmess, "m.example", 8443, CredentialKind::Vmess);
  vmess.credentials.uuid = "u-2";
  vmess.credentials.alter_id = 7;
  vmess.transport = NodeTransport{TransportKind::WebSocket, "/ws", {}, {}};
  out.push_back(vmess);
  Node trojan = base(ProtocolKind::Trojan, "t.example", 443, CredentialKind::Trojan);
  trojan.credentials.password = "pw";
  trojan.tls = NodeTls{true, false, {}, {}, {}, {}};
  out.push_back(trojan);
  Node ss = base(ProtocolKind::Shadowsocks, "1.2.3.4", 8388, CredentialKind::Shadowsocks);
  ss.credentials.method = "aes-256-gcm";
  ss.credentials.password = "pw";
  out.push_back(ss);
  Node hy2 = base(ProtocolKind::Hysteria2, "h.example", 443, CredentialKind::Hysteria2);
  hy2.credentials.password = "pw";
  hy2.credentials.up_mbps = 100;  // the extras do not count
  hy2.credentials.hop_ports = "5-9";
  hy2.tls = NodeTls{true, false, "h.example", {}, {}, {}};
  out.push_back(hy2);
  Node socks = base(ProtocolKind::Socks5, "[::1]", 1080, CredentialKind::Socks5);
  socks.credentials.username = "u";
  // Marks the password as missing, which is a different state from an empty one; node_json keeps
  // the two apart by the same flag.
  socks.credentials.password_absent = true;
  out.push_back(socks);
  Node http = base(ProtocolKind::Http, "p.example", 80, CredentialKind::Http);
  http.credentials.password = "pw";
  // An engaged optional holding only defaults: tls is present here, unlike in the Shadowsocks
  // node, where it is never set.
  http.tls = NodeTls{};
  out.push_back(http);
  Node snell = base(ProtocolKind::Snell, "n.example", 1, CredentialKind::Snell);
  snell.credentials.psk = "k";
  snell.credentials.version = 4;
  snell.credentials.obfs_mode = "http";
  snell.credentials.obfs_host = "b.example";
  out.push_back(snell);
  out.push_back(base(ProtocolKind::Direct, "d.example", 1, CredentialKind::None));
  Node anytls = base(ProtocolKind::AnyTls, "a.example", 443, CredentialKind::Anytls);
  anytls.credentials.password = "pw";
  // Reality is present but has no key, no short id and a false flag, so this covers a filled
  // optional with nothing in it.
  anytls.tls = NodeTls{true, false, {}, {}, {}, NodeReality{{}, {}, false}};
  out.push_back(anytls);
  return out;
}

TEST(NodeFingerprint, MatchesTheOracle) {
  const std::uint64_t expected[] = {
      0xa79f1fe47f808a8eULL, 0x467f1aac26532efaULL, 0x48764db868682812ULL, 0x7538d87a12998ba6ULL,
      0xdb617c61c73f6e25ULL, 0xa83fbe7e96799a15ULL, 0x6ff783a2b77ca419ULL, 0xe5a50735ad1bddabULL,
      0x91adbbc7820a50b4ULL, 0xc2d95bb633d0d844ULL,
  };
  const std::vector<Node> nodes = oracle_nodes();
  // Stops the test when the two lists differ in length, since the loop is bounded by the nodes and
  // would otherwise read past the end of expected.
  ASSERT_EQ(nodes.size(), std::size(expected));
  for (std::size_t i = 0; i < nodes.size(); ++i)
    EXPECT_EQ(node_fingerprint(nodes[i]), expected[i]) << i << " " << tarvo_node::display_name(nodes[i].protocol);
}

// The three links share protocol, server, port and password. One and Two differ in name and alpn
// and still get the same fingerprint; Three has another sni and counts as a node of its own.
TEST(NodeFingerprint, DedupeKeepsTheFirstOfEachServerAndLogin) {
  const auto first = tarvo_subscription::parse_share_link("trojan://pw@t.example:443?sni=s#One");
  const auto renamed = tarvo_subscription::parse_share_link("trojan://pw@t.example:443?sni=s&alpn=h2#Two");
  const auto other_sni = tarvo_subscription::parse_share_link("trojan://pw@t.example:443?sni=x#Three");
  ASSERT_TRUE(first && renamed && other_sni);
  EXPECT_NE(first->id, renamed->id);  // the name is part of the id
  EXPECT_EQ(node_fingerprint(*first), node_fingerprint(*renamed));
  // One, Two, Three, Two go in: both copies of Two fall to One, which came first, so One and Three
  // are left in their input order.
  const auto kept = tarvo_subscription::dedupe_nodes({*first, *renamed, *other_sni, *renamed});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "One");
  EXPECT_EQ(kept[1].name, "Three");
}

}  // namespace
