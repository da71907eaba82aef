#include "document/blocks/wireguard_peer.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using yaml_tree::TreeError;

namespace {

using M = yaml_tree::YamlMapAccess;
using P = RawWireguardPeer;

constexpr auto kPeerFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    detail::field<&P::public_key, &M::next_value_opt_string>("public-key"),
    detail::field<&P::preshared_key, &M::next_value_opt_string>("preshared-key"),
    detail::field<&P::allowed_ips, &M::next_value_opt_list>("allowed-ips"),
    detail::field<&P::name, &M::next_value_opt_string>("name"),
    detail::field<&P::reserved, &M::next_value_opt_json>("reserved"),
});

}  // namespace

koru_common::Result<RawWireguardPeer, TreeError> de_wireguard_peer(yaml_tree::YamlMapAccess& map) {
  return detail::read_block(map, kPeerFields);
}

}  // namespace koru_config
