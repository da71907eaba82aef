// Reader of the "ntp" block.

#include "document/blocks/ntp_block.hpp"

#include "document/blocks/keyed_block.hpp"

namespace koru_config {

namespace {
constexpr std::array<std::string_view, 6> kNtpKeys{"enable",   "server",       "port",
                                                   "interval", "dialer-proxy", "write-to-system"};
}  // namespace

koru_common::Result<RawNtp, yaml_tree::TreeError> de_ntp_block(yaml_tree::YamlMapAccess& map) {
  RawNtp n;
  auto walked = detail::walk_keyed_block(
      map, kNtpKeys, n, [&](std::size_t index) -> koru_common::Result<void, yaml_tree::TreeError> {
        switch (index) {
          case 0: return detail::store_field(n.enable, map.next_value_opt_bool());
          case 1: return detail::store_field(n.server, map.next_value_opt_string());
          case 2: return detail::store_field(n.port, map.next_value_opt_u16());
          case 3: return detail::store_field(n.interval, map.next_value_opt_u64());
          case 4: return detail::store_field(n.dialer_proxy, map.next_value_opt_string());
          default: return detail::store_field(n.write_to_system, map.next_value_opt_bool());
        }
      });
  if (!walked) return koru_common::fail(std::move(walked.error()));
  return n;
}

}  // namespace koru_config
