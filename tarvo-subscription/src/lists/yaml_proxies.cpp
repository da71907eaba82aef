// YAML proxy lists: the "proxies" sequence of a core configuration, one node
// per entry of a type the node model carries.

#include <koru_common/decimal.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/yaml_tree.hpp>

#include <fmt/format.h>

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

std::vector<std::string> alpn_member(const yt::YamlNode* entry, bool sequence_too) {
  if (const auto alpn = string_member(entry, "alpn")) return split_alpn(*alpn);
  std::vector<std::string> out;
  const yt::YamlNode* value = member(entry, "alpn");
  if (!sequence_too || !value || value->kind() != yt::NodeKind::Seq) return out;
  for (const yt::YamlNode& item : value->as_seq())
    if (item.kind() == yt::NodeKind::Str) out.emplace_back(item.as_str());
  return out;
}

std::optional<tarvo_node::NodeTls> read_tls(const yt::YamlNode* entry) {
  if (bool_member(entry, "tls") != true) return std::nullopt;
  tarvo_node::NodeTls tls;
  tls.enabled = true;
  tls.insecure = bool_member(entry, "skip-cert-verify").value_or(false);
  tls.sni = string_member(entry, "servername");
  tls.alpn = alpn_member(entry, false);
  tls.fingerprint = string_member(entry, "client-fingerprint");
  if (const yt::YamlNode* reality = member(entry, "reality-opts"))
    tls.reality = tarvo_node::NodeReality{string_member(reality, "public-key"), string_member(reality, "short-id"), true};
  return tls;
}

// Hysteria2 and AnyTLS always speak TLS: their entries name the server with
// "sni" (or "servername") and need no "tls" key.
tarvo_node::NodeTls always_tls(const yt::YamlNode* entry, CredentialKind kind) {
  tarvo_node::NodeTls tls;
  tls.enabled = true;
  tls.insecure = bool_member(entry, "skip-cert-verify").value_or(false);
  tls.sni = string_member(entry, "sni");
  if (!tls.sni) tls.sni = string_member(entry, "servername");
  tls.alpn = alpn_member(entry, true);
  // Hysteria2's "fingerprint" is a certificate pin, kept with its credentials.
  if (kind != CredentialKind::Hysteria2) tls.fingerprint = string_member(entry, "client-fingerprint");
  return tls;
}

// Hysteria2's packet obfuscation, or why the entry is left out.
koru_common::Result<void, std::string> read_obfs(const yt::YamlNode* entry, tarvo_node::ProxyCredentials& c) {
  if (!names_feature(entry, "obfs")) return {};
  const auto obfs = string_member(entry, "obfs");
  if (!obfs || (*obfs != "salamander" && *obfs != "gecko"))
    return koru_common::fail(fmt::format("hysteria2 obfs '{}' is not supported",
                                         obfs.value_or(std::string(yt::kind_word(member(entry, "obfs")->kind())))));
  const auto password = string_member(entry, "obfs-password");
  if (!password || password->empty()) return koru_common::fail(std::string("hysteria2 obfs without obfs-password"));
  if (*obfs == "gecko" && (names_feature(entry, "obfs-min-packet-size") || names_feature(entry, "obfs-max-packet-size")))
    return koru_common::fail(std::string("hysteria2 gecko packet sizes are not carried"));
  c.obfs = *obfs;
  c.obfs_password = *password;
  return {};
}

