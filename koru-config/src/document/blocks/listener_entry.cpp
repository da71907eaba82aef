#include "document/blocks/listener_entry.hpp"

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_listeners.hpp"

#include "document/blocks/block_fields.hpp"
#include "document/blocks/tun_keys.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

using detail::field;
using detail::mapping;
using detail::sequence;
using L = RawListener;
using M = YamlMapAccess;
using S = RawSimpleObfs;

constexpr auto text = &M::next_value_opt_string;
constexpr auto flag = &M::next_value_opt_bool;
constexpr auto json = &M::next_value_opt_json;

// "name" and "type" are required texts: the string reader on the value
// itself, so null is refused.
constexpr auto kListenerFields = detail::fields<detail::UnknownKeys::SetAside>(
    std::array{
        detail::required_field<&L::name, &yaml_tree::string_from_node>("name"),
        detail::required_field<&L::type, &yaml_tree::string_from_node>("type"),
        field<&L::port, &M::next_value_opt_u16>("port"),
        field<&L::listen, text>("listen"),
        field<&L::tproxy_sni, flag>("tproxy-sni"),
        field<&L::firewall, flag>("firewall"),
        field<&L::max_connections, &M::next_value_opt_u64>("max-connections"),
        field<&L::proxy, text>("proxy"),
        field<&L::rule, text>("rule"),
        field<&L::routing_mark, &M::next_value_opt_u32>("routing-mark"),
        field<&L::cipher, text>("cipher"),
        field<&L::password, text>("password"),
        field<&L::udp, flag>("udp"),
        field<&L::simple_obfs, mapping<&de_simple_obfs_block>>("simple-obfs"),
        field<&L::transparent, flag>("transparent"),
        field<&L::private_key, text>("private-key"),
        field<&L::peers, sequence<&deserialize_wireguard_peers>>("peers"),
        field<&L::dns_mode, json>("dns-mode"),
        field<&L::gso, json>("gso"),
        field<&L::file_descriptor, json>("file-descriptor"),
        field<&L::users, mapping<&deserialize_users>>("users"),
        field<&L::certificate, text>("certificate"),
        field<&L::client_auth_type, text>("client-auth-type"),
        field<&L::client_auth_cert, text>("client-auth-cert"),
        field<&L::ech_key, text>("ech-key"),
        field<&L::allow_insecure, flag>("allow-insecure"),
        field<&L::padding_scheme, text>("padding-scheme"),
        field<&L::enable, flag>("enable"),
        field<&L::shadow_tls, json>("shadow-tls"),
        field<&L::res_tls, json>("res-tls"),
        field<&L::jls_config, json>("jls-config"),
        field<&L::kcp_tun, json>("kcp-tun"),
        field<&L::mux_option, json>("mux-option"),
    },
    detail::kSharedTunFields<L>);

// "enable" is a strict boolean: false when missing, null refused.
constexpr auto kSimpleObfsFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    field<&S::enable, &yaml_tree::strict_bool_from_node>("enable"),
    field<&S::mode, text>("mode"),
});

}  // namespace

koru_common::Result<RawSimpleObfs, TreeError> de_simple_obfs_block(YamlMapAccess& map) {
  return detail::read_block(map, kSimpleObfsFields);
}

koru_common::Result<RawListener, TreeError> de_listener_entry(YamlMapAccess& map) {
  return detail::read_block(map, kListenerFields);
}

}  // namespace koru_config
