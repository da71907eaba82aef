#include "document/blocks/wireguard_peer.hpp"

#include "document/blocks/block_read.hpp"

namespace koru_config {

using yaml_tree::TreeError;

koru_common::Result<RawWireguardPeer, TreeError> de_wireguard_peer(yaml_tree::YamlMapAccess& map) {
  using P = RawWireguardPeer;
  using M = yaml_tree::YamlMapAccess;
  static const detail::FieldTable<P> kFields{
      {"public-key", &detail::read_into<P, &P::public_key, &M::next_value_opt_string>},
      {"preshared-key", &detail::read_into<P, &P::preshared_key, &M::next_value_opt_string>},
      {"allowed-ips", &detail::read_into<P, &P::allowed_ips, &M::next_value_opt_list>},
      {"name", &detail::read_into<P, &P::name, &M::next_value_opt_string>},
      {"reserved", &detail::read_into<P, &P::reserved, &M::next_value_opt_json>},
  };
  RawWireguardPeer peer;
  if (auto read = detail::read_block(map, peer, kFields); !read)
    return koru_common::fail(std::move(read.error()));
  return peer;
}

}  // namespace koru_config
