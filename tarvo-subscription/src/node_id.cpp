// Node ids and fingerprints, "fingerprint v1". Texts are framed by a 0xFF
// byte (never part of UTF-8); an optional value is an 8-byte little-endian
// presence word (1 or 0) and, when present, the value.

#include <unordered_set>

#include <fmt/format.h>

#include <koru_common/crypto/siphash.hpp>

#include "tarvo_subscription/node_id.hpp"

namespace tarvo_subscription {
namespace {

using tarvo_node::CredentialKind;

class Framing {
 public:
  void text(std::string_view value) {
    hash_.update(value);
    hash_.update_byte(0xFF);
  }
  void u16(std::uint16_t value) {
    hash_.update_byte(static_cast<std::uint8_t>(value & 0xFF));
    hash_.update_byte(static_cast<std::uint8_t>(value >> 8));
  }
  void byte(std::uint8_t value) { hash_.update_byte(value); }
  void presence(bool present) {
    byte(present ? 1 : 0);
    for (int i = 0; i < 7; ++i) byte(0);
  }
  void optional_text(const std::optional<std::string>& value) {
    presence(value.has_value());
    if (value) text(*value);
  }
  std::uint64_t finish() const { return hash_.finish(); }

 private:
  koru_common::crypto::SipHash13 hash_;
};

void frame_credentials(Framing& f, const tarvo_node::ProxyCredentials& c) {
  switch (c.kind) {
    case CredentialKind::None:
      f.text("none");
      return;
    case CredentialKind::Vless:
      f.text(c.uuid);
      f.optional_text(c.flow);
      return;
    case CredentialKind::Vmess:
      f.text(c.uuid);
      f.presence(c.alter_id.has_value());
      if (c.alter_id) f.u16(static_cast<std::uint16_t>(*c.alter_id));
      return;
    case CredentialKind::Trojan:
    case CredentialKind::Anytls:
    case CredentialKind::Hysteria2:
      f.text(c.password);
      return;
    case CredentialKind::Shadowsocks:
      f.text(c.method);
      f.text(c.password);
      return;
    case CredentialKind::Socks5:
    case CredentialKind::Http:
      f.optional_text(c.username);
      f.presence(!c.password_absent);
      if (!c.password_absent) f.text(c.password);
      return;
    case CredentialKind::Snell:
      f.text(c.psk);
      f.presence(c.version.has_value());
      if (c.version) f.byte(static_cast<std::uint8_t>(*c.version));
      f.optional_text(c.obfs_mode);
      f.optional_text(c.obfs_host);
      return;
  }
}

}  // namespace

std::string make_node_id(std::string_view name, std::string_view type_word, std::string_view server,
                         std::uint16_t port) {
  Framing f;
  f.text(name);
  f.text(type_word);
  f.text(server);
  f.u16(port);
  return fmt::format("node-{:016x}", f.finish());
}

std::uint64_t node_fingerprint(const tarvo_node::Node& node) {
  Framing f;
  f.text(tarvo_node::display_name(node.protocol));
  f.text(node.server);
  f.u16(node.port);
  frame_credentials(f, node.credentials);
  if (node.tls) {
    f.byte(node.tls->enabled ? 1 : 0);
    f.optional_text(node.tls->sni);
    f.presence(node.tls->reality.has_value());
    if (node.tls->reality) f.byte(node.tls->reality->enabled ? 1 : 0);
  }
  if (node.transport) {
    f.text(tarvo_node::display_name(node.transport->kind));
    f.optional_text(node.transport->path);
    f.optional_text(node.transport->service_name);
  }
  return f.finish();
}

std::vector<tarvo_node::Node> dedupe_nodes(std::vector<tarvo_node::Node> nodes) {
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(nodes.size());
  std::vector<tarvo_node::Node> kept;
  kept.reserve(nodes.size());
  for (auto& node : nodes)
    if (seen.insert(node_fingerprint(node)).second) kept.push_back(std::move(node));
  return kept;
}

}  // namespace tarvo_subscription
