#include <koru_config/listeners.hpp>

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/base64.hpp>
#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_common/padding_scheme.hpp>
#include <koru_common/unicode_text.hpp>
#include "document/value_text.hpp"
#include "load/build_diagnostics.hpp"
#include "load/ignored_keys.hpp"
#include "settings/ip_net.hpp"
#include "settings/lan_acl.hpp"
#include "settings/listener_table.hpp"
#include "settings/listeners_build.hpp"
#include "settings/tun_build.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::unicode_text::ascii_lowercase;
using yaml_tree::Json;
using Error = std::string;

namespace {

constexpr std::string_view kSuppress = "; remove it to suppress this warning";
constexpr std::uint64_t kMaxWireGuardPeers = (1u << 24) - 1;

void warn(const std::string& message) {
  if (koru_common::log::enabled(koru_common::log::Level::Warn))
    koru_common::log::warn(build_diagnostics::kTarget, message);
}

// One warning per key the entry sets: "listeners[<name>].<key>: <why>, ignored"
// with the hint how to silence it.
void warn_keys_set(std::string_view name, std::initializer_list<std::pair<std::string_view, bool>> keys,
                   std::string_view why) {
  for (const auto& [key, present] : keys)
    if (present) warn(fmt::format("listeners[{}].{}: {}, ignored{}", name, key, why, kSuppress));
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port_digits(std::string_view s) {
  if (s.size() > 5 || s.starts_with('+')) return std::nullopt;
  const auto v = koru_common::unicode_text::parse_ascii_decimal(s, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto ip = koru_common::net::parse_ip_literal(text.substr(1, close - 1));
    const auto port = parse_port_digits(text.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return std::pair{*ip, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.empty() || host.front() == '[') return std::nullopt;
  const auto ip = koru_common::net::parse_ip_literal(host);
  const auto port = parse_port_digits(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return std::pair{*ip, *port};
}

std::optional<asio::ip::address> bare_ip(std::string_view text) {
  if (text.empty() || text.front() == '[') return std::nullopt;
  return koru_common::net::parse_ip_literal(text);
}

bool entry_has_sub_rule(const RawConfig& config, const std::string& rule) {
  return config.sub_rules && !config.sub_rules->empty() && config.sub_rules->contains(rule);
}

koru_common::Result<std::optional<ListenerSpecialRoute>, Error> special_route_of(const RawConfig& config,
                                                                                 const RawListener& e) {
  if (non_empty(e.rule) && !entry_has_sub_rule(config, *e.rule))
    return fail(
        fmt::format("listeners[{}].rule: '{}' references undefined sub-rules block", e.name, *e.rule));
  return ListenerSpecialRoute::make(e.proxy, e.rule);
}

// ---- Redirect (redir, tproxy) -----------------------------------------------

koru_common::Result<RedirectSettings, Error> redirect_settings(const RawListener& e, bool tproxy,
                                                               bool has_sniffer, bool sni_default) {
  const std::string& n = e.name;
  if (has_sniffer && e.tproxy_sni)
    warn(fmt::format(
        "listeners[{}]: `tproxy-sni` is ignored — the `sniffer:` block takes precedence (deprecated alias)",
        n));
  RedirectSettings out;
  out.sni = e.tproxy_sni.value_or(sni_default) && !has_sniffer;
  if (!tproxy) {
    const std::pair<std::string_view, bool> ignored[] = {
        {"firewall", e.firewall.has_value()},       {"udp", e.udp.has_value()},
        {"udp-timeout", e.udp_timeout.has_value()}, {"transparent", e.transparent.has_value()},
        {"cipher", e.cipher.has_value()},           {"password", e.password.has_value()},
        {"simple-obfs", e.simple_obfs.has_value()}, {"shadow-tls", e.shadow_tls.has_value()},
        {"res-tls", e.res_tls.has_value()},         {"jls-config", e.jls_config.has_value()},
        {"kcp-tun", e.kcp_tun.has_value()},         {"mux-option", e.mux_option.has_value()}};
    for (const auto& [key, present] : ignored)
      if (present)
        warn(fmt::format(
            "listeners[{}]: `{}` is ignored on `type: redir` (REDIRECT TCP, rules owned by the deployer)", n,
            key));
    return out;
  }

  const bool firewall = e.firewall.value_or(true);
  if (e.transparent == true) {
    if (firewall)
      return fail(
          fmt::format("listeners[{}]: `transparent: true` (TCP by TPROXY) requires `firewall: false` — "
                      "koru's managed rules are "
                      "REDIRECT",
                      n));
    return fail(fmt::format("listeners[{}]: `transparent: true` (TPROXY) is Linux-only", n));
  }
  if (!e.transparent)
    warn(
        fmt::format("listeners[{}]: `type: tproxy` is real TPROXY — koru defaults to REDIRECT for backward "
                    "compatibility; set "
                    "`transparent: true` for TPROXY semantics (requires `firewall: false`)",
                    n));
  const bool udp = e.udp == true;
  if (firewall && udp)
    return fail(fmt::format(
        "listeners[{}]: `udp: true` requires `firewall: false` — koru does not manage UDP TPROXY "
        "rules/policy "
        "routing (managed mode only installs host TCP REDIRECT); install the UDP rules externally",
        n));
  if (e.udp_timeout) {
    if (*e.udp_timeout == 0)
      return fail(fmt::format("listeners[{}].udp-timeout: must be at least 1 second", n));
    if (*e.udp_timeout > kTimeoutCeilingSecs)
      return fail(fmt::format("listeners[{}].udp-timeout: {}s exceeds the {}s ceiling", n, *e.udp_timeout,
                              kTimeoutCeilingSecs));
    out.udp_timeout = std::chrono::seconds(*e.udp_timeout);
  }
  out.firewall = firewall;
  out.udp = udp;
  return out;
}

// ---- Shadowsocks ------------------------------------------------------------

koru_common::Result<ShadowsocksSettings, Error> shadowsocks_settings(const RawListener& e) {
  const std::string& n = e.name;
  warn_keys_set(n,
                {{"shadow-tls", e.shadow_tls.has_value()},
                 {"res-tls", e.res_tls.has_value()},
                 {"jls-config", e.jls_config.has_value()},
                 {"kcp-tun", e.kcp_tun.has_value()},
                 {"mux-option", e.mux_option.has_value()}},
                "not supported in koru shadowsocks listener");
  if (!e.cipher) return fail(fmt::format("listeners[{}]: shadowsocks listener requires 'cipher'", n));
  if (!e.password) return fail(fmt::format("listeners[{}]: shadowsocks listener requires 'password'", n));
  ShadowsocksSettings out;
  out.cipher = *e.cipher;
  out.password = *e.password;
  out.udp = e.udp.value_or(true);
  if (e.simple_obfs && e.simple_obfs->enable) {
    const std::string mode = e.simple_obfs->mode.value_or("");
    if (mode == "tls")
      out.obfs = ShadowsocksObfs::Tls;
    else if (mode == "http")
      out.obfs = ShadowsocksObfs::Http;
    else
      return fail(fmt::format("listeners[{}]: simple-obfs mode '{}' invalid; expected http or tls", n, mode));
  }
  return out;
}

// ---- WireGuard --------------------------------------------------------------

koru_common::Result<std::optional<std::array<std::uint8_t, 3>>, Error> reserved_bytes(
    const std::string& path, const std::optional<Json>& value) {
  using Out = std::optional<std::array<std::uint8_t, 3>>;
  if (!value || value->is_null()) return Out{};
  std::array<std::uint8_t, 3> out{};
  if (value->is_array()) {
    if (value->size() != 3) return fail(fmt::format("{}: must be a list of exactly 3 bytes", path));
    for (std::size_t i = 0; i < 3; ++i) {
      const Json& item = (*value)[i];
      const bool byte =
          (item.is_number_unsigned() && item.get<std::uint64_t>() < 256) ||
          (item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() < 256);
      if (!byte) return fail(fmt::format("{}: entries must be bytes (0-255)", path));
      out[i] = static_cast<std::uint8_t>(item.get<std::int64_t>());
    }
    return Out(out);
  }
  if (value->is_string()) {
    auto bytes = koru_common::base64::decode_standard(value->get_ref<const std::string&>());
    if (!bytes) return fail(fmt::format("{}: must be a 3-byte list or base64", path));
    if (bytes->size() != 3) return fail(fmt::format("{}: base64 must decode to exactly 3 bytes", path));
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return Out(out);
  }
  return fail(fmt::format("{}: must be a 3-byte list or base64", path));
}

koru_common::Result<WireGuardSettings, Error> wireguard_settings(const RawListener& e) {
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
    return fail(fmt::format("listeners[{}].private-key: the all-zero key is not a valid WireGuard key", n));
  out.private_key = *private_key;

  if (e.mtu) {
    if (*e.mtu < 640 || *e.mtu > 9000)
      return fail(fmt::format("listeners[{}].mtu: {} must be in 640 to 9000 (outer MTU; inner = mtu - 64)", n,
                              *e.mtu));
    out.mtu = *e.mtu;
  }
  out.udp = e.udp.value_or(true);
  if (e.udp_timeout) {
    if (*e.udp_timeout == 0)
      return fail(fmt::format("listeners[{}].udp-timeout: must be at least 1 second", n));
    if (*e.udp_timeout > kTimeoutCeilingSecs)
      return fail(fmt::format("listeners[{}].udp-timeout: {}s exceeds the {}s ceiling", n, *e.udp_timeout,
                              kTimeoutCeilingSecs));
    if (!out.udp)
      warn(fmt::format("listeners[{}].udp-timeout: has no effect unless `udp: true` is set{}", n, kSuppress));
    out.udp_timeout = std::chrono::seconds(*e.udp_timeout);
  }

  if (!e.peers) return fail(fmt::format("listeners[{}]: wireguard listener requires 'peers' (non-empty)", n));
  if (e.peers->empty()) return fail(fmt::format("listeners[{}].peers: must contain at least one peer", n));
  if (e.peers->size() > kMaxWireGuardPeers)
    return fail(fmt::format("listeners[{}].peers: {} peers exceeds the 2^24-1 demux-namespace cap", n,
                            e.peers->size()));

  for (std::size_t i = 0; i < e.peers->size(); ++i) {
    const RawWireguardPeer& p = (*e.peers)[i];
    for (const auto& [key, value] : p.extra)
      warn(fmt::format("listeners[{}].peers[{}]: `{}` is not a known wireguard peer field, ignored", n, i,
                       key));
    WireGuardPeerConfig peer;
    auto public_key =
        decode_wireguard_key(fmt::format("listeners[{}].peers[{}].public-key", n, i), p.public_key);
    if (!public_key) return fail(std::move(public_key.error()));
    for (const WireGuardPeerConfig& earlier : out.peers)
      if (earlier.public_key == *public_key)
        return fail(fmt::format("listeners[{}].peers[{}].public-key: duplicates an earlier peer", n, i));
    peer.public_key = *public_key;
    if (p.preshared_key) {
      auto psk =
          decode_wireguard_key(fmt::format("listeners[{}].peers[{}].preshared-key", n, i), p.preshared_key);
      if (!psk) return fail(std::move(psk.error()));
      peer.preshared_key = *psk;
    }
    if (!p.allowed_ips)
      return fail(
          fmt::format("listeners[{}].peers[{}]: wireguard peer requires 'allowed-ips' (non-empty; write "
                      "0.0.0.0/0 and ::/0 "
                      "explicitly for full openness)",
                      n, i));
    if (p.allowed_ips->empty())
      return fail(
          fmt::format("listeners[{}].peers[{}].allowed-ips: must not be empty (inbound ACL; write 0.0.0.0/0 "
                      "and ::/0 explicitly "
                      "for full openness)",
                      n, i));
    for (const std::string& item : *p.allowed_ips) {
      auto net = parse_ip_net(item);
      if (!net)
        return fail(fmt::format("listeners[{}].peers[{}].allowed-ips: '{}' is not a valid CIDR", n, i, item));
      peer.allowed_ips.push_back(*net);
    }
    auto reserved = reserved_bytes(fmt::format("listeners[{}].peers[{}].reserved", n, i), p.reserved);
    if (!reserved) return fail(std::move(reserved.error()));
    peer.reserved = *reserved;
    peer.name = non_empty(p.name) ? *p.name : fmt::format("peer-{}", i);
    out.peers.push_back(std::move(peer));
  }
  return out;
}

// ---- AnyTLS -----------------------------------------------------------------

struct AnyTlsBuild {
  AnyTlsSettings settings;
  std::vector<std::uint16_t> more_ports;
};

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

bool blank(std::string_view s) { return value_text::trim_unicode_space(s).empty(); }

koru_common::Result<AnyTlsBuild, Error> anytls_settings(const RawListener& e, std::string_view bind_address) {
  const std::string& n = e.name;
  AnyTlsBuild out;
  AnyTlsSettings& s = out.settings;

  if (e.certificate.has_value() != e.private_key.has_value())
    return fail(fmt::format("listeners[{}]: `certificate` and `private-key` must be provided together", n));
  if (e.certificate) {
    if (blank(*e.certificate) || blank(*e.private_key))
      return fail(fmt::format("listeners[{}]: `certificate`/`private-key` must not be empty", n));
    const bool cert_pem = e.certificate->find("-----BEGIN") != std::string::npos;
    const bool key_pem = e.private_key->find("-----BEGIN") != std::string::npos;
    if (cert_pem != key_pem)
      return fail(
          fmt::format("listeners[{}]: `certificate`/`private-key` must use the same form — both inline PEM "
                      "or both filesystem "
                      "paths, not mixed",
                      n));
  }

  const std::pair<std::string_view, const std::optional<Json>*> fronts[] = {
      {"shadow-tls", &e.shadow_tls}, {"res-tls", &e.res_tls}, {"jls-config", &e.jls_config}};
  std::vector<std::string_view> layers;
  if (e.certificate) layers.push_back("certificate/private-key");
  std::optional<std::string_view> front_on;
  for (const auto& [key, value] : fronts) {
    auto on = front_layer_enabled(n, key, *value);
    if (!on) return fail(std::move(on.error()));
    if (*on) {
      layers.push_back(key);
      if (!front_on) front_on = key;
    }
  }
  if (layers.size() >= 2)
    return fail(fmt::format(
        "listeners[{}]: `type: anytls` accepts at most one TLS/front layer — enabled together: {}", n,
        fmt::join(layers, ", ")));
  if (front_on)
    return fail(
        fmt::format("listeners[{}].{}: `{}` front layers are not supported by koru's `type: anytls` inbound "
                    "— remove it or "
                    "terminate it upstream",
                    n, *front_on, *front_on));

  const std::pair<std::string_view, const std::optional<std::string>*> client_side[] = {
      {"client-auth-type", &e.client_auth_type},
      {"client-auth-cert", &e.client_auth_cert},
      {"ech-key", &e.ech_key}};
  for (const auto& [key, value] : client_side)
    if (non_empty(*value))
      return fail(
          fmt::format("listeners[{}].{}: `{}` is not supported by koru's `type: anytls` inbound — remove it",
                      n, key, key));

  if (!e.certificate) {
    if (e.allow_insecure != true)
      return fail(fmt::format(
          "listeners[{}]: `type: anytls` requires `certificate` + `private-key` (TLS), or the explicit "
          "`allow-insecure: true` plaintext opt-in",
          n));
    warn(
        fmt::format("listeners[{}]: `allow-insecure: true` — the AnyTLS listener accepts PLAINTEXT "
                    "connections; credentials are "
                    "visible to any on-path observer. Use only on a trusted network or behind a tunnel",
                    n));
    s.allow_insecure = true;
  } else {
    s.allow_insecure = e.allow_insecure.value_or(false);
    s.certificate = e.certificate;
    s.private_key = e.private_key;
  }

  if (e.enable == false)
    return fail(
        fmt::format("listeners[{}].enable: `false` is invalid — an AnyTLS listener entry is enabled by "
                    "existing; remove the entry "
                    "to disable it",
                    n));
  if (e.enable == true)
    warn(fmt::format(
        "listeners[{}].enable: `true` is redundant — the entry's presence already enables the listener", n));
  if (e.udp == false)
    return fail(
        fmt::format("listeners[{}].udp: `false` is invalid — AnyTLS inbound always supports UoT v2; remove "
                    "the key or set `true`",
                    n));
  if (e.udp == true)
    warn(fmt::format("listeners[{}].udp: `true` is redundant — AnyTLS inbound always supports UoT v2", n));

  if (e.users) {
    for (const auto& [user, password] : *e.users) {
      if (user.empty()) return fail(fmt::format("listeners[{}].users: empty username is not allowed", n));
      if (password.empty())
        return fail(fmt::format("listeners[{}].users: empty password for user '{}' is not allowed", n, user));
      for (const AnyTlsUser& earlier : s.users)
        if (earlier.name == user)
          return fail(fmt::format("listeners[{}].users: duplicate username '{}'", n, user));
      const auto digest = sha256(password);
      for (const AnyTlsUser& earlier : s.users)
        if (earlier.password_digest == digest)
          return fail(
              fmt::format("listeners[{}].users: '{}' shares a password (SHA-256 digest) with earlier user "
                          "'{}' — users must have "
                          "distinct passwords",
                          n, user, earlier.name));
      s.users.push_back(AnyTlsUser{user, digest});
    }
  }
  if (s.users.empty())
    warn(
        fmt::format("listeners[{}].users: empty/absent — the AnyTLS listener will REJECT every "
                    "authentication (reject-all); add "
                    "at least one user to admit clients",
                    n));

  if (non_empty(e.padding_scheme)) {
    if (auto parsed = koru_common::padding_scheme::PaddingScheme::parse(*e.padding_scheme); !parsed)
      return fail(listener_table::listener_padding_scheme_error(n, parsed.error()).text);
    s.padding_scheme = e.padding_scheme;
  }

  const std::pair<std::string_view, bool> unsupported[] = {{"kcp-tun", e.kcp_tun.has_value()},
                                                           {"mux-option", e.mux_option.has_value()},
                                                           {"cipher", e.cipher.has_value()},
                                                           {"password", e.password.has_value()},
                                                           {"simple-obfs", e.simple_obfs.has_value()}};
  for (const auto& [key, present] : unsupported)
    if (present)
      warn(fmt::format("listeners[{0}].{1}: `{1}` is not supported on `type: anytls`, ignored{2}", n, key,
                       kSuppress));

  // Every part is parsed before any address is compared with another, so a
  // part that is no address is reported ahead of a repeat earlier in the list.
  const std::string listen = e.listen ? *e.listen : std::string(bind_address);
  std::string_view rest = listen;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view part = value_text::trim_unicode_space(rest.substr(0, comma));
    if (part.empty())
      return fail(fmt::format("listeners[{}].listen: empty address in comma-separated list '{}'", n, listen));
    auto parsed = parse_listen_address(part, e.port);
    if (!parsed)
      return fail(listener_table::listener_listen_error(n, listener_table::BuildError{parsed.error()}).text);
    s.listen_addresses.push_back(std::move(*parsed));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<std::pair<asio::ip::address, std::uint16_t>> seen;
  for (const auto& [host, port] : s.listen_addresses) {
    const auto ip = bare_ip(host);
    if (!ip) return fail(fmt::format("listeners[{}].listen: '{}' is not an IP literal", n, host));
    for (const auto& [earlier_ip, earlier_port] : seen)
      if (earlier_ip == *ip && earlier_port == port)
        return fail(fmt::format("listeners[{}].listen: duplicate bind address '{}':{}", n, host, port));
    seen.emplace_back(*ip, port);
    if (seen.size() > 1) out.more_ports.push_back(port);
  }
  return out;
}

// ---- Keys that do not belong to an entry's type -----------------------------

enum class Kind { Mixed, Http, Socks, Redirect, Shadowsocks, WireGuard, AnyTls };

void report_foreign_keys(const RawListener& e, Kind kind, bool tproxy) {
  const std::string& n = e.name;
  const bool redirect = kind == Kind::Redirect;
  const bool socket = kind == Kind::Mixed || kind == Kind::Http || kind == Kind::Socks;
  if (kind != Kind::WireGuard) {
    ignored_keys::report_section_extras(fmt::format("listener '{}'", n), e.extra);
    if (e.simple_obfs)
      ignored_keys::report_section_extras(fmt::format("listener '{}' simple-obfs", n), e.simple_obfs->extra);
  }
  if (!redirect)
    warn_keys_set(n, {{"firewall", e.firewall.has_value()}, {"tproxy-sni", e.tproxy_sni.has_value()}},
                  "only meaningful on `type: tproxy`");
  if (e.udp_timeout) {
    if (socket || kind == Kind::Shadowsocks || kind == Kind::AnyTls)
      warn(fmt::format("listeners[{}].udp-timeout: only meaningful on `type: tproxy`/`wireguard`, ignored{}",
                       n, kSuppress));
    else if (tproxy && e.udp != true)
      warn(fmt::format("listeners[{}].udp-timeout: has no effect unless `udp: true` is set{}", n, kSuppress));
  }
  if (e.udp && socket)
    warn(fmt::format(
        "listeners[{}].udp: only meaningful on `type: tproxy`/`shadowsocks`/`wireguard`, ignored{}", n,
        kSuppress));
  if (e.private_key && kind != Kind::WireGuard && kind != Kind::AnyTls)
    warn(fmt::format("listeners[{}].private-key: only meaningful on `type: wireguard`/`anytls`, ignored{}", n,
                     kSuppress));
  if (kind != Kind::WireGuard)
    warn_keys_set(n, {{"mtu", e.mtu.has_value()}, {"peers", e.peers.has_value()}},
                  "only meaningful on `type: wireguard`/`tun`");
  if (kind != Kind::AnyTls)
    warn_keys_set(n,
                  {{"users", e.users.has_value()},
                   {"certificate", e.certificate.has_value()},
                   {"client-auth-type", e.client_auth_type.has_value()},
                   {"client-auth-cert", e.client_auth_cert.has_value()},
                   {"ech-key", e.ech_key.has_value()},
                   {"allow-insecure", e.allow_insecure.has_value()},
                   {"padding-scheme", e.padding_scheme.has_value()},
                   {"enable", e.enable.has_value()}},
                  "only meaningful on `type: anytls`");
  warn_keys_set(n,
                {{"device", e.device.has_value()},
                 {"stack", e.stack.has_value()},
                 {"dns-hijack", e.dns_hijack.has_value()},
                 {"auto-route", e.auto_route.has_value()},
                 {"outbound-interface", e.outbound_interface.has_value()},
                 {"inet4-address", e.inet4_address.has_value()},
                 {"inet6-address", e.inet6_address.has_value()},
                 {"dns-mode", e.dns_mode.has_value()},
                 {"strict-route", e.strict_route.has_value()},
                 {"auto-detect-interface", e.auto_detect_interface.has_value()},
                 {"auto-redirect", e.auto_redirect.has_value()},
                 {"endpoint-independent-nat", e.endpoint_independent_nat.has_value()},
                 {"mtu-v6", e.mtu_v6.has_value()},
                 {"route-address", e.route_address.has_value()},
                 {"route-exclude-address", e.route_exclude_address.has_value()},
                 {"include-uid", e.include_uid.has_value()},
                 {"exclude-uid", e.exclude_uid.has_value()},
                 {"gso", e.gso.has_value()},
                 {"file-descriptor", e.file_descriptor.has_value()}},
                "only meaningful on `type: tun`");
  if (!redirect)
    warn_keys_set(n, {{"transparent", e.transparent.has_value()}}, "only meaningful on `type: tproxy`");
}

using Table = listener_table::ListenerTable<ListenerKind, ListenerSpecialRoute>;

koru_common::Result<void, Error> register_entry(Table& table, std::string_view name, ListenerKind kind,
                                                std::string_view listen, std::uint16_t port,
                                                std::uint64_t limit,
                                                std::optional<ListenerSpecialRoute> route,
                                                std::optional<std::uint32_t> mark,
                                                std::span<const std::uint16_t> more_ports = {}) {
  auto registered = listener_table::register_listener(table, name, std::move(kind), listen, port, limit,
                                                     std::move(route), mark, more_ports);
  if (!registered) return fail(std::move(registered.error().text));
  return {};
}

// ---- One tun entry ----------------------------------------------------------

koru_common::Result<void, Error> build_tun_entry(Table& table, const RawConfig& config, const RawListener& e,
                                                 std::uint64_t global_limit,
                                                 std::optional<std::string>& first_tun) {
  const std::string& n = e.name;
  if (config.tun && config.tun->enable)
    return fail(
        fmt::format("listeners[{}]: `type: tun` cannot coexist with `tun.enable: true` — koru runs one "
                    "effective TUN; disable the "
                    "top-level section or remove this listener",
                    n));
  if (first_tun)
    return fail(
        fmt::format("listeners[{}]: second named `type: tun` listener ('{}' already declares one) — koru "
                    "runs one effective TUN",
                    n, *first_tun));
  const std::pair<std::string_view, bool> flat[] = {{"enable", e.enable.has_value()},
                                                    {"tun", e.extra.contains("tun")},
                                                    {"listen", e.listen.has_value()},
                                                    {"port", e.port.has_value()}};
  for (const auto& [key, present] : flat)
    if (present)
      return fail(fmt::format(
          "listeners[{0}].{1}: a named `type: tun` takes its options flat on the entry — `{1}` has no "
          "meaning here "
          "(the entry itself is the enabled device; drop it, or use the top-level `tun:` section instead)",
          n, key));
  ignored_keys::report_section_extras(fmt::format("listener '{}'", n), e.extra);
  warn_keys_set(n,
                {{"firewall", e.firewall.has_value()},
                 {"tproxy-sni", e.tproxy_sni.has_value()},
                 {"transparent", e.transparent.has_value()},
                 {"udp", e.udp.has_value()},
                 {"cipher", e.cipher.has_value()},
                 {"password", e.password.has_value()},
                 {"private-key", e.private_key.has_value()},
                 {"peers", e.peers.has_value()},
                 {"routing-mark", e.routing_mark.has_value()},
                 {"users", e.users.has_value()},
                 {"certificate", e.certificate.has_value()},
                 {"client-auth-type", e.client_auth_type.has_value()},
                 {"client-auth-cert", e.client_auth_cert.has_value()},
                 {"ech-key", e.ech_key.has_value()},
                 {"allow-insecure", e.allow_insecure.has_value()},
                 {"padding-scheme", e.padding_scheme.has_value()}},
                "not meaningful on `type: tun`");

  auto route = special_route_of(config, e);
  if (!route) return fail(std::move(route.error()));
  const std::optional<std::string> fake_ip_range = config.dns ? config.dns->fake_ip_range : std::nullopt;
  auto settings = build_tun_listener(e, global_limit, fake_ip_range);
  if (!settings) return fail(std::move(settings.error()));
  first_tun = n;
  return register_entry(table, n, std::move(*settings), "", 0, e.max_connections.value_or(global_limit),
                        std::move(*route), std::nullopt);
}

// ---- One entry of any other type --------------------------------------------

koru_common::Result<void, Error> build_entry(Table& table, const RawConfig& config, const RawListener& e,
                                             std::string_view bind_address, bool sni_default,
                                             std::uint64_t global_limit) {
  const std::string& n = e.name;
  const std::string type = ascii_lowercase(e.type);
  const bool has_sniffer = config.sniffer.has_value();
  Kind kind;
  ListenerKind settings;
  if (type == "mixed") {
    kind = Kind::Mixed;
    settings = MixedListener{};
  } else if (type == "http") {
    kind = Kind::Http;
    settings = HttpListener{};
  } else if (type == "socks" || type == "socks5") {
    kind = Kind::Socks;
    settings = SocksListener{};
  } else if (type == "redir" || type == "tproxy") {
    kind = Kind::Redirect;
    auto redirect = redirect_settings(e, type == "tproxy", has_sniffer, sni_default);
    if (!redirect) return fail(std::move(redirect.error()));
    settings = std::move(*redirect);
  } else if (type == "wireguard") {
    kind = Kind::WireGuard;
    auto wg = wireguard_settings(e);
    if (!wg) return fail(std::move(wg.error()));
    settings = std::move(*wg);
  } else if (type == "shadowsocks" || type == "ss") {
    kind = Kind::Shadowsocks;
  } else if (type == "anytls") {
    kind = Kind::AnyTls;
  } else {
    return fail(
        fmt::format("unknown listener type '{}'; expected mixed, http, socks, socks5, tproxy, redir, "
                    "shadowsocks, wireguard, "
                    "anytls, or tun",
                    type));
  }
  const bool tproxy = type == "tproxy";
  report_foreign_keys(e, kind, tproxy);

  std::string listen;
  if (e.listen)
    listen = *e.listen;
  else if (kind == Kind::WireGuard)
    listen = "0.0.0.0";
  else if (tproxy)
    listen = "127.0.0.1";
  else
    listen = std::string(bind_address);

  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> more_ports;
  if (kind == Kind::Shadowsocks) {
    auto ss = shadowsocks_settings(e);
    if (!ss) return fail(std::move(ss.error()));
    settings = std::move(*ss);
  }
  if (kind == Kind::AnyTls) {
    auto anytls = anytls_settings(e, bind_address);
    if (!anytls) return fail(std::move(anytls.error()));
    host = anytls->settings.listen_addresses.front().first;
    port = anytls->settings.listen_addresses.front().second;
    more_ports = std::move(anytls->more_ports);
    settings = std::move(anytls->settings);
  } else {
    auto address = parse_listen_address(listen, e.port);
    if (!address) return fail(std::move(address.error()));
    host = std::move(address->first);
    port = address->second;
    if (const auto* redirect = std::get_if<RedirectSettings>(&settings); redirect && redirect->udp) {
      const auto ip = bare_ip(host);
      if (!ip || !ip->is_v4())
        return fail(
            fmt::format("listeners[{}]: `udp: true` is IPv4-only in this release — bind an IPv4 address "
                        "(`{}` resolves to "
                        "IPv6/dual-stack)",
                        n, host));
    }
  }

  auto route = special_route_of(config, e);
  if (!route) return fail(std::move(route.error()));

  std::optional<std::uint32_t> mark;
  if (e.routing_mark) {
    if (kind == Kind::WireGuard || kind == Kind::Redirect) {
      warn(
          fmt::format("listeners[{}].routing-mark: has no effect on `type: {}` — only socket listeners with "
                      "a client-facing bind "
                      "honour it (mixed/socks5/http/shadowsocks); ignored",
                      n, type == "redir" ? std::string_view("redir") : std::string_view(e.type)));
    } else if (*e.routing_mark != 0) {
      warn(fmt::format("listeners[{}].routing-mark: SO_MARK is Linux-only — ignored on this platform{}", n,
                       kSuppress));
      mark = e.routing_mark;
    }
  }
  return register_entry(table, n, std::move(settings), host, port, e.max_connections.value_or(global_limit),
                        std::move(*route), mark, more_ports);
}

}  // namespace

std::optional<ListenerSpecialRoute> ListenerSpecialRoute::make(const std::optional<std::string>& proxy,
                                                               const std::optional<std::string>& rule) {
  ListenerSpecialRoute out;
  if (non_empty(proxy)) out.proxy = proxy;
  if (non_empty(rule)) out.rule = rule;
  if (!out.proxy && !out.rule) return std::nullopt;
  return out;
}

koru_common::Result<std::pair<std::string, std::uint16_t>, Error> parse_listen_address(
    std::string_view text, std::optional<std::uint16_t> port) {
  std::uint16_t p = port.value_or(0);
  if (bare_ip(text)) return std::pair{std::string(text), p};
  const auto address = parse_socket_address(text);
  if (!address)
    return fail(fmt::format(
        "invalid bind address '{}': expected an IP literal or host:port (e.g. 127.0.0.1:0)", text));
  const std::uint16_t q = address->second;
  if (q != 0) {
    if (p != 0 && p != q) return fail(fmt::format("listen '{}' port {} conflicts with port {}", text, q, p));
    p = q;
  }
  return std::pair{address->first.to_string(), p};
}

koru_common::Result<WireGuardKey, Error> decode_wireguard_key(std::string_view path,
                                                              const std::optional<std::string>& key) {
  if (!key) return fail(fmt::format("{}: missing base64 key", path));
  if (key->empty()) return fail(fmt::format("{}: must not be empty", path));
  auto bytes = koru_common::base64::decode_standard(*key);
  if (!bytes) return fail(fmt::format("{}: must be base64", path));
  if (bytes->size() != 32) return fail(fmt::format("{}: must decode to exactly 32 bytes", path));
  WireGuardKey out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

koru_common::Result<bool, Error> front_layer_enabled(std::string_view name, std::string_view key,
                                                     const std::optional<Json>& value) {
  if (!value || value->is_null()) return false;
  if (!value->is_object()) return fail(fmt::format("listeners[{}].{}: must be a mapping", name, key));
  const auto enable = value->find("enable");
  if (enable == value->end()) {
    warn(fmt::format("listeners[{}].{}: present but `enable` unset — ignored (no front layer is selected)",
                     name, key));
    return false;
  }
  if (!enable->is_boolean())
    return fail(fmt::format("listeners[{}].{}.enable: must be a boolean", name, key));
  if (enable->get<bool>()) return true;
  warn(fmt::format("listeners[{}].{}: `enable: false` selects no front layer — ignored", name, key));
  return false;
}

koru_common::Result<std::vector<ListenerConfig>, Error> build_listeners(const RawConfig& config,
                                                                        std::string_view bind_address,
                                                                        bool sni_default) {
  const std::uint64_t global_limit = config.max_connections.value_or(256);
  if (auto over = listener_table::check_max_connections(global_limit)) return fail(std::move(over->text));
  const bool sni = sni_default && !config.sniffer.has_value();

  Table table;
  const auto shorthand = [&](const std::optional<std::uint16_t>& port, std::string_view name,
                             ListenerKind kind, std::string_view listen) -> koru_common::Result<void, Error> {
    if (!port || *port == 0) return {};
    return register_entry(table, name, std::move(kind), listen, *port, global_limit, std::nullopt,
                          std::nullopt);
  };
  if (auto r = shorthand(config.mixed_port, "mixed", MixedListener{}, bind_address); !r)
    return fail(r.error());
  if (auto r = shorthand(config.socks_port, "socks", SocksListener{}, bind_address); !r)
    return fail(r.error());
  if (auto r = shorthand(config.port, "http", HttpListener{}, bind_address); !r) return fail(r.error());
  if (config.firewall)
    warn(
        "firewall: only meaningful under a `listeners:` tproxy entry; the top-level key is ignored — the "
        "`tproxy-port` shorthand always stays managed; `redir-port` never installs rules");
  if (config.udp)
    warn("udp: only meaningful under a `listeners:` entry (`tproxy`/`ss`); the top-level key is ignored");
  if (config.udp_timeout)
    warn("udp-timeout: only meaningful under a `listeners:`/`tun:` entry; the top-level key is ignored");
  RedirectSettings redir;
  redir.sni = sni;
  if (auto r = shorthand(config.redir_port, "redir", redir, bind_address); !r) return fail(r.error());
  RedirectSettings tproxy = redir;
  tproxy.firewall = true;
  if (auto r = shorthand(config.tproxy_port, "tproxy", tproxy, "127.0.0.1"); !r) return fail(r.error());

  if (config.listeners) {
    std::optional<std::string> first_tun;
    for (const RawListener& e : *config.listeners) {
      if (auto lan = check_listener_lan_keys(e); !lan) return fail(std::move(lan.error()));
      koru_common::Result<void, Error> built =
          ascii_lowercase(e.type) == "tun"
              ? build_tun_entry(table, config, e, global_limit, first_tun)
              : build_entry(table, config, e, bind_address, sni_default, global_limit);
      if (!built) return fail(std::move(built.error()));
    }
  }
  return std::move(table.entries);
}

}  // namespace koru_config
