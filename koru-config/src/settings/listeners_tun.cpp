// The checks of a named `type: tun` entry; its device settings are read by
// build_tun_listener (tun_settings.cpp).

#include "settings/listener_kinds.hpp"

#include <fmt/format.h>

#include "load/ignored_keys.hpp"
#include "config_fail.hpp"

namespace koru_config::listener_kinds {

using koru_common::fail;

koru_common::Result<void, ConfigError> check_tun_entry(const RawConfig& config, const RawListener& e,
                                                       const std::optional<std::string>& first_tun) {
  const std::string& n = e.name;
  if (config.tun && config.tun->enable)
    return invalid_document(
        fmt::format("listeners[{}]: `type: tun` cannot coexist with `tun.enable: true` — koru runs one "
                    "effective TUN; disable the "
                    "top-level section or remove this listener",
                    n));
  if (first_tun)
    return invalid_document(
        fmt::format("listeners[{}]: second named `type: tun` listener ('{}' already declares one) — koru "
                    "runs one effective TUN",
                    n, *first_tun));
  const std::pair<std::string_view, bool> flat[] = {{"enable", e.enable.has_value()},
                                                    {"tun", e.extra.contains("tun")},
                                                    {"listen", e.listen.has_value()},
                                                    {"port", e.port.has_value()}};
  for (const auto& [key, present] : flat)
    if (present)
      return invalid_document(fmt::format(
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
  return {};
}

}  // namespace koru_config::listener_kinds
