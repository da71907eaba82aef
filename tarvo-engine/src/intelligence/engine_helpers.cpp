// The engine's small helpers: which back end serves a node, where the Xray
// configuration of a node goes, and what the TLS probe offers.

#include <algorithm>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "tarvo_engine/intelligence.hpp"

namespace tarvo_engine::intelligence {

std::string_view node_protocol_text(tarvo_node::ProtocolKind kind) noexcept {
  using P = tarvo_node::ProtocolKind;
  switch (kind) {
    case P::Vless:
      return "vless";
    case P::Vmess:
      return "vmess";
    case P::Trojan:
      return "trojan";
    case P::Shadowsocks:
      return "shadowsocks";
    case P::Hysteria2:
      return "hysteria2";
    case P::Socks5:
      return "socks5";
    case P::Http:
      return "http";
    case P::AnyTls:
      return "anytls";
    case P::Snell:
      return "snell";
    case P::Direct:
    case P::Unknown:
      break;
  }
  return "unknown";
}

std::optional<BackendKind> backend_for_node(BackendKind preferred, const tarvo_node::Node& node) {
  const std::string_view protocol = node_protocol_text(node.protocol);
  using T = tarvo_node::TransportKind;
  if (node.transport && (node.transport->kind == T::Http || node.transport->kind == T::Xhttp)) {
    if (backend_supports_protocol(BackendKind::Xray, protocol)) return BackendKind::Xray;
    return std::nullopt;
  }
  if (backend_supports_protocol(preferred, protocol)) return preferred;
  const BackendKind other = preferred == BackendKind::Xray ? BackendKind::Embedded : BackendKind::Xray;
  if (backend_supports_protocol(other, protocol)) return other;
  return std::nullopt;
}

std::string xray_file_token(std::string_view name) {
  const bool plain = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (plain) return std::string(name);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), digest);
  std::string hex;
  for (std::uint8_t b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

std::filesystem::path xray_config_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / fmt::format("xray-{}.json", xray_file_token(name));
}

std::vector<std::uint16_t> probe_signature_schemes() {
  return {
      0x0403,  // ecdsa_secp256r1_sha256
      0x0503,  // ecdsa_secp384r1_sha384
      0x0603,  // ecdsa_secp521r1_sha512
      0x0807,  // ed25519
      0x0804,  // rsa_pss_rsae_sha256
      0x0805,  // rsa_pss_rsae_sha384
      0x0806,  // rsa_pss_rsae_sha512
      0x0401,  // rsa_pkcs1_sha256
      0x0501,  // rsa_pkcs1_sha384
      0x0601,  // rsa_pkcs1_sha512
  };
}

}  // namespace tarvo_engine::intelligence
