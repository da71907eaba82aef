#pragma once
// The inbound listeners of a load, one record per listener: its name, listen
// address and port, its kind with that kind's settings, and its routing
// override. No two share a name or a port.
//
// Nothing here opens a socket: the engine starts one inbound per record.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>
#include <koru_config/listener_record.hpp>
#include <koru_config/tun_settings.hpp>

namespace koru_config {

// The routing override of one listener: an outbound name, a sub-rules block
// name, or both.
struct ListenerSpecialRoute {
  std::optional<std::string> proxy;
  std::optional<std::string> rule;

  // None when both texts are absent or empty; names are not checked here.
  static std::optional<ListenerSpecialRoute> make(const std::optional<std::string>& proxy,
                                                  const std::optional<std::string>& rule);
  friend bool operator==(const ListenerSpecialRoute&, const ListenerSpecialRoute&) = default;
};

struct MixedListener {
  friend bool operator==(const MixedListener&, const MixedListener&) = default;
};
struct HttpListener {
  friend bool operator==(const HttpListener&, const HttpListener&) = default;
};
struct SocksListener {
  friend bool operator==(const SocksListener&, const SocksListener&) = default;
};

// Transparent TCP redirection (redir and tproxy entries).
struct RedirectSettings {
  std::chrono::seconds udp_timeout{60};
  bool sni = true;
  bool firewall = false;  // the core installs the host REDIRECT rules
  bool udp = false;
  bool transparent = false;
};

enum class ShadowsocksObfs { None, Http, Tls };

struct ShadowsocksSettings {
  std::string cipher;
  std::string password;
  bool udp = true;
  ShadowsocksObfs obfs = ShadowsocksObfs::None;
};

using WireGuardKey = std::array<std::uint8_t, 32>;

struct WireGuardPeerConfig {
  std::string name;
  WireGuardKey public_key{};
  std::optional<WireGuardKey> preshared_key;
  std::vector<koru_common::inbound_access::IpNet> allowed_ips;
  std::optional<std::array<std::uint8_t, 3>> reserved;
};

struct WireGuardSettings {
  WireGuardKey private_key{};
  std::vector<WireGuardPeerConfig> peers;
  std::uint16_t mtu = 1420;
  std::chrono::seconds udp_timeout{60};
  bool udp = true;
};

struct AnyTlsUser {
  std::string name;
  std::array<std::uint8_t, 32> password_digest{};  // SHA-256 of the password
};

struct AnyTlsSettings {
  std::vector<AnyTlsUser> users;  // empty: every client is refused
  std::vector<std::pair<std::string, std::uint16_t>> listen_addresses;
  std::optional<std::string> certificate;  // inline PEM or a file path
  std::optional<std::string> private_key;  // same form as the certificate
  std::optional<std::string> padding_scheme;
  bool allow_insecure = false;  // plaintext opt-in
};

using ListenerKind = std::variant<MixedListener, HttpListener, SocksListener, RedirectSettings,
                                  ShadowsocksSettings, WireGuardSettings, TunSettings, AnyTlsSettings>;

// name, listen, port, max_connections, kind, special_route, routing_mark.
using ListenerConfig = ListenerRecord<ListenerKind, ListenerSpecialRoute>;

}  // namespace koru_config
