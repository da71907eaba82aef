// `type: wireguard` entries and their peers.

#include "settings/listener_kinds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include "settings/ip_net.hpp"
#include "settings/listener_table.hpp"
#include "settings/listeners_build.hpp"
#include "settings/tun_build.hpp"
#include "config_fail.hpp"

namespace koru_config::listener_kinds {

using koru_common::fail;
using yaml_tree::Json;

namespace {

constexpr std::uint64_t kMaxWireGuardPeers = (1u << 24) - 1;

koru_common::Result<std::optional<std::array<std::uint8_t, 3>>, ConfigError> reserved_bytes(
    const std::string& path, const std::optional<Json>& value) {
  using Out = std::optional<std::array<std::uint8_t, 3>>;
  if (!value || value->is_null()) return Out{};
  std::array<std::uint8_t, 3> out{};
  if (value->is_array()) {
    if (value->size() != 3)
      return invalid_document(fmt::format("{}: must be a list of exactly 3 bytes", path));
    for (std::size_t i = 0; i < 3; ++i) {
      const Json& item = (*value)[i];
      const bool byte =
          (item.is_number_unsigned() && item.get<std::uint64_t>() < 256) ||
          (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() < 256);
      if (!byte) return invalid_document(fmt::format("{}: entries must be bytes (0-255)", path));
      out[i] = static_cast<std::uint8_t>(item.get<std::int64_t>());
    }
    return Out(out);
  }
  if (value->is_string()) {
    auto bytes = koru_common::base64::decode_standard(value->get_ref<const std::string&>());
    if (!bytes) return invalid_document(fmt::format("{}: must be a 3-byte list or base64", path));
    if (bytes->size() != 3)
      return invalid_document(fmt::format("{}: base64 must decode to exactly 3 bytes", path));
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return Out(out);
  }
  return invalid_document(fmt::format("{}: must be a 3-byte list or base64", path));
}

// Peer `i` of entry `n`: its public key distinct from every earlier peer's,
// a non-empty allowed-ips list, and the optional preshared key, reserved
// bytes and name.
koru_common::Result<WireGuardPeerConfig, ConfigError> read_peer(
    const std::string& n, std::size_t i, const RawWireguardPeer& p,
    const std::vector<WireGuardPeerConfig>& earlier_peers) {
  for (const auto& [key, value] : p.extra)
    warn(
        fmt::format("listeners[{}].peers[{}]: `{}` is not a known wireguard peer field, ignored", n, i, key));
  WireGuardPeerConfig peer;
  auto public_key =
      decode_wireguard_key(fmt::format("listeners[{}].peers[{}].public-key", n, i), p.public_key);
  if (!public_key) return fail(std::move(public_key.error()));
  for (const WireGuardPeerConfig& earlier : earlier_peers)
    if (earlier.public_key == *public_key)
      return invalid_document(
          fmt::format("listeners[{}].peers[{}].public-key: duplicates an earlier peer", n, i));
  peer.public_key = *public_key;
  if (p.preshared_key) {
    auto psk =
        decode_wireguard_key(fmt::format("listeners[{}].peers[{}].preshared-key", n, i), p.preshared_key);
    if (!psk) return fail(std::move(psk.error()));
    peer.preshared_key = *psk;
  }
  if (!p.allowed_ips)
    return invalid_document(
        fmt::format("listeners[{}].peers[{}]: wireguard peer requires 'allowed-ips' (non-empty; write "
                    "0.0.0.0/0 and ::/0 "
                    "explicitly for full openness)",
                    n, i));
  if (p.allowed_ips->empty())
    return invalid_document(
        fmt::format("listeners[{}].peers[{}].allowed-ips: must not be empty (inbound ACL; write 0.0.0.0/0 "
                    "and ::/0 explicitly "
                    "for full openness)",
                    n, i));
  for (const std::string& item : *p.allowed_ips) {
    auto net = parse_ip_net(item);
    if (!net)
      return invalid_document(
          fmt::format("listeners[{}].peers[{}].allowed-ips: '{}' is not a valid CIDR", n, i, item));
    peer.allowed_ips.push_back(*net);
  }
  auto reserved = reserved_bytes(fmt::format("listeners[{}].peers[{}].reserved", n, i), p.reserved);
  if (!reserved) return fail(std::move(reserved.error()));
  peer.reserved = *reserved;
  peer.name = non_empty(p.name) ? *p.name : fmt::format("peer-{}", i);
  return peer;
}

}  // namespace

koru_common::Result<WireGuardSettings, ConfigError> wireguard_settings(const RawListener& e) {
  const std::string& n = e.name;
  const std::pair<std::string_view, bool> ignored[] = {
      {"cipher", e.cipher.has_value()},           {"password", e.password.has_value()},
      {"simple-obfs", e.simple_obfs.has_value()}, {"shadow-tls", e.shadow_tls.has_value()},
      {"res-tls", e.res_tls.has_value()},         {"jls-config", e.jls_config.has_value()},
      {"kcp-tun", e.kcp_tun.has_value()},         {"mux-option", e.mux_option.has_value()}};
  for (const auto& [key, present] : ignored)
    if (present)
      warn(fmt::format("listeners[{}]: `{}` is ignored on `type: wireguard`{}", n, key, kSuppress));
  for (const auto& [key, value] : e.extra)
    warn(fmt::format("listeners[{}]: `{}` is not a known `type: wireguard` field, ignored", n, key));

  WireGuardSettings out;
  auto private_key = decode_wireguard_key(fmt::format("listeners[{}].private-key", n), e.private_key);
  if (!private_key) return fail(std::move(private_key.error()));
  if (std::all_of(private_key->begin(), private_key->end(), [](std::uint8_t b) { return b == 0; }))
    return invalid_document(
        fmt::format("listeners[{}].private-key: the all-zero key is not a valid WireGuard key", n));
  out.private_key = *private_key;

  if (e.mtu) {
    if (*e.mtu < 640 || *e.mtu > 9000)
      return invalid_document(fmt::format(
          "listeners[{}].mtu: {} must be in 640 to 9000 (outer MTU; inner = mtu - 64)", n, *e.mtu));
    out.mtu = *e.mtu;
  }
  out.udp = e.udp.value_or(true);
  if (e.udp_timeout) {
    if (*e.udp_timeout == 0)
      return invalid_document(fmt::format("listeners[{}].udp-timeout: must be at least 1 second", n));
    if (*e.udp_timeout > kTimeoutCeilingSecs)
      return invalid_document(fmt::format("listeners[{}].udp-timeout: {}s exceeds the {}s ceiling", n,
                                          *e.udp_timeout, kTimeoutCeilingSecs));
    if (!out.udp)
      warn(fmt::format("listeners[{}].udp-timeout: has no effect unless `udp: true` is set{}", n, kSuppress));
    out.udp_timeout = std::chrono::seconds(*e.udp_timeout);
  }

  if (!e.peers)
    return invalid_document(fmt::format("listeners[{}]: wireguard listener requires 'peers' (non-empty)", n));
  if (e.peers->empty())
    return invalid_document(fmt::format("listeners[{}].peers: must contain at least one peer", n));
  if (e.peers->size() > kMaxWireGuardPeers)
    return invalid_document(fmt::format(
        "listeners[{}].peers: {} peers exceeds the 2^24-1 demux-namespace cap", n, e.peers->size()));

  for (std::size_t i = 0; i < e.peers->size(); ++i) {
    auto peer = read_peer(n, i, (*e.peers)[i], out.peers);
    if (!peer) return fail(std::move(peer.error()));
    out.peers.push_back(std::move(*peer));
  }
  return out;
}

}  // namespace koru_config::listener_kinds
