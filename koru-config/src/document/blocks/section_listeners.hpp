#pragma once
// The "listeners" sequence and a WireGuard listener's "peers" sequence.

#include <span>
#include <vector>

#include <koru_common/result.hpp>
#include "document/blocks/listener_entry.hpp"
#include "document/blocks/wireguard_peer.hpp"
#include "document/yaml_values.hpp"

namespace koru_config {

// The elements of "listeners", in document order, each read by de_listener_entry.
koru_common::Result<std::vector<RawListener>, yaml_tree::TreeError> deserialize_listeners(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

// The elements of a listener's "peers", in document order, each read by de_wireguard_peer.
koru_common::Result<std::vector<RawWireguardPeer>, yaml_tree::TreeError> deserialize_wireguard_peers(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

}  // namespace koru_config
