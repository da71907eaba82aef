// Random nodes written as share links by a small encoder of the test's own
// read back to the same nodes, ids and fingerprints.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/base64.hpp>

#include "support/node_json.hpp"
#include "tarvo_subscription/node_id.hpp"
#include "tarvo_subscription/share_link.hpp"

namespace {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::NodeTls;
using tarvo_node::NodeTransport;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  bool coin() { return rng_() % 2 == 0; }
  std::size_t below(std::size_t n) { return rng_() % n; }
  // Text with the characters links must escape, and some that are not ASCII.
  std::string text(std::size_t min_len = 1) {
    static const std::vector<std::string> pieces = {"a", "Z", "0", " ", "-", "_", ".", "~", "!", "$", "&", "'", "(",
                                                    "*", "+", ",", ";", "=", ":", "@", "/", "?", "#", "%", "[", "]",
                                                    "\"", "<", "^", "`", "{", "|", "\\", "\xE2\x9C\x93", "\xE8\x8A\x82"};
    std::string out;
    const std::size_t n = min_len + below(10);
    for (std::size_t i = 0; i < n; ++i) out += pieces[below(pieces.size())];
    return out;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::string word(std::string_view alphabet, std::size_t len) {
    std::string out;
    for (std::size_t i = 0; i < len; ++i) out.push_back(alphabet[below(alphabet.size())]);
    return out;
  }
  std::string hostname() { return "h" + word("abcXYZ019-.", 1 + below(20)); }
  std::uint16_t port() { return static_cast<std::uint16_t>(1 + below(65535)); }
  std::vector<std::string> alpn() {
    std::vector<std::string> out;
    const std::size_t n = below(3);
    for (std::size_t i = 0; i < n; ++i) out.push_back(word("abch2/.1", 1 + below(8)));
    return out;
  }

 private:
  std::mt19937 rng_;
};

std::string enc(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

struct Query {
  std::string text;
  void add(std::string_view key, const std::optional<std::string>& value) {
    if (value) text += (text.empty() ? "?" : "&") + std::string(key) + "=" + enc(*value);
  }
};

std::string host_part(const Node& n) { return n.server + ":" + std::to_string(n.port); }

Node start(Gen& g, ProtocolKind protocol, CredentialKind kind) {
  Node n;
  n.name = g.text(0);
  n.server = g.coin() ? g.hostname() : fmt::format("[2001:db8::{:x}]", g.below(65536));
  n.port = g.port();
  n.protocol = protocol;
  n.credentials.kind = kind;
  return n;
}

void add_tls_query(Query& q, const NodeTls& tls) {
  q.add("sni", tls.sni);
  if (!tls.alpn.empty()) q.add("alpn", join(tls.alpn));
}

void add_transport(Gen& g, Node& n, Query& q, std::vector<std::pair<TransportKind, std::string>> kinds) {
  const std::size_t pick = g.below(kinds.size() + 1);
  if (pick == kinds.size()) return;
  NodeTransport t{kinds[pick].first, {}, {}, {}};
  q.add("type", kinds[pick].second);
  if (t.kind == TransportKind::Grpc) {
    t.service_name = g.maybe_text();
    q.add("serviceName", t.service_name);
  } else {
    t.path = g.maybe_text();
    t.host = g.maybe_text();
    q.add("path", t.path);
    q.add("host", t.host);
  }
  n.transport = t;
}

std::pair<Node, std::string> vless(Gen& g) {
  Node n = start(g, ProtocolKind::Vless, CredentialKind::Vless);
  n.credentials.uuid = g.word("0123456789abcdef-", 8 + g.below(28));
  Query q;
  n.credentials.flow = g.coin() ? std::optional<std::string>(g.coin() ? "" : "xtls-rprx-vision") : std::nullopt;
  q.add("flow", n.credentials.flow);
  switch (g.below(3)) {
    case 0: {
      NodeTls tls{true, g.coin(), g.maybe_text(), g.alpn(), g.maybe_text(), {}};
      q.add("security", "tls");
      q.add("allowInsecure", tls.insecure ? std::optional<std::string>("1") : std::nullopt);
      add_tls_query(q, tls);
      q.add("fp", tls.fingerprint);
      n.tls = tls;
      break;
    }
    case 1: {
      NodeTls tls{true, false, g.maybe_text(), g.alpn(), g.maybe_text(), {}};
      tls.reality = tarvo_node::NodeReality{g.maybe_text(), g.maybe_text(), true};
      q.add("security", "reality");
      add_tls_query(q, tls);
      q.add("fp", tls.fingerprint);
      q.add("pbk", tls.reality->public_key);
      q.add("sid", tls.reality->short_id);
      n.tls = tls;
      break;
    }
    default:
      break;
  }
  add_transport(g, n, q,
                {{TransportKind::WebSocket, "ws"}, {TransportKind::Http, "h2"}, {TransportKind::Xhttp, "xhttp"},
                 {TransportKind::HttpUpgrade, "httpupgrade"}, {TransportKind::Grpc, "grpc"}});
  return {n, "vless://" + n.credentials.uuid + "@" + host_part(n) + q.text + "#" + enc(n.name)};
}

std::pair<Node, std::string> trojan(Gen& g) {
  Node n = start(g, ProtocolKind::Trojan, CredentialKind::Trojan);
  n.credentials.password = g.text();
  NodeTls tls{true, g.coin(), g.maybe_text(), g.alpn(), {}, {}};
  Query q;
  q.add("allowInsecure", tls.insecure ? std::optional<std::string>("true") : std::nullopt);
  add_tls_query(q, tls);
  n.tls = tls;
  add_transport(g, n, q, {{TransportKind::WebSocket, "ws"}, {TransportKind::Grpc, "grpc"}});
  return {n, "trojan://" + enc(n.credentials.password) + "@" + host_part(n) + "/" + q.text + "#" + enc(n.name)};
}

std::pair<Node, std::string> hysteria2(Gen& g) {
  Node n = start(g, ProtocolKind::Hysteria2, CredentialKind::Hysteria2);
  auto& c = n.credentials;
  c.password = g.text();
  Query q;
  if (g.coin()) c.up_mbps = static_cast<std::uint32_t>(1 + g.below(100000));
  if (g.coin()) c.down_mbps = static_cast<std::uint32_t>(1 + g.below(100000));
  q.add("up", c.up_mbps ? std::optional(std::to_string(*c.up_mbps)) : std::nullopt);
  q.add("downmbps", c.down_mbps ? std::optional(std::to_string(*c.down_mbps)) : std::nullopt);
  c.fingerprint = g.maybe_text();
  c.hop_ports = g.maybe_text();
  q.add("pin", c.fingerprint);
  q.add("mport", c.hop_ports);
  NodeTls tls{true, g.coin(), g.maybe_text(), g.alpn(), {}, {}};
  q.add("insecure", tls.insecure ? std::optional<std::string>("1") : std::nullopt);
  add_tls_query(q, tls);
  n.tls = tls;
  const bool in_query = g.coin();
  if (in_query) q.add("password", c.password);
  const std::string scheme = g.coin() ? "hy2://" : "hysteria2://";
  return {n, scheme + (in_query ? "" : enc(c.password)) + "@" + host_part(n) + q.text + "#" + enc(n.name)};
}

std::pair<Node, std::string> vmess(Gen& g) {
  Node n = start(g, ProtocolKind::Vmess, CredentialKind::Vmess);
  n.credentials.uuid = g.text();
  nlohmann::json j = {{"add", n.server}, {"id", n.credentials.uuid}, {"ps", n.name}};
  j["port"] = g.coin() ? nlohmann::json(std::to_string(n.port)) : nlohmann::json(n.port);
  if (g.coin()) {
    n.credentials.alter_id = static_cast<std::uint16_t>(g.below(65536));
    j["aid"] = *n.credentials.alter_id;
  }
  if (g.coin()) {
    NodeTls tls{true, false, g.maybe_text(), {}, {}, {}};
    j["tls"] = g.coin() ? nlohmann::json("tls") : nlohmann::json(true);
    if (tls.sni) j["sni"] = *tls.sni;
    n.tls = tls;
  }
  switch (g.below(3)) {
    case 0: {
      NodeTransport t{TransportKind::WebSocket, g.maybe_text(), g.maybe_text(), {}};
      j["net"] = "ws";
      if (t.path) j["path"] = *t.path;
      if (t.host) j["host"] = *t.host;
      n.transport = t;
      break;
    }
    case 1: {
      NodeTransport t{TransportKind::Grpc, {}, {}, g.maybe_text()};
      j["net"] = "grpc";
      if (t.service_name) j["serviceName"] = *t.service_name;
      n.transport = t;
      break;
    }
    default:
      j["net"] = "tcp";
  }
  const std::string body = j.dump();
  return {n, "vmess://" + koru_common::base64::encode_standard(
                              std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))};
}

std::pair<Node, std::string> ss(Gen& g) {
  Node n = start(g, ProtocolKind::Shadowsocks, CredentialKind::Shadowsocks);
  static const char* methods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-256-gcm"};
  n.credentials.method = methods[g.below(std::size(methods))];
  n.credentials.password = g.text();
  const std::string plain = n.credentials.method + ":" + n.credentials.password;
  const std::string userinfo =
      g.coin() ? koru_common::base64::encode_standard(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()))
               : enc(n.credentials.method) + ":" + enc(n.credentials.password);
  std::string host = n.server;
  if (host.starts_with('[')) n.server = host.substr(1, host.size() - 2);  // the ss reader drops the brackets
  return {n, "ss://" + userinfo + "@" + host + ":" + std::to_string(n.port) + "#" + enc(n.name)};
}

