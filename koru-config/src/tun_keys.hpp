#pragma once
// The keys that the "tun" block and a TUN-type listener entry share. Both
// records name the fields alike, so one reader serves both and a value gives
// the same field and the same error in either place.

#include <string_view>

#include <koru_common/result.hpp>
#include <koru_config/tun_block.hpp>
#include <koru_config/yaml_values.hpp>

#include "block_read.hpp"

namespace koru_config::detail {

enum class KeyRead { NotMine, Read, Failed };

// Reads `key` into `rec` when it is one of the eighteen shared keys.
template <class Record>
KeyRead read_shared_tun_key(std::string_view key, yaml_tree::YamlMapAccess& map, Record& rec,
                            yaml_tree::TreeError& err) {
  bool ok;
  if (key == "device") ok = store(map.next_value_opt_string(), rec.device, err);
  else if (key == "mtu") ok = store(map.next_value_opt_u16(), rec.mtu, err);
  else if (key == "inet4-address") ok = store(map.next_value_opt_json(), rec.inet4_address, err);
  else if (key == "auto-route") ok = store(next_value_auto_route(map), rec.auto_route, err);
  else if (key == "outbound-interface") ok = store(map.next_value_opt_string(), rec.outbound_interface, err);
  else if (key == "dns-hijack") ok = store(map.next_value_opt_list(), rec.dns_hijack, err);
  else if (key == "udp-timeout") ok = store(map.next_value_opt_u64(), rec.udp_timeout, err);
  else if (key == "inet6-address") ok = store(map.next_value_opt_json(), rec.inet6_address, err);
  else if (key == "stack") ok = store(map.next_value_opt_json(), rec.stack, err);
  else if (key == "strict-route") ok = store(map.next_value_opt_json(), rec.strict_route, err);
  else if (key == "auto-detect-interface") ok = store(map.next_value_opt_json(), rec.auto_detect_interface, err);
  else if (key == "auto-redirect") ok = store(map.next_value_opt_json(), rec.auto_redirect, err);
  else if (key == "endpoint-independent-nat") ok = store(map.next_value_opt_json(), rec.endpoint_independent_nat, err);
  else if (key == "mtu-v6") ok = store(map.next_value_opt_json(), rec.mtu_v6, err);
  else if (key == "route-address") ok = store(map.next_value_opt_json(), rec.route_address, err);
  else if (key == "route-exclude-address") ok = store(map.next_value_opt_json(), rec.route_exclude_address, err);
  else if (key == "include-uid") ok = store(map.next_value_opt_json(), rec.include_uid, err);
  else if (key == "exclude-uid") ok = store(map.next_value_opt_json(), rec.exclude_uid, err);
  else return KeyRead::NotMine;
  return ok ? KeyRead::Read : KeyRead::Failed;
}

}  // namespace koru_config::detail
