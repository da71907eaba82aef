// Sequence readers of listener entries and WireGuard peers.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_listeners.hpp"

namespace koru_config {

using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlNode;

koru_common::Result<std::vector<RawListener>, TreeError> deserialize_listeners(
    std::span<const YamlNode> elements, const SourceMap& source) {
  return deserialize_entry_sequence<RawListener>(elements, source, de_listener_entry);
}

koru_common::Result<std::vector<RawWireguardPeer>, TreeError> deserialize_wireguard_peers(
    std::span<const YamlNode> elements, const SourceMap& source) {
  return deserialize_entry_sequence<RawWireguardPeer>(elements, source, de_wireguard_peer);
}

}  // namespace koru_config
