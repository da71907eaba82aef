#pragma once
// One peer of a WireGuard listener entry ("peers"), as written. Key material,
// address ranges and "reserved" are judged by the listener build.

#include <optional>
#include <string>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawWireguardPeer {
  std::optional<std::string> public_key;
  std::optional<std::string> preshared_key;
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<std::string> name;
  std::optional<yaml_tree::Json> reserved;
  yaml_tree::Extra extra;  // keys the peer does not know, ordered by key
};

// Reads every pair of one peer mapping (no pairs for a null element).
koru_common::Result<RawWireguardPeer, yaml_tree::TreeError> de_wireguard_peer(yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
