#include "koru_config/listener_entry.hpp"

#include <koru_config/section_collections.hpp>

#include "block_extra.hpp"
#include "tun_keys.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::Json;
using yaml_tree::NodeKind;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;


koru_common::Result<RawSimpleObfs, TreeError> de_simple_obfs_block(YamlMapAccess& map) {
  RawSimpleObfs obfs;
  detail::SetAsidePairs unknown;
  TreeError err;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    bool ok = true;
    if (**key == "enable") ok = detail::store(detail::next_value_strict_bool(map), obfs.enable, err);
    else if (**key == "mode") ok = detail::store(map.next_value_opt_string(), obfs.mode, err);
    else if (auto kept = unknown.take(map, std::move(**key)); !kept) return fail(std::move(kept.error()));
    if (!ok) return fail(std::move(err));
  }
  auto extra = std::move(unknown).into_extra();
  if (!extra) return fail(std::move(extra.error()));
  obfs.extra = std::move(*extra);
  return obfs;
}

koru_common::Result<RawListener, TreeError> de_listener_entry(YamlMapAccess& map) {
  RawListener l;
  bool have_name = false;
  bool have_type = false;
  detail::SetAsidePairs unknown;
  TreeError err;
  const auto required_text = [&](std::string& field, bool& seen) {
    auto text = map.next_value_with(
        [](const YamlNode& node, const yaml_tree::SourceMap& source) { return yaml_tree::string_from_node(node, source); });
    seen = text.has_value();
    return detail::store(std::move(text), field, err);
  };
  const yaml_tree::SourceMap& source = map.source();

  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;

    switch (detail::read_shared_tun_key(k, map, l, err)) {
      case detail::KeyRead::Read:
        continue;
      case detail::KeyRead::Failed:
        return fail(std::move(err));
      case detail::KeyRead::NotMine:
        break;
    }

    bool ok;
    if (k == "name") ok = required_text(l.name, have_name);
    else if (k == "type") ok = required_text(l.type, have_type);
    else if (k == "port") ok = detail::store(map.next_value_opt_u16(), l.port, err);
    else if (k == "listen") ok = detail::store(map.next_value_opt_string(), l.listen, err);
    else if (k == "tproxy-sni") ok = detail::store(map.next_value_opt_bool(), l.tproxy_sni, err);
    else if (k == "firewall") ok = detail::store(map.next_value_opt_bool(), l.firewall, err);
    else if (k == "max-connections") ok = detail::store(map.next_value_opt_u64(), l.max_connections, err);
    else if (k == "proxy") ok = detail::store(map.next_value_opt_string(), l.proxy, err);
    else if (k == "rule") ok = detail::store(map.next_value_opt_string(), l.rule, err);
    else if (k == "routing-mark") ok = detail::store(map.next_value_opt_u32(), l.routing_mark, err);
    else if (k == "cipher") ok = detail::store(map.next_value_opt_string(), l.cipher, err);
    else if (k == "password") ok = detail::store(map.next_value_opt_string(), l.password, err);
    else if (k == "udp") ok = detail::store(map.next_value_opt_bool(), l.udp, err);
    else if (k == "simple-obfs")
      ok = detail::store(detail::next_value_nested<RawSimpleObfs>(map, NodeKind::Map, "expected mapping start",
                                                         [&](const YamlNode& node) {
                                                           YamlMapAccess nested(node, source);
                                                           return de_simple_obfs_block(nested);
                                                         }),
                         l.simple_obfs, err);
    else if (k == "transparent") ok = detail::store(map.next_value_opt_bool(), l.transparent, err);
    else if (k == "private-key") ok = detail::store(map.next_value_opt_string(), l.private_key, err);
    else if (k == "peers")
      ok = detail::store(detail::next_value_nested<std::vector<RawWireguardPeer>>(
                             map, NodeKind::Seq, "expected sequence start",
                             [&](const YamlNode& node) {
                               return deserialize_entry_sequence<RawWireguardPeer>(
                                   node.as_seq(), source, [](YamlMapAccess& peer) { return de_wireguard_peer(peer); });
                             }),
                         l.peers, err);
    else if (k == "dns-mode") ok = detail::store(map.next_value_opt_json(), l.dns_mode, err);
    else if (k == "gso") ok = detail::store(map.next_value_opt_json(), l.gso, err);
    else if (k == "file-descriptor") ok = detail::store(map.next_value_opt_json(), l.file_descriptor, err);
    else if (k == "users")
      ok = detail::store(detail::next_value_nested<PairList>(map, NodeKind::Map, "expected mapping start",
                                                         [&](const YamlNode& node) {
                                                           YamlMapAccess nested(node, source);
                                                           return deserialize_users(nested);
                                                         }),
                         l.users, err);
    else if (k == "certificate") ok = detail::store(map.next_value_opt_string(), l.certificate, err);
    else if (k == "client-auth-type") ok = detail::store(map.next_value_opt_string(), l.client_auth_type, err);
    else if (k == "client-auth-cert") ok = detail::store(map.next_value_opt_string(), l.client_auth_cert, err);
    else if (k == "ech-key") ok = detail::store(map.next_value_opt_string(), l.ech_key, err);
    else if (k == "allow-insecure") ok = detail::store(map.next_value_opt_bool(), l.allow_insecure, err);
    else if (k == "padding-scheme") ok = detail::store(map.next_value_opt_string(), l.padding_scheme, err);
    else if (k == "enable") ok = detail::store(map.next_value_opt_bool(), l.enable, err);
    else if (k == "shadow-tls") ok = detail::store(map.next_value_opt_json(), l.shadow_tls, err);
    else if (k == "res-tls") ok = detail::store(map.next_value_opt_json(), l.res_tls, err);
    else if (k == "jls-config") ok = detail::store(map.next_value_opt_json(), l.jls_config, err);
    else if (k == "kcp-tun") ok = detail::store(map.next_value_opt_json(), l.kcp_tun, err);
    else if (k == "mux-option") ok = detail::store(map.next_value_opt_json(), l.mux_option, err);
    else {
      auto kept = unknown.take(map, std::move(**key));
      if (!kept) return fail(std::move(kept.error()));
      ok = true;
    }
    if (!ok) return fail(std::move(err));
  }
  if (!have_name) return fail(TreeError::missing_field("name"));
  if (!have_type) return fail(TreeError::missing_field("type"));
  auto extra = std::move(unknown).into_extra();
  if (!extra) return fail(std::move(extra.error()));
  l.extra = std::move(*extra);
  return l;
}

}  // namespace koru_config
