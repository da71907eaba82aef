// `type: redir` and `type: tproxy` entries.

#include "settings/listener_kinds.hpp"

#include <fmt/format.h>

#include "settings/listener_table.hpp"
#include "settings/tun_build.hpp"
#include "config_fail.hpp"

namespace koru_config::listener_kinds {

using koru_common::fail;

koru_common::Result<RedirectSettings, ConfigError> redirect_settings(const RawListener& e, bool tproxy,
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
      return invalid_document(
          fmt::format("listeners[{}]: `transparent: true` (TCP by TPROXY) requires `firewall: false` — "
                      "koru's managed rules are "
                      "REDIRECT",
                      n));
    return invalid_document(fmt::format("listeners[{}]: `transparent: true` (TPROXY) is Linux-only", n));
  }
  if (!e.transparent)
    warn(
        fmt::format("listeners[{}]: `type: tproxy` is real TPROXY — koru defaults to REDIRECT for backward "
                    "compatibility; set "
                    "`transparent: true` for TPROXY semantics (requires `firewall: false`)",
                    n));
  const bool udp = e.udp == true;
  if (firewall && udp)
    return invalid_document(fmt::format(
        "listeners[{}]: `udp: true` requires `firewall: false` — koru does not manage UDP TPROXY "
        "rules/policy "
        "routing (managed mode only installs host TCP REDIRECT); install the UDP rules externally",
        n));
  if (e.udp_timeout) {
    if (*e.udp_timeout == 0)
      return invalid_document(fmt::format("listeners[{}].udp-timeout: must be at least 1 second", n));
    if (*e.udp_timeout > kTimeoutCeilingSecs)
      return invalid_document(fmt::format("listeners[{}].udp-timeout: {}s exceeds the {}s ceiling", n,
                                          *e.udp_timeout, kTimeoutCeilingSecs));
    out.udp_timeout = std::chrono::seconds(*e.udp_timeout);
  }
  out.firewall = firewall;
  out.udp = udp;
  return out;
}

}  // namespace koru_config::listener_kinds
