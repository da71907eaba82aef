/*
 * Turns protocol, transport and error kinds into text and checks a node against its rules.
 * `Node::validate` works through the id, name, host, port, protocol, credentials and tags, and
 * returns at the first rule broken, so the order decides which error is reported. Credentials go
 * through `check_credentials`, which pairs the protocol with the credential kind. Text is trimmed
 * and measured on views or copies, so the node itself is never changed.
 */
#include "tarvo_node/node.hpp"

#include <set>

#include <fmt/format.h>

namespace tarvo_node {

// There is no default case, which lets a compiler warn about an enumerator left out. The views
// point at literals and stay valid for good. These texts also end up in the credential errors.
std::string_view display_name(ProtocolKind kind) noexcept {
  switch (kind) {
    case ProtocolKind::Vless:
      return "VLESS";
    case ProtocolKind::Vmess:
      return "VMess";
    case ProtocolKind::Trojan:
      return "Trojan";
    case ProtocolKind::Shadowsocks:
      return "Shadowsocks";
    case ProtocolKind::Hysteria2:
      return "Hysteria2";
    case ProtocolKind::Socks5:
      return "SOCKS5";
    case ProtocolKind::Http:
      return "HTTP";
    case ProtocolKind::AnyTls:
      return "AnyTLS";
    case ProtocolKind::Snell:
      return "Snell";
    case ProtocolKind::Direct:
      return "Direct";
    case ProtocolKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view display_name(TransportKind kind) noexcept {
  switch (kind) {
    case TransportKind::Tcp:
      return "Tcp";
    case TransportKind::WebSocket:
      return "WebSocket";
    case TransportKind::Grpc:
      return "Grpc";
    case TransportKind::Http:
      return "Http";
    case TransportKind::Quic:
      return "Quic";
    case TransportKind::Xhttp:
      return "Xhttp";
    case TransportKind::HttpUpgrade:
      return "HttpUpgrade";
    case TransportKind::Unknown:
      break;
  }
  return "Unknown";
}

// `detail` is used by the host, port, protocol, credential and tag kinds; the empty, too-long and
// too-many kinds ignore it.
std::string NodeError::message() const {
  switch (kind) {
    case Kind::IdEmpty:
      return "node id is empty";
    case Kind::NameEmpty:
      return "node name is empty";
    case Kind::NameTooLong:
      return "node name is too long (max 128 chars)";
    case Kind::InvalidHost:
      return "invalid host: " + detail;
    case Kind::InvalidPort:
      return "invalid port: " + detail + " (expected 1 to 65535)";
    case Kind::UnsupportedProtocol:
      return "unsupported protocol: " + detail;
    case Kind::MissingCredential:
      return "missing required credential field " + detail;
    case Kind::InvalidTag:
      return "invalid tag: " + detail;
    case Kind::TooManyTags:
      return "too many tags (max 32)";
  }
  return {};
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text and must not outlive it. Only the six ASCII blanks are
// removed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Characters, not bytes: continuation bytes of UTF-8 are not counted.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // A continuation byte has the top bits 10. "节" is E8 8A 82: E8 counts, the other two do not, so
  // it adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

koru_common::Result<void, NodeError> fail(NodeError::Kind kind, std::string detail = {}) {
  return koru_common::fail(NodeError{kind, std::move(detail)});
}

koru_common::Result<void, NodeError> check_credentials(const Node& node) {
  const ProxyCredentials& c = node.credentials;
  const std::string_view proto = display_name(node.protocol);
  auto missing = [&](std::string_view field) {
    return fail(NodeError::Kind::MissingCredential, fmt::format("`{}` for {}", field, proto));
  };
  using P = ProtocolKind;
  using C = CredentialKind;
  // These kinds pass whatever the protocol is, before any pairing is checked. A node with no
  // credentials is therefore never reported as missing a field.
  if (c.kind == C::None || c.kind == C::Socks5 || c.kind == C::Http) return {};
  if ((node.protocol == P::Vless && c.kind == C::Vless) || (node.protocol == P::Vmess && c.kind == C::Vmess))
    return trim(c.uuid).empty() ? missing("uuid") : koru_common::Result<void, NodeError>{};
  // This runs before the password check, so a node with both a bad obfs and no password reports
  // the obfs. A good obfs falls through to the password check below.
  if (node.protocol == P::Hysteria2 && c.kind == C::Hysteria2 && c.obfs) {
    if (*c.obfs != "salamander" && *c.obfs != "gecko")
      return fail(NodeError::Kind::UnsupportedProtocol, fmt::format("hysteria2 obfs {} is not supported", *c.obfs));
    if (!c.obfs_password || c.obfs_password->empty()) return missing("obfs_password");
  }
  // Passwords are not trimmed, unlike the uuid and the method: " " is a password, while a blank
  // uuid counts as missing.
  if ((node.protocol == P::Trojan && c.kind == C::Trojan) ||
      (node.protocol == P::Hysteria2 && c.kind == C::Hysteria2) ||
      (node.protocol == P::AnyTls && c.kind == C::Anytls))
    return c.password.empty() ? missing("password") : koru_common::Result<void, NodeError>{};
  if (node.protocol == P::Shadowsocks && c.kind == C::Shadowsocks) {
    if (trim(c.method).empty()) return missing("method");
    if (c.password.empty()) return missing("password");
    return {};
  }
  if (node.protocol == P::Snell && c.kind == C::Snell) {
    if (c.psk.empty()) return missing("psk");
    // An absent version is accepted; a given one must be 3, 4 or 5.
    if (c.version && (*c.version < 3 || *c.version > 5))
      return fail(NodeError::Kind::UnsupportedProtocol,
                  fmt::format("snell version {} 不受支持（仅 3/4/5 wire）", *c.version));
    if (c.obfs_mode && *c.obfs_mode != "off" && *c.obfs_mode != "http" && *c.obfs_mode != "tls")
      return fail(NodeError::Kind::UnsupportedProtocol,
                  fmt::format("snell obfs mode {} 不受支持（off/http/tls）", *c.obfs_mode));
    return {};
  }
  // Reached when the credential kind does not belong to the protocol, such as Anytls credentials
  // on a Trojan node.
  return fail(NodeError::Kind::UnsupportedProtocol, fmt::format("`{}` with mismatched credentials", proto));
}

}  // namespace

koru_common::Result<void, NodeError> Node::validate() const {
  if (trim(id).empty()) return fail(NodeError::Kind::IdEmpty);
  const std::string_view n = trim(name);
  if (n.empty()) return fail(NodeError::Kind::NameEmpty);
  // Measured after trimming and in characters: 128 pass and 129 fail, however many bytes they
  // take.
  if (char_count(n) > 128) return fail(NodeError::Kind::NameTooLong);
  const std::string_view host = trim(server);
  if (host.empty()) return fail(NodeError::Kind::InvalidHost, "empty host");
  // The host is measured in bytes, so 255 is the longest accepted.
  if (host.size() >= 256) return fail(NodeError::Kind::InvalidHost, "too long");
  // The ends are already trimmed, so a blank found here is inside the host.
  for (char c : host)
    if (is_space(c) || c == '/' || c == '?' || c == '#')
      return fail(NodeError::Kind::InvalidHost, fmt::format("contains illegal character: `{}`", host));
  // The 16-bit type already rules out anything above 65535, which leaves 0 as the only bad value.
  if (port == 0) return fail(NodeError::Kind::InvalidPort, "0");
  if (protocol == ProtocolKind::Unknown) return fail(NodeError::Kind::UnsupportedProtocol, "Unknown");
  if (auto ok = check_credentials(*this); !ok) return ok;
  // Holds the distinct tags after trimming and lower-casing, so " same " and "Same" take one
  // place.
  std::set<std::string> seen;
  for (const std::string& raw : tags) {
    std::string tag(trim(raw));
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which bytes of non-ASCII text can be where char is signed.
    for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tag.empty()) continue;
    // Tested before the count, so an overlong tag is reported as such even when it would also be
    // the 33rd.
    if (char_count(tag) > 64)
      return fail(NodeError::Kind::InvalidTag, fmt::format("`{}` exceeds 64 chars", tag));
    seen.insert(std::move(tag));
    // Checked after the insert, so a repeat does not grow the set and the 33rd distinct tag is the
    // first to fail.
    if (seen.size() > 32) return fail(NodeError::Kind::TooManyTags);
  }
  return {};
}

}  // namespace tarvo_node
