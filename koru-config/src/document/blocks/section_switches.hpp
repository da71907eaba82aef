#pragma once
// The "logbook" and "traffic-ledger" switch blocks. The core carries them and
// acts on none of them.

#include <optional>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawLogbook {
  std::optional<bool> enable;
  yaml_tree::Extra extra;
};

struct RawTrafficLedger {
  std::optional<bool> enable;
  std::optional<bool> hosts;
  std::optional<bool> apps;
  yaml_tree::Extra extra;
};

koru_common::Result<RawLogbook, yaml_tree::TreeError> deserialize_logbook(yaml_tree::YamlMapAccess& map);
koru_common::Result<RawTrafficLedger, yaml_tree::TreeError> deserialize_traffic_ledger(
    yaml_tree::YamlMapAccess& map);

// The same readers under the names the root document reader knows them by.
inline koru_common::Result<RawLogbook, yaml_tree::TreeError> deserialize_enable_block(
    yaml_tree::YamlMapAccess& map) {
  return deserialize_logbook(map);
}
inline koru_common::Result<RawTrafficLedger, yaml_tree::TreeError> deserialize_enable_hosts_apps(
    yaml_tree::YamlMapAccess& map) {
  return deserialize_traffic_ledger(map);
}

}  // namespace koru_config
