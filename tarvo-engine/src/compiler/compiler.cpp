#include "tarvo_engine/compiler.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/tcp_dialer.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/outbound_spec.hpp>

#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine {

using tarvo_node::Node;
using tarvo_node::NodeMux;
using tarvo_node::NodeTls;
using tarvo_node::NodeTransport;
using tarvo_node::ProtocolKind;
using tarvo_node::ProxyCredentials;
using tarvo_node::TransportKind;

namespace {

// A YAML single-quoted scalar: only the quote itself is escaped.
std::string q(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool known_mode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

koru_common::Result<void, std::string> lan_check(bool allow_lan, const std::optional<LanCredentials>& lan) {
  if (allow_lan && (!lan || lan->username.empty() || lan->password.empty()))
    return koru_common::fail(std::string("allow-lan 需要配套的入站用户名/口令"));
  return {};
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string missing_credential(std::string_view field, const Node& node) {
  return fmt::format("missing required credential field `{}` for {}", field, display_name(node.protocol));
}

// "    key:" and one "      - 'item'" line per item.
std::string list_key(std::string_view key, const std::vector<std::string>& items) {
  std::string out = fmt::format("    {}:\n", key);
  for (const auto& item : items) out += fmt::format("      - {}\n", q(item));
  return out;
}

// The TLS keys shared by VLESS and VMess entries.
std::string stream_tls_keys(const Node& node) {
  if (!node.tls_on()) return {};
  const NodeTls& tls = *node.tls;
  std::string out = "    tls: true\n";
  if (tls.sni && !tls.sni->empty()) out += fmt::format("    servername: {}\n", q(*tls.sni));
  if (!tls.alpn.empty()) out += list_key("alpn", tls.alpn);
  if (tls.insecure) out += "    skip-cert-verify: true\n";
  const bool reality = tls.reality && tls.reality->enabled;
  // REALITY rides on a browser ClientHello, so it always names one.
  if (tls.fingerprint && !tls.fingerprint->empty())
    out += fmt::format("    client-fingerprint: {}\n", q(*tls.fingerprint));
  else if (reality)
    out += "    client-fingerprint: 'chrome'\n";
  if (reality) {
    out += fmt::format("    reality-opts:\n      public-key: {}\n", q(tls.reality->public_key.value_or("")));
    if (tls.reality->short_id && !tls.reality->short_id->empty())
      out += fmt::format("      short-id: {}\n", q(*tls.reality->short_id));
  }
  return out;
}

// The "network:" key and its block; VMess nodes of the core take TCP and
// WebSocket only.
koru_common::Result<std::string, std::string> stream_transport_keys(const Node& node) {
  const TransportKind kind = node.transport ? node.transport->kind : TransportKind::Tcp;
  const NodeTransport t = node.transport.value_or(NodeTransport{});
  const bool vmess = node.protocol == ProtocolKind::Vmess;
  if (vmess && kind != TransportKind::Tcp && kind != TransportKind::WebSocket)
    return koru_common::fail(
        fmt::format("transport {} is not compiled for VMess nodes of the embedded core", display_name(kind)));
  const std::string path = t.path && !t.path->empty() ? *t.path : "/";
  const bool host = t.host && !t.host->empty();
  switch (kind) {
    case TransportKind::Tcp:
      return std::string();
    case TransportKind::WebSocket: {
      std::string out = fmt::format("    network: ws\n    ws-opts:\n      path: {}\n", q(path));
      if (host) out += fmt::format("      headers:\n        Host: {}\n", q(*t.host));
      return out;
    }
    case TransportKind::Grpc:
      return fmt::format("    network: grpc\n    grpc-opts:\n      grpc-service-name: {}\n",
                         q(t.service_name && !t.service_name->empty() ? *t.service_name : "GunService"));
    case TransportKind::Http: {
      std::string out = fmt::format("    network: h2\n    h2-opts:\n      path: {}\n", q(path));
      if (host) out += fmt::format("      host:\n        - {}\n", q(*t.host));
      return out;
    }
    case TransportKind::HttpUpgrade: {
      std::string out =
          fmt::format("    network: httpupgrade\n    http-upgrade-opts:\n      path: {}\n", q(path));
      if (host) out += fmt::format("      host: {}\n", q(*t.host));
      return out;
    }
    case TransportKind::Xhttp: {
      std::string out = fmt::format("    network: xhttp\n    xhttp-opts:\n      path: {}\n", q(path));
      if (host) out += fmt::format("      host: {}\n", q(*t.host));
      return out;
    }
    case TransportKind::Quic:
    case TransportKind::Unknown:
      break;
  }
  return koru_common::fail(fmt::format("transport {} is not compiled for {} nodes of the embedded core",
                                       display_name(kind), display_name(node.protocol)));
}

// VLESS and VMess entries after "port:".
koru_common::Result<std::string, std::string> uuid_entry(const Node& node) {
  const ProxyCredentials& c = node.credentials;
  const std::string_view uuid = trim_view(c.uuid);
  if (uuid.empty()) return koru_common::fail(missing_credential("uuid", node));
  // The core reads the id as 16 bytes in hex; it skips an entry it cannot read.
  std::size_t digits = 0;
  bool hex = true;
  for (char ch : uuid) {
    if (ch == '-') continue;
    hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
    ++digits;
  }
  if (!hex || digits != 32)
    return koru_common::fail(fmt::format(
        "invalid uuid for {}: expected 32 hex digits (with or without dashes)", display_name(node.protocol)));
  const bool vmess = node.protocol == ProtocolKind::Vmess;
  if (vmess && node.tls_on() && node.tls->reality && node.tls->reality->enabled)
    return koru_common::fail(std::string("REALITY is not available for VMess nodes"));
  auto transport = stream_transport_keys(node);
  if (!transport) return koru_common::fail(transport.error());
  std::string out = fmt::format("    uuid: {}\n", q(uuid));
  if (vmess) {
    out += "    cipher: auto\n";
    if (c.alter_id) out += fmt::format("    alterId: {}\n", *c.alter_id);
  } else if (c.flow && !c.flow->empty()) {
    out += fmt::format("    flow: {}\n", q(*c.flow));
  }
  out += stream_tls_keys(node);
  out += *transport;
  return out;
}

// Hysteria2 and AnyTLS entries after "port:": both always speak TLS.
koru_common::Result<std::string, std::string> password_tls_entry(const Node& node) {
  const ProxyCredentials& c = node.credentials;
  if (c.password.empty()) return koru_common::fail(missing_credential("password", node));
  std::string out = fmt::format("    password: {}\n", q(c.password));
  if (node.protocol == ProtocolKind::Hysteria2 && c.obfs) {
    if (!c.obfs_password || c.obfs_password->empty()) return koru_common::fail(missing_credential("obfs_password", node));
    out += fmt::format("    obfs: {}\n    obfs-password: {}\n", q(*c.obfs), q(*c.obfs_password));
  }
  if (!node.tls) return out;
  const NodeTls& tls = *node.tls;
  if (tls.sni && !tls.sni->empty()) out += fmt::format("    sni: {}\n", q(*tls.sni));
  if (!tls.alpn.empty()) out += list_key("alpn", tls.alpn);
  if (tls.insecure) out += "    skip-cert-verify: true\n";
  // Hysteria2's "fingerprint" is a certificate pin, not a ClientHello name.
  if (node.protocol == ProtocolKind::AnyTls && tls.fingerprint && !tls.fingerprint->empty())
    out += fmt::format("    client-fingerprint: {}\n", q(*tls.fingerprint));
  return out;
}

// The "smux:" block of a multiplexed Shadowsocks, Trojan, VMess or VLESS
// entry; nothing without one.
std::string mux_block(const Node& node) {
  if (!node.mux) return {};
  const NodeMux& m = *node.mux;
  std::string out = fmt::format("    smux:\n      enabled: true\n      protocol: {}\n", q(m.protocol));
  if (m.max_connections) out += fmt::format("      max-connections: {}\n", *m.max_connections);
  if (m.min_streams) out += fmt::format("      min-streams: {}\n", *m.min_streams);
  if (m.max_streams) out += fmt::format("      max-streams: {}\n", *m.max_streams);
  if (m.padding) out += "      padding: true\n";
  if (m.only_tcp) out += "      only-tcp: true\n";
  if (m.brutal) {
    out += "      brutal-opts:\n        enabled: true\n";
    if (m.brutal_up) out += fmt::format("        up: {}\n", q(*m.brutal_up));
    if (m.brutal_down) out += fmt::format("        down: {}\n", q(*m.brutal_down));
  }
  return out;
}

koru_common::AdapterType adapter_kind(ProtocolKind protocol) noexcept {
  using koru_common::AdapterType;
  switch (protocol) {
    case ProtocolKind::Vless:
      return AdapterType::Vless;
    case ProtocolKind::Vmess:
      return AdapterType::Vmess;
    case ProtocolKind::Trojan:
      return AdapterType::Trojan;
    case ProtocolKind::Shadowsocks:
      return AdapterType::Shadowsocks;
    case ProtocolKind::Hysteria2:
      return AdapterType::Hysteria2;
    case ProtocolKind::Socks5:
      return AdapterType::Socks5;
    case ProtocolKind::Http:
      return AdapterType::Http;
    case ProtocolKind::AnyTls:
      return AdapterType::AnyTLS;
    case ProtocolKind::Snell:
      return AdapterType::Snell;
    default:
      return AdapterType::Direct;
  }
}

// The stream layer of a VLESS or VMess transport, filled only as far as a
// builder needs to take it; none for plain TCP (and for kinds the compiler
// refuses itself).
std::optional<koru_proxy::StreamLayer> probe_layer(TransportKind kind) {
  switch (kind) {
    case TransportKind::WebSocket:
      return koru_proxy::WsConfig{"/", "probe.invalid", {}, std::nullopt, 0};
    case TransportKind::Http:
      return koru_proxy::H2Layer{"/", {"probe.invalid"}};
    case TransportKind::Grpc:
      return koru_proxy::GrpcLayer{"GunService", "probe.invalid"};
    case TransportKind::HttpUpgrade:
      return koru_proxy::HttpUpgradeLayer{"/", {}, "probe.invalid"};
    case TransportKind::Xhttp: {
      koru_proxy::XhttpOptions options;
      options.hosts = {"probe.invalid"};
      options.scheme = "http";
      return koru_proxy::XhttpLayer{std::move(options)};
    }
    default:
      return std::nullopt;
  }
}

// Whether the embedded core of this build has the node's outbound (and, for
// VLESS and VMess, its transport layer); the core's own words when it has not.
// The core skips an entry it cannot build with a warning and starts without
// it, so such a node is refused here instead of running without its proxy.
koru_common::Result<void, std::string> core_builds(const Node& node, std::string_view type) {
  const auto builder = koru_proxy::OutboundBuilderRegistry::global().find(adapter_kind(node.protocol));
  if (!builder)
    return koru_common::fail(fmt::format("proxy type '{}' is not compiled into this build", type));
  if (node.protocol != ProtocolKind::Vless && node.protocol != ProtocolKind::Vmess) return {};
  auto layer = probe_layer(node.transport ? node.transport->kind : TransportKind::Tcp);
  if (!layer) return {};
  koru_proxy::TransportChain chain;
  chain.push(std::move(*layer));
  koru_proxy::OutboundSpec spec = koru_proxy::VmessOptions{};
  if (node.protocol == ProtocolKind::Vless) {
    koru_proxy::VlessOptions o;
    o.server = "127.0.0.1";
    o.port = 1;
    o.chain = std::move(chain);
    spec = std::move(o);
  } else {
    koru_proxy::VmessOptions o;
    o.server = "127.0.0.1";
    o.port = 1;
    o.chain = std::move(chain);
    spec = std::move(o);
  }
  auto built = builder(spec, koru_proxy::OutboundBuildContext{"probe", koru_common::make_plain_tcp_dialer()});
  if (!built && built.error().text.find("is not compiled into this build") != std::string::npos)
    return koru_common::fail(std::move(built.error().text));
  return {};
}

// The core's type word of a protocol; empty for one it is not given.
std::string_view core_type(ProtocolKind protocol) noexcept {
  switch (protocol) {
    case ProtocolKind::Http:
      return "http";
    case ProtocolKind::Socks5:
      return "socks5";
    case ProtocolKind::Direct:
      return "direct";
    case ProtocolKind::Shadowsocks:
      return "ss";
    case ProtocolKind::Trojan:
      return "trojan";
    case ProtocolKind::Snell:
      return "snell";
    case ProtocolKind::Vless:
      return "vless";
    case ProtocolKind::Vmess:
      return "vmess";
    case ProtocolKind::Hysteria2:
      return "hysteria2";
    case ProtocolKind::AnyTls:
      return "anytls";
    default:
      return {};
  }
}

// The entry's lines, as far as the node's fields allow them.
koru_common::Result<std::string, std::string> entry_lines(const Node& node, std::string_view type) {
  const ProxyCredentials& c = node.credentials;
  std::string out = fmt::format("  - name: {}\n    type: {}\n", q(node.outbound_tag()), type);
  if (node.protocol == ProtocolKind::Direct) return out;
  out += fmt::format("    server: {}\n    port: {}\n", q(node.server), node.port);
  switch (node.protocol) {
    case ProtocolKind::Vless:
    case ProtocolKind::Vmess:
    case ProtocolKind::Hysteria2:
    case ProtocolKind::AnyTls: {
      const bool uuid_based = node.protocol == ProtocolKind::Vless || node.protocol == ProtocolKind::Vmess;
      auto rest = uuid_based ? uuid_entry(node) : password_tls_entry(node);
      if (!rest) return koru_common::fail(rest.error());
      return out + *rest + (uuid_based ? mux_block(node) : std::string());
    }
    case ProtocolKind::Shadowsocks:
      out += fmt::format("    cipher: {}\n    password: {}\n", q(c.method), q(c.password));
      return out + mux_block(node);
    case ProtocolKind::Snell:
      out += fmt::format("    psk: {}\n", q(c.psk));
      if (c.version) out += fmt::format("    version: {}\n", *c.version);
      return out;
    case ProtocolKind::Trojan:
      out += fmt::format("    password: {}\n", q(c.password));
      if (node.tls && node.tls->sni) out += fmt::format("    sni: {}\n", q(*node.tls->sni));
      if (node.tls && node.tls->insecure) out += "    skip-cert-verify: true\n";
      return out + mux_block(node);
    default:
      break;
  }
  if (c.username && !c.username->empty()) {
    out += fmt::format("    username: {}\n    password: {}\n", q(*c.username), q(c.password));
  }
  if (node.tls_on()) {
    out += "    tls: true\n";
    if (node.tls->insecure) out += "    skip-cert-verify: true\n";
  }
  return out;
}

// One entry of "proxies:", indented as a list item.
koru_common::Result<std::string, std::string> proxy_entry(const Node& node) {
  const std::string_view type = core_type(node.protocol);
  if (type.empty())
    return koru_common::fail(
        fmt::format("protocol {} is not compiled for the embedded core", display_name(node.protocol)));
  auto lines = entry_lines(node, type);
  if (!lines) return lines;
  if (auto ok = core_builds(node, type); !ok) return koru_common::fail(ok.error());
  return lines;
}

struct Document {
  std::uint16_t mixed_port = 17890;
  std::string mode = "rule";
  std::string log_level = "info";
  bool allow_lan = false;
  bool ipv6 = false;
  std::optional<LanCredentials> lan;
  std::optional<std::string> nameserver;
  std::uint16_t http_port = 0, socks_port = 0, api_port = 0;
  std::optional<std::string> controller_secret;
  bool tun = false;
  std::string proxies;  // the "proxies:" entries
  std::string groups;   // the "proxy-groups:" entries
  std::vector<std::string> user_rules;
};

std::string render(const Document& d) {
  std::string out;
  out += fmt::format("mixed-port: {}\n", d.mixed_port);
  if (d.http_port) out += fmt::format("port: {}\n", d.http_port);
  if (d.socks_port) out += fmt::format("socks-port: {}\n", d.socks_port);
  out += fmt::format("allow-lan: {}\n", d.allow_lan ? "true" : "false");
  out += fmt::format("bind-address: {}\n", d.allow_lan ? q("*") : q("127.0.0.1"));
  out += fmt::format("mode: {}\nlog-level: {}\nipv6: {}\n", d.mode, d.log_level, d.ipv6 ? "true" : "false");
  if (d.allow_lan && d.lan)
    out += fmt::format("authentication:\n  - {}\n", q(d.lan->username + ":" + d.lan->password));
  if (d.api_port) {
    out += fmt::format("external-controller: {}\n", q(fmt::format("127.0.0.1:{}", d.api_port)));
    if (d.controller_secret && !d.controller_secret->empty())
      out += fmt::format("secret: {}\n", q(*d.controller_secret));
  }
  out += "dns:\n  enable: true\n";
  out += "  nameserver:\n";
  if (d.nameserver) {
    out += fmt::format("    - {}\n", q(*d.nameserver));
  } else {
    out += "    - 'https://223.5.5.5/dns-query'\n    - 'https://1.12.12.12/dns-query'\n";
  }
  out += "sniffer:\n  enable: true\n  override-destination: false\n  sniff:\n";
  out += "    HTTP:\n      ports: [80, 8080]\n    TLS:\n      ports: [443, 8443]\n";
  out += "proxies:\n" + d.proxies;
  out += "proxy-groups:\n" + d.groups;
  out += "  - name: 'GLOBAL'\n    type: select\n    proxies:\n      - 'PROXY'\n      - 'DIRECT'\n";
  out += "rules:\n";
  for (const auto& line : d.user_rules) out += fmt::format("  - {}\n", q(line));
  for (const auto& r : compiler::builtin_rules())
    out += fmt::format("  - {}\n", q(fmt::format("{},{},{}", r.type, r.value, r.target)));
  out += "  - 'MATCH,PROXY'\n";
  // The TUN block closes the document.
  out += d.tun ? "tun:\n  enable: true\n  auto-route: true\n  dns-hijack:\n    - 'any:53'\n" : "tun:\n  enable: false\n";
  return out;
}

}  // namespace

CompileResult compile_plan(const ConnectPlan& plan) {
  const ConnectOptions& options = plan.options;
  if (!known_mode(plan.mode)) return koru_common::fail(fmt::format("unsupported proxy strategy: {}", plan.mode));
  if (auto ok = lan_check(options.allow_lan, plan.lan); !ok) return koru_common::fail(ok.error());
  if (plan.nodes.empty()) return koru_common::fail(std::string("group has no members"));
  // The selected node first, then (in a group) the others in their order.
  const bool single = plan.group == "single";
  std::vector<const Node*> order;
  for (const Node& n : plan.nodes)
    if (n.id == plan.selected_id) {
      order.push_back(&n);
      break;
    }
  if (order.empty()) return koru_common::fail(fmt::format("the selected node {} is not in the plan", plan.selected_id));
  if (!single)
    for (const Node& n : plan.nodes)
      if (&n != order.front()) order.push_back(&n);
  Document d;
  for (const Node* n : order) {
    auto entry = proxy_entry(*n);
    if (!entry) return koru_common::fail(entry.error());
    d.proxies += *entry;
  }
  const bool tested = plan.group == "url-test" || plan.group == "fallback" || plan.group == "load-balance";
  d.groups = fmt::format("  - name: 'PROXY'\n    type: {}\n", tested ? std::string_view(plan.group) : "select");
  if (tested) d.groups += fmt::format("    url: {}\n    interval: 300\n    lazy: true\n", q(plan.test_url));
  d.groups += "    proxies:\n";
  for (const Node* n : order) d.groups += fmt::format("      - {}\n", q(n->outbound_tag()));
  d.mixed_port = options.mixed_port;
  d.mode = plan.mode;
  d.log_level = options.log_level;
  d.allow_lan = options.allow_lan;
  d.ipv6 = options.ipv6;
  d.lan = plan.lan;
  d.nameserver = options.dns_nameserver;
  d.http_port = options.http_port;
  d.socks_port = options.socks_port;
  d.api_port = options.api_port;
  d.user_rules = options.user_rules;
  d.controller_secret = options.controller_secret;
  d.tun = options.tun;
  return render(d);
}

CompileResult compile_single_node(const Node& node, std::string_view mode,
                                  const std::optional<LanCredentials>& lan, const ConnectOptions& options) {
  ConnectPlan plan;
  plan.nodes = {node};
  plan.selected_id = node.id;
  plan.mode = std::string(mode);
  plan.lan = lan;
  plan.options = options;
  return compile_plan(plan);
}

CompileResult compile_test_node(const Node& node, std::uint16_t mixed_port, std::string_view mode,
                                bool allow_lan, const std::optional<LanCredentials>& lan) {
  ConnectOptions options;
  options.log_level = "warn";
  options.mixed_port = mixed_port;
  options.allow_lan = allow_lan;
  return compile_single_node(node, mode, lan, options);
}

std::ostream& display_field_error(const NodeCompileError& error, std::ostream& out) {
  using Kind = NodeCompileError::Kind;
  switch (error.kind) {
    case Kind::InvalidNode:
      return out << "invalid node: " << error.subject;
    case Kind::UnsupportedProtocol:
      return out << "unsupported protocol: " << error.subject;
    case Kind::Missing:
      return out << "missing " << error.subject;
    case Kind::InvalidValue:
      return out << "invalid " << error.subject << ": " << error.reason;
    case Kind::TransportRequires:
      return out << "transport requires " << error.subject;
  }
  return out;
}

std::string to_string(const NodeCompileError& error) {
  std::ostringstream out;
  display_field_error(error, out);
  return std::move(out).str();
}

namespace {

// The credential field the node's protocol cannot go without, when it is empty.
std::optional<std::string_view> missing_field(const Node& node) {
  const ProxyCredentials& c = node.credentials;
  switch (node.protocol) {
    case ProtocolKind::Vless:
    case ProtocolKind::Vmess:
      if (trim_view(c.uuid).empty()) return "uuid";
      break;
    case ProtocolKind::Trojan:
    case ProtocolKind::Hysteria2:
    case ProtocolKind::AnyTls:
      if (c.password.empty()) return "password";
      break;
    case ProtocolKind::Shadowsocks:
      if (trim_view(c.method).empty()) return "method";
      if (c.password.empty()) return "password";
      break;
    case ProtocolKind::Snell:
      if (c.psk.empty()) return "psk";
      break;
    default:
      break;
  }
  return std::nullopt;
}

bool uuid_well_formed(std::string_view uuid) {
  std::size_t digits = 0;
  for (char ch : trim_view(uuid)) {
    if (ch == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    ++digits;
  }
  return digits == 32;
}

}  // namespace

koru_common::Result<std::string, NodeCompileError> compile_latency_test_node(const Node& node,
                                                                             std::uint16_t mixed_port) {
  using Kind = NodeCompileError::Kind;
  const auto refuse = [](Kind kind, std::string subject, std::string reason = {}) {
    return koru_common::fail(NodeCompileError{kind, std::move(subject), std::move(reason)});
  };
  if (trim_view(node.server).empty()) return refuse(Kind::InvalidNode, "empty server address");
  if (node.port == 0) return refuse(Kind::InvalidValue, "port", "0 (expected 1 to 65535)");
  // The temporary engine is the embedded core.
  using T = TransportKind;
  if (node.transport && (node.transport->kind == T::Http || node.transport->kind == T::Xhttp))
    return refuse(Kind::TransportRequires, "Xray");
  const std::string_view protocol = intelligence::node_protocol_text(node.protocol);
  if (!backend_supports_protocol(BackendKind::Embedded, protocol) ||
      !koru_proxy::OutboundBuilderRegistry::global().find(adapter_kind(node.protocol)))
    return refuse(Kind::UnsupportedProtocol, std::string(protocol));
  if (const auto field = missing_field(node)) return refuse(Kind::Missing, std::string(*field));
  if ((node.protocol == ProtocolKind::Vless || node.protocol == ProtocolKind::Vmess) &&
      !uuid_well_formed(node.credentials.uuid))
    return refuse(Kind::InvalidValue, "uuid", "expected 32 hex digits (with or without dashes)");
  auto yaml = compile_test_node(node, mixed_port, "global", false, std::nullopt);
  if (!yaml) return refuse(Kind::InvalidNode, std::move(yaml.error()));
  return std::move(*yaml);
}

namespace compiler {

CompileResult compile(const std::vector<Node>& nodes, std::string_view selected_id, std::uint16_t mixed_port,
                      std::string_view group_kind, std::string_view test_url) {
  ConnectPlan plan;
  plan.nodes = nodes;
  plan.selected_id = std::string(selected_id);
  plan.group = group_kind == "single" ? "select" : std::string(group_kind);
  plan.test_url = std::string(test_url);
  plan.options.mixed_port = mixed_port;
  return compile_plan(plan);
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool top_level_key(std::string_view line) { return !line.empty() && line[0] != ' ' && line[0] != '#'; }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::string tun_section(std::string_view yaml, bool enable) {
  std::vector<std::string> out;
  bool skipping = false;
  for (std::string_view line : split_lines(yaml)) {
    if (skipping && !top_level_key(line)) continue;
    skipping = false;
    if (line.starts_with("tun:")) {
      skipping = true;
      continue;
    }
    out.emplace_back(line);
  }
  if (enable) {
    out.insert(out.end(),
               {"tun:", "  enable: true", "  auto-route: true", "  dns-hijack:", "    - 'any:53'"});
  } else {
    out.insert(out.end(), {"tun:", "  enable: false"});
  }
  return join(out);
}

std::string rules_section(std::string_view yaml, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool found = false;
  for (std::string_view line : split_lines(yaml)) {
    out.emplace_back(line);
    if (line.starts_with("rules:")) {
      found = true;
      for (const auto& rule : lines) out.push_back("  - " + q(rule));
    }
  }
  if (!found) {
    out.emplace_back("rules:");
    for (const auto& rule : lines) out.push_back("  - " + q(rule));
  }
  return join(out);
}

std::string external_controller_section(std::string_view yaml, std::string_view secret) {
  const auto lines = split_lines(yaml);
  const bool has_controller = std::any_of(
      lines.begin(), lines.end(), [](std::string_view l) { return l.starts_with("external-controller:"); });
  if (secret.empty() || !has_controller) return std::string(yaml);
  std::vector<std::string> out;
  for (std::string_view line : lines) {
    if (line.starts_with("secret:")) continue;
    out.emplace_back(line);
    if (line.starts_with("external-controller:")) out.push_back("secret: " + q(secret));
  }
  return join(out);
}

namespace {

std::string trim_upper(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

koru_common::Result<std::optional<std::string>, std::string> validate_user_rule(std::string_view type,
                                                                                std::string_view value,
                                                                                std::string_view target) {
  const std::string t = trim_upper(type);
  std::string kind;
  if (t == "DOMAIN")
    kind = "DOMAIN";
  else if (t == "DOMAIN-SUFFIX" || t == "SUFFIX")
    kind = "DOMAIN-SUFFIX";
  else if (t == "DOMAIN-KEYWORD" || t == "KEYWORD")
    kind = "DOMAIN-KEYWORD";
  else if (t == "IP-CIDR")
    kind = "IP-CIDR";
  else if (t == "GEOIP")
    kind = "GEOIP";
  else if (t == "GEOSITE")
    kind = "GEOSITE";
  else if (t == "MATCH")
    kind = "MATCH";
  else
    return koru_common::fail(fmt::format("不支持的规则类型：{}", t));
  const std::string_view v = trim(value);
  if (v.empty() && kind != "MATCH") return koru_common::fail(std::string("规则值不能为空"));
  if (v.find_first_of("\r\n,") != std::string_view::npos)
    return koru_common::fail(std::string("规则值不能包含换行或逗号"));
  const std::string to = trim_upper(target);
  if (to != "DIRECT" && to != "PROXY" && to != "REJECT")
    return koru_common::fail(fmt::format("目标必须为 DIRECT / PROXY / REJECT，当前：{}", to));
  if (kind == "IP-CIDR" && v.find(':') != std::string_view::npos) kind = "IP-CIDR6";
  if (kind == "MATCH") return std::optional<std::string>(fmt::format("MATCH,{}", to));
  return std::optional<std::string>(fmt::format("{},{},{}", kind, v, to));
}

bool geosite_available(const std::filesystem::path& data_folder) {
  std::error_code ec;
  for (const char* name : {"geosite.dat", "GeoSite.dat", "geosite.mrs"})
    if (std::filesystem::is_regular_file(data_folder / name, ec)) return true;
  return false;
}

}  // namespace compiler
}  // namespace tarvo_engine
