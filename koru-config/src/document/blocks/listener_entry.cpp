#include "document/blocks/listener_entry.hpp"

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_listeners.hpp"

#include "document/blocks/block_read.hpp"
#include "document/blocks/tun_keys.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

koru_common::Result<std::optional<RawSimpleObfs>, TreeError> next_value_simple_obfs(YamlMapAccess& map) {
  return detail::next_value_block<RawSimpleObfs>(map, de_simple_obfs_block);
}

koru_common::Result<std::optional<PairList>, TreeError> next_value_users(YamlMapAccess& map) {
  return detail::next_value_block<PairList>(map, deserialize_users);
}

koru_common::Result<std::optional<std::vector<RawWireguardPeer>>, TreeError> next_value_peers(
    YamlMapAccess& map) {
  return detail::next_value_list<std::vector<RawWireguardPeer>>(map, deserialize_wireguard_peers);
}

const detail::FieldTable<RawListener>& listener_fields() {
  using L = RawListener;
  using M = YamlMapAccess;
  using detail::read_into;
  static const detail::FieldTable<L> table = [] {
    constexpr auto text = &M::next_value_opt_string;
    constexpr auto flag = &M::next_value_opt_bool;
    constexpr auto json = &M::next_value_opt_json;
    detail::FieldTable<L> t{
        {"port", &read_into<L, &L::port, &M::next_value_opt_u16>},
        {"listen", &read_into<L, &L::listen, text>},
        {"tproxy-sni", &read_into<L, &L::tproxy_sni, flag>},
        {"firewall", &read_into<L, &L::firewall, flag>},
        {"max-connections", &read_into<L, &L::max_connections, &M::next_value_opt_u64>},
        {"proxy", &read_into<L, &L::proxy, text>},
        {"rule", &read_into<L, &L::rule, text>},
        {"routing-mark", &read_into<L, &L::routing_mark, &M::next_value_opt_u32>},
        {"cipher", &read_into<L, &L::cipher, text>},
        {"password", &read_into<L, &L::password, text>},
        {"udp", &read_into<L, &L::udp, flag>},
        {"simple-obfs", &read_into<L, &L::simple_obfs, &next_value_simple_obfs>},
        {"transparent", &read_into<L, &L::transparent, flag>},
        {"private-key", &read_into<L, &L::private_key, text>},
        {"peers", &read_into<L, &L::peers, &next_value_peers>},
        {"dns-mode", &read_into<L, &L::dns_mode, json>},
        {"gso", &read_into<L, &L::gso, json>},
        {"file-descriptor", &read_into<L, &L::file_descriptor, json>},
        {"users", &read_into<L, &L::users, &next_value_users>},
        {"certificate", &read_into<L, &L::certificate, text>},
        {"client-auth-type", &read_into<L, &L::client_auth_type, text>},
        {"client-auth-cert", &read_into<L, &L::client_auth_cert, text>},
        {"ech-key", &read_into<L, &L::ech_key, text>},
        {"allow-insecure", &read_into<L, &L::allow_insecure, flag>},
        {"padding-scheme", &read_into<L, &L::padding_scheme, text>},
        {"enable", &read_into<L, &L::enable, flag>},
        {"shadow-tls", &read_into<L, &L::shadow_tls, json>},
        {"res-tls", &read_into<L, &L::res_tls, json>},
        {"jls-config", &read_into<L, &L::jls_config, json>},
        {"kcp-tun", &read_into<L, &L::kcp_tun, json>},
        {"mux-option", &read_into<L, &L::mux_option, json>},
    };
    detail::add_shared_tun_keys(t);
    return t;
  }();
  return table;
}

}  // namespace

koru_common::Result<RawSimpleObfs, TreeError> de_simple_obfs_block(YamlMapAccess& map) {
  using S = RawSimpleObfs;
  static const detail::FieldTable<S> kFields{
      {"enable", &detail::read_into<S, &S::enable, &detail::next_value_strict_bool>},
      {"mode", &detail::read_into<S, &S::mode, &YamlMapAccess::next_value_opt_string>},
  };
  RawSimpleObfs obfs;
  if (auto read = detail::read_block(map, obfs, kFields); !read) return fail(std::move(read.error()));
  return obfs;
}

koru_common::Result<RawListener, TreeError> de_listener_entry(YamlMapAccess& map) {
  RawListener l;
  bool have_name = false;
  bool have_type = false;
  // "name" and "type" are required texts: the string reader on the value
  // itself, so null is refused.
  const auto required = [&](const std::string& key, bool& ok, TreeError& err) {
    std::string* field = key == "name" ? &l.name : key == "type" ? &l.type : nullptr;
    if (!field) return false;
    auto text = map.next_value_with([](const YamlNode& node, const SourceMap& source) {
      return yaml_tree::string_from_node(node, source);
    });
    (key == "name" ? have_name : have_type) = text.has_value();
    ok = detail::store(std::move(text), *field, err);
    return true;
  };
  auto unknown = detail::read_pairs(map, l, listener_fields(), required);
  if (!unknown) return fail(std::move(unknown.error()));
  if (!have_name) return fail(TreeError::missing_field("name"));
  if (!have_type) return fail(TreeError::missing_field("type"));
  if (auto done = detail::finish_extra(l, std::move(*unknown)); !done) return fail(std::move(done.error()));
  return l;
}

}  // namespace koru_config
