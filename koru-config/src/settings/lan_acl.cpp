#include "settings/lan_acl.hpp"

#include <fmt/format.h>

#include "settings/lan_cidr.hpp"
#include "config_fail.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::inbound_access::IpNet;

namespace {

koru_common::Result<std::vector<IpNet>, ConfigError> parse_list(std::string_view key,
                                                                const std::vector<std::string>& entries) {
  std::vector<IpNet> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto net = parse_lan_cidr_entry(entries[i]);
    if (!net) return invalid_document(fmt::format("{}[{}]: {}", key, i, net.error()));
    out.push_back(*net);
  }
  return out;
}

}  // namespace

koru_common::Result<void, ConfigError> check_listener_lan_keys(const RawListener& entry) {
  for (const char* key : {"lan-allowed-ips", "lan-disallowed-ips"}) {
    if (entry.extra.contains(key))
      return invalid_document(
          fmt::format("listeners[{}].{}: the LAN ACL keys are top-level only — move '{}' to the config root",
                      entry.name, key, key));
  }
  return {};
}

koru_common::Result<LanAcl, ConfigError> build_lan_ips(const RawConfig& config) {
  if (config.listeners) {
    for (const RawListener& entry : *config.listeners)
      if (auto checked = check_listener_lan_keys(entry); !checked) return fail(std::move(checked.error()));
  }
  std::vector<IpNet> allowed;
  if (config.lan_allowed_ips) {
    auto parsed = parse_list("lan-allowed-ips", *config.lan_allowed_ips);
    if (!parsed) return fail(std::move(parsed.error()));
    allowed = std::move(*parsed);
  } else {
    allowed = {IpNet{asio::ip::address_v4::any(), 0}, IpNet{asio::ip::address_v6::any(), 0}};
  }
  std::vector<IpNet> disallowed;
  if (config.lan_disallowed_ips) {
    auto parsed = parse_list("lan-disallowed-ips", *config.lan_disallowed_ips);
    if (!parsed) return fail(std::move(parsed.error()));
    disallowed = std::move(*parsed);
  }
  return LanAcl(std::move(allowed), std::move(disallowed));
}

}  // namespace koru_config
