#include "settings/hosts_lan.hpp"

#include "document/string_choice.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::TreeError;

koru_common::Result<HostsMap, TreeError> read_hosts_map(yaml_tree::YamlMapAccess& map) {
  HostsMap hosts;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    auto value = detail::next_value_text_or_texts(map, "data did not match any variant of HostsValue");
    if (!value) return fail(std::move(value.error()));
    hosts.emplace_back(std::move(**key), HostsValue{std::move(*value)});
  }
  return hosts;
}

koru_common::Result<HostsMap, TreeError> read_hosts_value(const yaml_tree::YamlNode& node,
                                                          const yaml_tree::SourceMap& source) {
  if (!node.is_null() && node.kind() != yaml_tree::NodeKind::Map)
    return fail(TreeError::custom("expected mapping start").locate(node.referenced));
  yaml_tree::YamlMapAccess map(node, source);
  return read_hosts_map(map);
}

koru_common::Result<std::vector<std::string>, TreeError> read_lan_ips(const yaml_tree::YamlNode& node,
                                                                      const yaml_tree::SourceMap& source) {
  if (node.is_null())
    return fail(TreeError::custom("lan-*-ips must be a list of CIDRs, not null; remove the key or supply []")
                    .locate(node.referenced));
  return yaml_tree::seq_from_node(node, source);
}

}  // namespace koru_config
