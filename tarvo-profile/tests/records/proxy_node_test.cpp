// A stored proxy node and the engine's node: both ways.
#include <gtest/gtest.h>

#include <tarvo_profile/proxy.hpp>

namespace tarvo_profile {
namespace {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::ProtocolKind;
using tarvo_node::ProxyCredentials;
using tarvo_node::TransportKind;

Node base(ProtocolKind protocol, CredentialKind kind) {
  Node n;
  n.id = "id-1";
  n.name = "Node 1";
  n.server = "proxy.example";
  n.port = 443;
  n.enabled = false;
  n.protocol = protocol;
  n.credentials.kind = kind;
  return n;
}

ProxyCredentials creds(CredentialKind kind, std::string password = "", std::string method = "") {
  ProxyCredentials c;
  c.kind = kind;
  c.password = std::move(password);
  c.method = std::move(method);
  return c;
}

Proxy entry(ProxyType type) {
  Proxy p;
  p.id = "e";
  p.name = "E";
  p.proxy_type = type;
  p.server = "h";
  p.port = 1;
  p.enabled = true;
  return p;
}

TEST(ProxyNode, NodesOfEveryStoredProtocolComeBackWhole) {
  struct Case {
    ProtocolKind protocol;
    CredentialKind kind;
    TransportKind transport;
  };
  const std::vector<Case> cases = {
      {ProtocolKind::Vless, CredentialKind::Vless, TransportKind::WebSocket},
      {ProtocolKind::Vmess, CredentialKind::Vmess, TransportKind::Grpc},
      {ProtocolKind::Trojan, CredentialKind::Trojan, TransportKind::Http},
      {ProtocolKind::Shadowsocks, CredentialKind::Shadowsocks, TransportKind::Xhttp},
      {ProtocolKind::Hysteria2, CredentialKind::Hysteria2, TransportKind::HttpUpgrade},
      {ProtocolKind::Socks5, CredentialKind::Socks5, TransportKind::WebSocket},
      {ProtocolKind::Http, CredentialKind::Http, TransportKind::Grpc},
      {ProtocolKind::AnyTls, CredentialKind::Anytls, TransportKind::WebSocket},
      {ProtocolKind::Snell, CredentialKind::Snell, TransportKind::Grpc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tarvo_node::display_name(c.protocol));
    Node n = base(c.protocol, c.kind);
    n.credentials.uuid = c.kind == CredentialKind::Vless || c.kind == CredentialKind::Vmess ? "uuid-1" : "";
    n.credentials.password = c.kind == CredentialKind::Vless || c.kind == CredentialKind::Vmess ? "" : "secret";
    if (c.kind == CredentialKind::Snell) {
      n.credentials.password.clear();
      n.credentials.psk = "psk";
      n.credentials.version = 4;
      n.credentials.obfs_host = "obfs.example";
    }
    if (c.kind == CredentialKind::Vless) n.credentials.flow = "xtls-rprx-vision";
    if (c.kind == CredentialKind::Vmess) n.credentials.alter_id = 7;
    if (c.kind == CredentialKind::Shadowsocks) n.credentials.method = "chacha20-ietf-poly1305";
    if (c.kind == CredentialKind::Hysteria2) {
      n.credentials.up_mbps = 100;
      n.credentials.obfs = "salamander";
      n.credentials.obfs_password = "salt";
    }
    if (c.kind == CredentialKind::Shadowsocks || c.kind == CredentialKind::Vless) {
      tarvo_node::NodeMux mux;
      mux.protocol = "smux";
      mux.max_streams = 8;
      mux.padding = true;
      mux.brutal = true;
      mux.brutal_up = "50 Mbps";
      n.mux = mux;
    }
    if (c.kind == CredentialKind::Socks5 || c.kind == CredentialKind::Http) n.credentials.username = "user";
    n.tags = {"fast", "hk"};
    n.tls = tarvo_node::NodeTls{true, true, "sni.example", {"h2", "http/1.1"}, "chrome",
                                  tarvo_node::NodeReality{"pubkey", "0123", true}};
    n.transport = tarvo_node::NodeTransport{c.transport, "/path", "host.example", "svc"};
    ASSERT_TRUE(n.validate()) << n.validate().error().message();

    const Proxy stored = Proxy::from_node(n);
    const bool own_type = c.protocol != ProtocolKind::AnyTls && c.protocol != ProtocolKind::Snell;
    EXPECT_EQ(stored.proxy_type == ProxyType::Direct, !own_type);
    EXPECT_EQ(stored.node_credentials, n.credentials);

    // through the written text too
    auto text = json_record::write(stored);
    ASSERT_TRUE(text);
    auto read = json_record::read_text<Proxy>(*text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, stored);
    const auto back = read->to_node();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, n);
  }
}

TEST(ProxyNode, SimpleFieldsFromEachCredentialKind) {
  struct Case {
    CredentialKind kind;
    ProxyLogin login;
    std::optional<std::string> uuid;
  };
  const std::vector<Case> cases = {
      {CredentialKind::None, {}, std::nullopt},
      {CredentialKind::Vless, {}, "u"},
      {CredentialKind::Vmess, {}, "u"},
      {CredentialKind::Trojan, {std::nullopt, "p"}, std::nullopt},
      {CredentialKind::Shadowsocks, {std::nullopt, "p"}, std::nullopt},
      {CredentialKind::Hysteria2, {std::nullopt, "p"}, std::nullopt},
      {CredentialKind::Anytls, {std::nullopt, "p"}, std::nullopt},
      {CredentialKind::Snell, {std::nullopt, "k"}, std::nullopt},
      {CredentialKind::Socks5, {"n", "p"}, std::nullopt},
      {CredentialKind::Http, {"n", "p"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Node n = base(ProtocolKind::Direct, c.kind);
    n.credentials.uuid = "u";
    n.credentials.password = "p";
    n.credentials.psk = "k";
    n.credentials.username = "n";
    const Proxy p = Proxy::from_node(n);
    EXPECT_EQ(p.credentials, c.login) << static_cast<int>(c.kind);
    EXPECT_EQ(p.uuid, c.uuid) << static_cast<int>(c.kind);
    EXPECT_FALSE(p.tls);
    EXPECT_FALSE(p.transport);
    EXPECT_FALSE(p.node_options);
  }
}

TEST(ProxyNode, EntriesToNodes) {
  // "direct" entries give nothing, unless they keep AnyTLS or Snell credentials
  EXPECT_FALSE(entry(ProxyType::Direct).to_node());
  Proxy direct_trojan = entry(ProxyType::Direct);
  direct_trojan.node_credentials = creds(CredentialKind::Trojan, "p");
  EXPECT_FALSE(direct_trojan.to_node());
  Proxy direct_none = entry(ProxyType::Direct);
  direct_none.node_credentials = creds(CredentialKind::None);
  EXPECT_FALSE(direct_none.to_node());

  // built credentials when node_credentials is absent or of another kind
  Proxy ss = entry(ProxyType::Shadowsocks);
  ss.credentials.password = "pw";
  const ProxyCredentials built = creds(CredentialKind::Shadowsocks, "pw", "aes-128-gcm");
  EXPECT_EQ(ss.to_node()->credentials, built);
  ss.node_credentials = creds(CredentialKind::Trojan, "other");
  EXPECT_EQ(ss.to_node()->credentials, built);
  EXPECT_EQ(ss.to_node()->protocol, ProtocolKind::Shadowsocks);

  const Node vless = *entry(ProxyType::Vless).to_node();
  EXPECT_EQ(vless.credentials, creds(CredentialKind::Vless));
  EXPECT_FALSE(vless.validate());  // the conversion does not check

  Proxy socks = entry(ProxyType::Socks5);
  socks.credentials.username = "u";
  const Node s = *socks.to_node();
  EXPECT_EQ(s.credentials.username, "u");
  EXPECT_TRUE(s.credentials.password_absent);

  // a VLESS node with SOCKS5 credentials comes back with empty VLESS ones
  Node odd = base(ProtocolKind::Vless, CredentialKind::Socks5);
  ASSERT_TRUE(odd.validate());
  EXPECT_EQ(Proxy::from_node(odd).to_node()->credentials, creds(CredentialKind::Vless));

  // TLS: absent, off, on
  Proxy p = entry(ProxyType::Trojan);
  EXPECT_FALSE(p.to_node()->tls);
  p.tls = false;
  ASSERT_TRUE(p.to_node()->tls);
  EXPECT_FALSE(p.to_node()->tls->enabled);
  EXPECT_FALSE(p.to_node()->tls->insecure);
  p.tls = true;
  p.skip_cert_verify = true;
  p.sni = "s";
  EXPECT_EQ(p.to_node()->tls, (tarvo_node::NodeTls{true, true, "s", {}, std::nullopt, std::nullopt}));
}

TEST(ProxyNode, TransportNames) {
  struct Case {
    const char* name;
    std::optional<TransportKind> kind;
  };
  const std::vector<Case> cases = {
      {"ws", TransportKind::WebSocket},  {"websocket", TransportKind::WebSocket}, {"grpc", TransportKind::Grpc},
      {"http", TransportKind::Http},     {"xhttp", TransportKind::Xhttp},         {"httpupgrade", TransportKind::HttpUpgrade},
      {"WebSocket", std::nullopt},       {"tcp", std::nullopt},                   {"quic", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    Proxy p = entry(ProxyType::Vmess);
    p.transport = c.name;
    p.ws_path = "/p";
    p.ws_host = "h";
    const Node n = *p.to_node();
    ASSERT_EQ(n.transport.has_value(), c.kind.has_value()) << c.name;
    if (c.kind) {
      EXPECT_EQ(n.transport, (tarvo_node::NodeTransport{*c.kind, "/p", "h", std::nullopt})) << c.name;
    }
  }
  Node quic = base(ProtocolKind::Trojan, CredentialKind::Trojan);
  quic.credentials.password = "p";
  quic.transport = tarvo_node::NodeTransport{TransportKind::Quic, std::nullopt, std::nullopt, std::nullopt};
  const Proxy stored = Proxy::from_node(quic);
  EXPECT_EQ(stored.transport, "quic");
  EXPECT_FALSE(stored.to_node()->transport);
}

}  // namespace
}  // namespace tarvo_profile