std::pair<Node, std::string> proxy_uri(Gen& g) {
  const int kind = static_cast<int>(g.below(3));  // socks5, http, https
  Node n = start(g, kind == 0 ? ProtocolKind::Socks5 : ProtocolKind::Http,
                 kind == 0 ? CredentialKind::Socks5 : CredentialKind::Http);
  n.credentials.username = g.maybe_text();
  if (g.coin())
    n.credentials.password = g.text();
  else
    n.credentials.password_absent = true;
  std::string userinfo;
  if (n.credentials.username || !n.credentials.password.empty())
    userinfo = enc(n.credentials.username.value_or("")) +
               (n.credentials.password.empty() ? "" : ":" + enc(n.credentials.password)) + "@";
  if (kind != 0) n.tls = NodeTls{kind == 2, false, {}, {}, {}, {}};
  static const char* schemes[] = {"socks5://", "http://", "https://"};
  return {n, schemes[kind] + userinfo + host_part(n) + "#" + enc(n.name)};
}

TEST(ShareLinkRoundTrip, RandomNodesReadBackEqual) {
  Gen g(20270101);
  using Maker = std::pair<Node, std::string> (*)(Gen&);
  const Maker makers[] = {vless, trojan, hysteria2, vmess, ss, proxy_uri};
  const char* type_words[] = {"vless", "trojan", "hysteria2", "vmess", "ss", nullptr};
  for (int i = 0; i < 3000; ++i) {
    const std::size_t which = g.below(std::size(makers));
    auto [expected, link] = makers[which](g);
    SCOPED_TRACE(link);
    const auto got = tarvo_subscription::parse_share_link(link);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(subscription_test::node_json(*got), subscription_test::node_json(expected));
    expected.id = got->id;
    EXPECT_TRUE(*got == expected);
    const std::string type_word = type_words[which] ? type_words[which]
                                  : expected.protocol == ProtocolKind::Socks5 ? "socks5"
                                                                               : "http";
    EXPECT_EQ(got->id, tarvo_subscription::make_node_id(expected.name, type_word, expected.server, expected.port));
    EXPECT_EQ(tarvo_subscription::node_fingerprint(*got), tarvo_subscription::node_fingerprint(expected));
    if (HasFailure()) break;
  }
}

}  // namespace
