#include "koru_config/wireguard_peer.hpp"

#include "block_extra.hpp"
#include "tun_keys.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::TreeError;

koru_common::Result<RawWireguardPeer, TreeError> de_wireguard_peer(yaml_tree::YamlMapAccess& map) {
  RawWireguardPeer peer;
  detail::SetAsidePairs unknown;
  TreeError err;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    bool ok;
    if (k == "public-key") ok = detail::store(map.next_value_opt_string(), peer.public_key, err);
    else if (k == "preshared-key") ok = detail::store(map.next_value_opt_string(), peer.preshared_key, err);
    else if (k == "allowed-ips") ok = detail::store(map.next_value_opt_list(), peer.allowed_ips, err);
    else if (k == "name") ok = detail::store(map.next_value_opt_string(), peer.name, err);
    else if (k == "reserved") ok = detail::store(map.next_value_opt_json(), peer.reserved, err);
    else {
      auto kept = unknown.take(map, std::move(**key));
      if (!kept) return fail(std::move(kept.error()));
      ok = true;
    }
    if (!ok) return fail(std::move(err));
  }
  auto extra = std::move(unknown).into_extra();
  if (!extra) return fail(std::move(extra.error()));
  peer.extra = std::move(*extra);
  return peer;
}

}  // namespace koru_config
