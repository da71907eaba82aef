#pragma once
// The settings of each listener kind that takes any, checked from one
// "listeners" entry: redir and tproxy (listeners_redirect.cpp), shadowsocks
// (listeners_shadowsocks.cpp), wireguard (listeners_wireguard.cpp), anytls
// (listeners_anytls.cpp) and the checks of a named tun entry
// (listeners_tun.cpp). The listener build (listeners.cpp) picks the kind,
// registers the entry and warns about keys of other kinds.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/result.hpp>
#include <koru_config/listeners.hpp>
#include "document/raw_config.hpp"
#include <koru_config/config_error.hpp>

namespace koru_config::listener_kinds {

using Error = ConfigError;

// The hint that ends the warnings about keys without effect.
inline constexpr std::string_view kSuppress = "; remove it to suppress this warning";

// A warning of the listener build, under build_diagnostics::kTarget.
void warn(const std::string& message);

// One warning per key the entry sets: "listeners[<name>].<key>: <why>, ignored"
// with the hint how to silence it.
void warn_keys_set(std::string_view name, std::initializer_list<std::pair<std::string_view, bool>> keys,
                   std::string_view why);

inline bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// An IP literal without brackets or port.
std::optional<asio::ip::address> bare_ip(std::string_view text);

// `type: redir` (tproxy false) or `type: tproxy`.
koru_common::Result<RedirectSettings, ConfigError> redirect_settings(const RawListener& e, bool tproxy,
                                                                     bool has_sniffer, bool sni_default);

koru_common::Result<ShadowsocksSettings, ConfigError> shadowsocks_settings(const RawListener& e);

koru_common::Result<WireGuardSettings, ConfigError> wireguard_settings(const RawListener& e);

// The settings of an anytls entry and the ports of its listen addresses after
// the first.
struct AnyTlsBuild {
  AnyTlsSettings settings;
  std::vector<std::uint16_t> more_ports;
};

koru_common::Result<AnyTlsBuild, ConfigError> anytls_settings(const RawListener& e,
                                                              std::string_view bind_address);

// What a named `type: tun` entry may not do: coexist with `tun.enable`, repeat,
// or carry the keys of the top-level section. Warns about keys of other kinds.
koru_common::Result<void, ConfigError> check_tun_entry(const RawConfig& config, const RawListener& e,
                                                       const std::optional<std::string>& first_tun);

}  // namespace koru_config::listener_kinds