std::optional<std::uint32_t> count_member(const yt::YamlNode* node, std::string_view key, bool& bad) {
  const yt::YamlNode* value = member(node, key);
  if (!value || value->is_null()) return std::nullopt;
  const auto n = number_member(node, key);
  if (!n || *n > 0xFFFFFFFFu) {
    bad = true;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

// A boolean key of a mux block; a number counts as its truth.
std::optional<bool> mux_flag(const yt::YamlNode* block, std::string_view key, bool& bad) {
  const yt::YamlNode* value = member(block, key);
  if (!value || value->is_null()) return std::nullopt;
  if (value->kind() == yt::NodeKind::Bool) return value->as_bool();
  if (value->kind() == yt::NodeKind::Int) return value->as_int() != 0;
  bad = true;
  return std::nullopt;
}

std::optional<std::string> rate_member(const yt::YamlNode* block, std::string_view key) {
  const yt::YamlNode* value = member(block, key);
  if (!value) return std::nullopt;
  if (value->kind() == yt::NodeKind::Str) return std::string(value->as_str());
  if (value->kind() == yt::NodeKind::Int) return yt::i128_to_string(value->as_int());
  return std::nullopt;
}

// The multiplexer block ("smux", or its older name "mux") of a Shadowsocks,
// Trojan, VMess or VLESS entry; nothing when it is absent or not enabled;
// why the entry is left out when the core would refuse the block.
koru_common::Result<std::optional<tarvo_node::NodeMux>, std::string> read_mux(const yt::YamlNode* entry) {
  const yt::YamlNode* block = member(entry, "smux");
  if (!block) block = member(entry, "mux");
  if (!block) return std::optional<tarvo_node::NodeMux>();
  if (block->kind() != yt::NodeKind::Map) return koru_common::fail(std::string("smux block is not a mapping"));
  bool bad = false;
  const bool enabled = mux_flag(block, "enabled", bad).value_or(false);
  if (bad) return koru_common::fail(std::string("smux option 'enabled' is not a boolean"));
  if (!enabled) return std::optional<tarvo_node::NodeMux>();
  tarvo_node::NodeMux mux;
  if (member(block, "protocol")) {
    const auto word = string_member(block, "protocol");
    if (!word) return koru_common::fail(std::string("smux option 'protocol' is not a string"));
    if (!word->empty()) mux.protocol = *word;
  }
  if (mux.protocol != "smux" && mux.protocol != "yamux" && mux.protocol != "h2mux" && mux.protocol != "muxcool")
    return koru_common::fail(fmt::format("smux protocol '{}' is not supported", mux.protocol));
  mux.max_connections = count_member(block, "max-connections", bad);
  mux.min_streams = count_member(block, "min-streams", bad);
  mux.max_streams = count_member(block, "max-streams", bad);
  if (bad) return koru_common::fail(std::string("smux stream counts must be non-negative integers"));
  mux.padding = mux_flag(block, "padding", bad).value_or(false);
  mux.only_tcp = mux_flag(block, "only-tcp", bad).value_or(false);
  if (bad) return koru_common::fail(std::string("smux options 'padding' and 'only-tcp' must be booleans"));
  if (const yt::YamlNode* brutal = member(block, "brutal-opts"); brutal && !brutal->is_null()) {
    if (brutal->kind() != yt::NodeKind::Map) return koru_common::fail(std::string("smux brutal-opts is not a mapping"));
    mux.brutal = mux_flag(brutal, "enabled", bad).value_or(false);
    if (bad) return koru_common::fail(std::string("smux brutal-opts 'enabled' is not a boolean"));
    if (mux.brutal) {
      mux.brutal_up = rate_member(brutal, "up");
      mux.brutal_down = rate_member(brutal, "down");
    }
  }
  if (mux.protocol == "muxcool" && (mux.padding || mux.brutal))
    return koru_common::fail(std::string("smux padding and brutal-opts need a sing-mux protocol, not muxcool"));
  return std::optional<tarvo_node::NodeMux>(std::move(mux));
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

ParseResult<std::vector<Node>> parse_yaml_proxies(std::string_view text, std::vector<ParseIssue>* skipped) {
  auto document = yt::parse_tree(text);
  if (!document) return koru_common::fail(Error::parse("invalid yaml: " + document.error().to_string()));
  const yt::YamlNode* proxies = member(&document->root, "proxies");
  if (!proxies || proxies->kind() != yt::NodeKind::Seq) return koru_common::fail(Error::missing("proxies"));

  std::vector<Node> nodes;
  std::vector<ParseIssue> left_out;
  for (const yt::YamlNode& item : proxies->as_seq()) {
    const yt::YamlNode* entry = &item;
    Node node;
    node.name = string_member(entry, "name").value_or("node");
    const auto skip = [&](std::string reason) { left_out.push_back({node.name, std::move(reason), 0}); };
    node.server = string_member(entry, "server").value_or("");
    node.port = 443;
    if (const auto port = number_member(entry, "port")) {
      if (*port > 65535) return koru_common::fail(Error::parse(fmt::format("port out of range: {}", *port)));
      node.port = static_cast<std::uint16_t>(*port);
    } else if (const yt::YamlNode* raw = member(entry, "port"); raw && raw->kind() == yt::NodeKind::Int && raw->as_int() > 0) {
      return koru_common::fail(Error::parse("port out of range: " + yt::i128_to_string(raw->as_int())));
    }
    if (entry->kind() != yt::NodeKind::Map) {
      skip("entry is not a mapping");
      continue;
    }
    const std::string type = string_member(entry, "type").value_or("");
    node.transport = read_transport(entry);

    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
      if (type == k.type) kind = &k;
    if (!kind) {
      skip(type.empty() ? std::string("entry has no type") : fmt::format("proxy type '{}' is not supported", type));
      continue;
    }
    if (kind->credentials == CredentialKind::Shadowsocks && names_feature(entry, "plugin")) {
      const auto plugin = string_member(entry, "plugin");
      skip(fmt::format("shadowsocks plugin '{}' is not carried", plugin.value_or("?")));
      continue;
    }
    node.protocol = kind->protocol;
    read_credentials(entry, *kind, node.credentials);
    const bool tls_always =
        kind->credentials == CredentialKind::Hysteria2 || kind->credentials == CredentialKind::Anytls;
    if (tls_always && bool_member(entry, "tls") != true)
      node.tls = always_tls(entry, kind->credentials);
    else
      node.tls = read_tls(entry);
    if (kind->credentials == CredentialKind::Hysteria2) {
      if (auto obfs = read_obfs(entry, node.credentials); !obfs) {
        skip(std::move(obfs.error()));
        continue;
      }
    }
    if (kind->credentials == CredentialKind::Shadowsocks || kind->credentials == CredentialKind::Trojan ||
        kind->credentials == CredentialKind::Vmess || kind->credentials == CredentialKind::Vless) {
      auto mux = read_mux(entry);
      if (!mux) {
        skip(std::move(mux.error()));
        continue;
      }
      node.mux = std::move(*mux);
    }
    if (auto ok = check_endpoint(node.server, node.port); !ok) {
      skip(ok.error().message());
      continue;
    }
    finish_node(node, type);
    nodes.push_back(std::move(node));
  }
  if (skipped) skipped->insert(skipped->end(), left_out.begin(), left_out.end());
  return nodes;
}

}  // namespace tarvo_subscription
