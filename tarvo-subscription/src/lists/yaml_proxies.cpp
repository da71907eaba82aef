// YAML proxy lists: the "proxies" sequence of a core configuration, one node
// per entry of a type the node model carries.

#include <koru_common/decimal.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/yaml_tree.hpp>

#include "node_build.hpp"
#include "tarvo_subscription/proxy_lists.hpp"

namespace tarvo_subscription {
namespace {

namespace yt = koru_common::yaml_tree;
namespace ut = koru_common::unicode_text;
using Error = SubscriptionParseError;
using tarvo_node::CredentialKind;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;

const yt::YamlNode* member(const yt::YamlNode* node, std::string_view key) {
  if (!node || node->kind() != yt::NodeKind::Map) return nullptr;
  for (const yt::YamlEntry& entry : node->as_map())
    if (entry.first.kind() == yt::NodeKind::Str && entry.first.as_str() == key) return &entry.second;
  return nullptr;
}

std::optional<std::string> string_member(const yt::YamlNode* node, std::string_view key) {
  const yt::YamlNode* value = member(node, key);
  if (!value || value->kind() != yt::NodeKind::Str) return std::nullopt;
  return std::string(value->as_str());
}

std::optional<bool> bool_member(const yt::YamlNode* node, std::string_view key) {
  const yt::YamlNode* value = member(node, key);
  if (!value || value->kind() != yt::NodeKind::Bool) return std::nullopt;
  return value->as_bool();
}

// A non-negative integer of 64 bits, or a string that is an optional "+" and
// digits after trimming (and, with strip_v, after leading "v"s: Snell's "v4").
std::optional<std::uint64_t> number_member(const yt::YamlNode* node, std::string_view key, bool strip_v = false) {
  const yt::YamlNode* value = member(node, key);
  if (!value) return std::nullopt;
  if (value->kind() == yt::NodeKind::Int) {
    const yt::i128 n = value->as_int();
    if (n < 0 || n > yt::i128(UINT64_MAX)) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (value->kind() != yt::NodeKind::Str) return std::nullopt;
  std::string_view text = ut::trim(value->as_str());
  if (strip_v)
    while (text.starts_with('v')) text.remove_prefix(1);
  const auto n = koru_common::decimal::parse_unsigned(text);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::uint32_t> positive_u32_member(const yt::YamlNode* node, std::string_view key) {
  const auto n = number_member(node, key);
  if (!n || *n == 0 || *n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// A value present that names a feature (not null, not an empty text).
bool names_feature(const yt::YamlNode* node, std::string_view key) {
  const yt::YamlNode* value = member(node, key);
  if (!value || value->is_null()) return false;
  return !(value->kind() == yt::NodeKind::Str && value->as_str().empty());
}

struct Kind {
  std::string_view type;
  ProtocolKind protocol;
  CredentialKind credentials;
};
constexpr Kind kKinds[] = {
    {"ss", ProtocolKind::Shadowsocks, CredentialKind::Shadowsocks},
    {"vmess", ProtocolKind::Vmess, CredentialKind::Vmess},
    {"vless", ProtocolKind::Vless, CredentialKind::Vless},
    {"trojan", ProtocolKind::Trojan, CredentialKind::Trojan},
    {"anytls", ProtocolKind::AnyTls, CredentialKind::Anytls},
    {"socks5", ProtocolKind::Socks5, CredentialKind::Socks5},
    {"http", ProtocolKind::Http, CredentialKind::Http},
    {"hysteria2", ProtocolKind::Hysteria2, CredentialKind::Hysteria2},
    {"hy2", ProtocolKind::Hysteria2, CredentialKind::Hysteria2},
    {"snell", ProtocolKind::Snell, CredentialKind::Snell},
};

void read_credentials(const yt::YamlNode* entry, const Kind& kind, tarvo_node::ProxyCredentials& c) {
  c.kind = kind.credentials;
  switch (kind.credentials) {
    case CredentialKind::Shadowsocks:
      c.method = string_member(entry, "cipher").value_or("aes-256-gcm");
      c.password = string_member(entry, "password").value_or("");
      break;
    case CredentialKind::Vmess:
      c.uuid = string_member(entry, "uuid").value_or("");
      if (const yt::YamlNode* aid = member(entry, "alterId"); aid && aid->kind() == yt::NodeKind::Int && aid->as_int() >= 0)
        c.alter_id = static_cast<std::uint16_t>(aid->as_int() & 0xFFFF);
      break;
    case CredentialKind::Vless:
      c.uuid = string_member(entry, "uuid").value_or("");
      c.flow = string_member(entry, "flow");
      break;
    case CredentialKind::Socks5:
    case CredentialKind::Http:
      c.username = string_member(entry, "username");
      if (auto password = string_member(entry, "password"))
        c.password = std::move(*password);
      else
        c.password_absent = true;
      break;
    case CredentialKind::Hysteria2:
      c.password = string_member(entry, "password").value_or("");
      c.up_mbps = positive_u32_member(entry, "up");
      c.down_mbps = positive_u32_member(entry, "down");
      c.fingerprint = string_member(entry, "fingerprint");
      c.hop_ports = string_member(entry, "ports");
      break;
    case CredentialKind::Snell: {
      c.psk = string_member(entry, "psk").value_or("");
      if (const auto version = number_member(entry, "version", true)) c.version = static_cast<std::uint8_t>(*version & 0xFF);
      const yt::YamlNode* obfs = member(entry, "obfs-opts");
      c.obfs_mode = string_member(obfs, "mode");
      c.obfs_host = string_member(obfs, "host");
      break;
    }
    default:
      c.password = string_member(entry, "password").value_or("");
      break;
  }
}

std::optional<tarvo_node::NodeTls> read_tls(const yt::YamlNode* entry) {
  if (bool_member(entry, "tls") != true) return std::nullopt;
  tarvo_node::NodeTls tls;
  tls.enabled = true;
  tls.insecure = bool_member(entry, "skip-cert-verify").value_or(false);
  tls.sni = string_member(entry, "servername");
  if (const auto alpn = string_member(entry, "alpn")) tls.alpn = split_alpn(*alpn);
  tls.fingerprint = string_member(entry, "client-fingerprint");
  if (const yt::YamlNode* reality = member(entry, "reality-opts"))
    tls.reality = tarvo_node::NodeReality{string_member(reality, "public-key"), string_member(reality, "short-id"), true};
  return tls;
}

std::optional<tarvo_node::NodeTransport> read_transport(const yt::YamlNode* entry) {
  const auto network = string_member(entry, "network");
  tarvo_node::NodeTransport transport;
  if (network == "ws" || network == "httpupgrade") {
    const yt::YamlNode* opts = member(entry, network == "ws" ? "ws-opts" : "http-upgrade-opts");
    transport.kind = network == "ws" ? TransportKind::WebSocket : TransportKind::HttpUpgrade;
    transport.path = string_member(opts, "path");
    transport.host = string_member(member(opts, "headers"), "Host");
    return transport;
  }
  if (network == "grpc") {
    transport.kind = TransportKind::Grpc;
    transport.service_name = string_member(member(entry, "grpc-opts"), "grpc-service-name");
    return transport;
  }
  return std::nullopt;
}

}  // namespace

ParseResult<std::vector<Node>> parse_yaml_proxies(std::string_view text) {
  auto document = yt::parse_tree(text);
  if (!document) return koru_common::fail(Error::parse("invalid yaml: " + document.error().to_string()));
  const yt::YamlNode* proxies = member(&document->root, "proxies");
  if (!proxies || proxies->kind() != yt::NodeKind::Seq) return koru_common::fail(Error::missing("proxies"));

  std::vector<Node> nodes;
  for (const yt::YamlNode& item : proxies->as_seq()) {
    const yt::YamlNode* entry = &item;
    Node node;
    node.name = string_member(entry, "name").value_or("node");
    node.server = string_member(entry, "server").value_or("");
    node.port = 443;
    if (const auto port = number_member(entry, "port")) {
      if (*port > 65535) return koru_common::fail(Error::parse(fmt::format("port out of range: {}", *port)));
      node.port = static_cast<std::uint16_t>(*port);
    } else if (const yt::YamlNode* raw = member(entry, "port"); raw && raw->kind() == yt::NodeKind::Int && raw->as_int() > 0) {
      return koru_common::fail(Error::parse("port out of range: " + yt::i128_to_string(raw->as_int())));
    }
    const std::string type = string_member(entry, "type").value_or("");
    node.tls = read_tls(entry);
    node.transport = read_transport(entry);

    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
      if (type == k.type) kind = &k;
    if (!kind) continue;
    // Obfuscated Hysteria2 and Shadowsocks plugins: the node model carries neither.
    if (kind->credentials == CredentialKind::Hysteria2 && names_feature(entry, "obfs")) continue;
    if (kind->credentials == CredentialKind::Shadowsocks && names_feature(entry, "plugin")) continue;
    node.protocol = kind->protocol;
    read_credentials(entry, *kind, node.credentials);
    if (!check_endpoint(node.server, node.port)) continue;
    finish_node(node, type);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace tarvo_subscription
