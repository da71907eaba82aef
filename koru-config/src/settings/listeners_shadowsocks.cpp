// `type: shadowsocks` (or `ss`) entries.

#include "settings/listener_kinds.hpp"

#include <fmt/format.h>
#include "config_fail.hpp"

namespace koru_config::listener_kinds {

using koru_common::fail;

koru_common::Result<ShadowsocksSettings, ConfigError> shadowsocks_settings(const RawListener& e) {
  const std::string& n = e.name;
  warn_keys_set(n,
                {{"shadow-tls", e.shadow_tls.has_value()},
                 {"res-tls", e.res_tls.has_value()},
                 {"jls-config", e.jls_config.has_value()},
                 {"kcp-tun", e.kcp_tun.has_value()},
                 {"mux-option", e.mux_option.has_value()}},
                "not supported in koru shadowsocks listener");
  if (!e.cipher)
    return invalid_document(fmt::format("listeners[{}]: shadowsocks listener requires 'cipher'", n));
  if (!e.password)
    return invalid_document(fmt::format("listeners[{}]: shadowsocks listener requires 'password'", n));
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
      return invalid_document(
          fmt::format("listeners[{}]: simple-obfs mode '{}' invalid; expected http or tls", n, mode));
  }
  return out;
}

}  // namespace koru_config::listener_kinds
