// A stored proxy node: its JSON form and its conversions to and from the
// engine's node.
#include <tarvo_profile/proxy.hpp>

#include <koru_common/unicode_text.hpp>

namespace tarvo_profile {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::ProtocolKind;
using tarvo_node::ProxyCredentials;
using tarvo_node::TransportKind;

tarvo_node::ProtocolKind protocol_of(ProxyType type) noexcept {
  switch (type) {
    case ProxyType::Socks5: return ProtocolKind::Socks5;
    case ProxyType::Http: return ProtocolKind::Http;
    case ProxyType::Shadowsocks: return ProtocolKind::Shadowsocks;
    case ProxyType::Vless: return ProtocolKind::Vless;
    case ProxyType::Vmess: return ProtocolKind::Vmess;
    case ProxyType::Trojan: return ProtocolKind::Trojan;
    case ProxyType::Hysteria2: return ProtocolKind::Hysteria2;
    case ProxyType::Direct: break;
  }
  return ProtocolKind::Direct;
}

namespace {

ProxyType type_of(ProtocolKind protocol) {
  switch (protocol) {
    case ProtocolKind::Socks5: return ProxyType::Socks5;
    case ProtocolKind::Http: return ProxyType::Http;
    case ProtocolKind::Shadowsocks: return ProxyType::Shadowsocks;
    case ProtocolKind::Vless: return ProxyType::Vless;
    case ProtocolKind::Vmess: return ProxyType::Vmess;
    case ProtocolKind::Trojan: return ProxyType::Trojan;
    case ProtocolKind::Hysteria2: return ProxyType::Hysteria2;
    default: return ProxyType::Direct;
  }
}

// The credential kind each stored type's protocol uses.
CredentialKind credential_kind_of(ProxyType type) {
  switch (type) {
    case ProxyType::Socks5: return CredentialKind::Socks5;
    case ProxyType::Http: return CredentialKind::Http;
    case ProxyType::Shadowsocks: return CredentialKind::Shadowsocks;
    case ProxyType::Vless: return CredentialKind::Vless;
    case ProxyType::Vmess: return CredentialKind::Vmess;
    case ProxyType::Trojan: return CredentialKind::Trojan;
    case ProxyType::Hysteria2: return CredentialKind::Hysteria2;
    case ProxyType::Direct: break;
  }
  return CredentialKind::None;
}

std::optional<TransportKind> transport_kind(std::string_view name) {
  if (name == "ws" || name == "websocket") return TransportKind::WebSocket;
  if (name == "grpc") return TransportKind::Grpc;
  if (name == "http") return TransportKind::Http;
  if (name == "xhttp") return TransportKind::Xhttp;
  if (name == "httpupgrade") return TransportKind::HttpUpgrade;
  return std::nullopt;
}

// The credentials of a protocol built from the simple fields.
ProxyCredentials simple_credentials(const Proxy& p) {
  ProxyCredentials c;
  c.kind = credential_kind_of(p.proxy_type);
  switch (p.proxy_type) {
    case ProxyType::Vless:
    case ProxyType::Vmess: c.uuid = p.uuid.value_or(""); break;
    case ProxyType::Shadowsocks:
      c.method = "aes-128-gcm";
      c.password = p.credentials.password.value_or("");
      break;
    case ProxyType::Trojan:
    case ProxyType::Hysteria2: c.password = p.credentials.password.value_or(""); break;
    case ProxyType::Socks5:
    case ProxyType::Http:
      c.username = p.credentials.username;
      c.password_absent = !p.credentials.password;
      c.password = p.credentials.password.value_or("");
      break;
    case ProxyType::Direct: break;
  }
  return c;
}

}  // namespace

Proxy Proxy::from_node(const Node& node) {
  Proxy p;
  p.id = node.id;
  p.name = node.name;
  p.proxy_type = type_of(node.protocol);
  p.server = node.server;
  p.port = node.port;
  p.enabled = node.enabled;
  const ProxyCredentials& c = node.credentials;
  switch (c.kind) {
    case CredentialKind::Socks5:
    case CredentialKind::Http:
      p.credentials.username = c.username;
      if (!c.password_absent) p.credentials.password = c.password;
      break;
    case CredentialKind::Trojan:
    case CredentialKind::Shadowsocks:
    case CredentialKind::Hysteria2:
    case CredentialKind::Anytls: p.credentials.password = c.password; break;
    case CredentialKind::Snell: p.credentials.password = c.psk; break;
    case CredentialKind::Vless:
    case CredentialKind::Vmess: p.uuid = c.uuid; break;
    case CredentialKind::None: break;
  }
  ProxyNodeOptions options;
  if (node.tls) {
    p.tls = node.tls->enabled;
    p.sni = node.tls->sni;
    p.skip_cert_verify = node.tls->insecure;
    options.reality = node.tls->reality;
    options.alpn = node.tls->alpn;
    options.fingerprint = node.tls->fingerprint;
  }
  if (node.transport) {
    p.transport = koru_common::unicode_text::ascii_lowercase(tarvo_node::display_name(node.transport->kind));
    p.ws_path = node.transport->path;
    p.ws_host = node.transport->host;
    options.grpc_service_name = node.transport->service_name;
  }
  options.tags = node.tags;
  options.mux = node.mux;
  if (options != ProxyNodeOptions{}) p.node_options = std::move(options);
  p.node_credentials = c;
  return p;
}

bool Proxy::has_node() const noexcept {
  // Protocols without a type of their own keep their credentials whole.
  if (proxy_type != ProxyType::Direct) return true;
  return node_credentials &&
         (node_credentials->kind == CredentialKind::Anytls || node_credentials->kind == CredentialKind::Snell);
}

std::optional<Node> Proxy::to_node() const {
  if (!has_node()) return std::nullopt;
  Node n;
  if (proxy_type == ProxyType::Direct) {
    n.protocol = node_credentials->kind == CredentialKind::Anytls ? ProtocolKind::AnyTls : ProtocolKind::Snell;
    n.credentials = *node_credentials;
  } else {
    n.protocol = protocol_of(proxy_type);
    if (node_credentials && node_credentials->kind == credential_kind_of(proxy_type))
      n.credentials = *node_credentials;
    else
      n.credentials = simple_credentials(*this);
  }
  n.id = id;
  n.name = name;
  n.server = server;
  n.port = port;
  n.enabled = enabled;
  const ProxyNodeOptions none;
  const ProxyNodeOptions& options = node_options ? *node_options : none;
  n.tags = options.tags;
  n.mux = options.mux;
  if (tls) {
    tarvo_node::NodeTls t;
    t.enabled = *tls;
    t.sni = sni;
    t.insecure = skip_cert_verify.value_or(false);
    t.alpn = options.alpn;
    t.fingerprint = options.fingerprint;
    t.reality = options.reality;
    n.tls = std::move(t);
  }
  if (transport) {
    if (const auto kind = transport_kind(*transport)) {
      tarvo_node::NodeTransport t;
      t.kind = *kind;
      t.path = ws_path;
      t.host = ws_host;
      t.service_name = options.grpc_service_name;
      n.transport = std::move(t);
    }
  }
  return n;
}

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

using tarvo_node::NodeReality;

template <>
struct Record<ProxyLogin> {
  static constexpr std::string_view expecting = "the login credentials";
  static constexpr auto fields = std::make_tuple(optional("username", &ProxyLogin::username),
                                                 optional("password", &ProxyLogin::password));
};
template <>
struct Record<NodeReality> {
  static constexpr std::string_view expecting = "the REALITY settings";
  static constexpr auto fields =
      std::make_tuple(defaulted("enabled", &NodeReality::enabled), defaulted("public_key", &NodeReality::public_key),
                      defaulted("short_id", &NodeReality::short_id));
};
template <>
struct Record<tarvo_node::NodeMux> {
  using M = tarvo_node::NodeMux;
  static constexpr std::string_view expecting = "the multiplexer settings";
  static constexpr auto fields = std::make_tuple(
      required("protocol", &M::protocol), defaulted("max_connections", &M::max_connections),
      defaulted("min_streams", &M::min_streams), defaulted("max_streams", &M::max_streams),
      defaulted("padding", &M::padding), defaulted("only_tcp", &M::only_tcp), defaulted("brutal", &M::brutal),
      defaulted("brutal_up", &M::brutal_up), defaulted("brutal_down", &M::brutal_down));
};
template <>
struct Record<ProxyNodeOptions> {
  static constexpr std::string_view expecting = "the node options";
  static constexpr auto fields = std::make_tuple(
      defaulted("reality", &ProxyNodeOptions::reality), defaulted("alpn", &ProxyNodeOptions::alpn),
      defaulted("fingerprint", &ProxyNodeOptions::fingerprint),
      defaulted("grpc_service_name", &ProxyNodeOptions::grpc_service_name), defaulted("tags", &ProxyNodeOptions::tags),
      defaulted("mux", &ProxyNodeOptions::mux));
};
template <>
struct Record<Proxy> {
  static constexpr std::string_view expecting = "a proxy node";
  static constexpr auto fields = std::make_tuple(
      required("id", &Proxy::id), required("name", &Proxy::name), required("proxy_type", &Proxy::proxy_type),
      required("server", &Proxy::server), required("port", &Proxy::port), required("enabled", &Proxy::enabled),
      defaulted("credentials", &Proxy::credentials), optional("uuid", &Proxy::uuid), optional("tls", &Proxy::tls),
      optional("sni", &Proxy::sni), optional("transport", &Proxy::transport), optional("ws_path", &Proxy::ws_path),
      optional("ws_host", &Proxy::ws_host), optional("skip_cert_verify", &Proxy::skip_cert_verify),
      defaulted("node_credentials", &Proxy::node_credentials),
      // Added later: outside the array form, which keeps its fifteen values.
      defaulted("node_options", &Proxy::node_options).object_only());
};

Read<Proxy> Codec<Proxy>::read(Value v) { return read_record<Proxy>(v); }
void Codec<Proxy>::write(Writer& w, const Proxy& proxy) { write_record(w, proxy); }

}  // namespace tarvo_profile::json_record
