// Reader of one "proxy-groups" entry.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_proxy_group.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::read_block;
using detail::required_field;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

using M = YamlMapAccess;
using G = RawProxyGroup;

// "name" and then "type" are required: the string reader on the value itself,
// so null is refused.
constexpr auto kGroupFields = fields<UnknownKeys::Extra>(std::array{
    required_field<&G::name, &yaml_tree::string_from_node>("name"),
    required_field<&G::type, &yaml_tree::string_from_node>("type"),
    field<&G::proxies, &M::next_value_opt_list>("proxies"),
    field<&G::url, &M::next_value_opt_string>("url"),
    field<&G::interval, &M::next_value_opt_u64>("interval"),
    field<&G::tolerance, &M::next_value_opt_u16>("tolerance"),
    field<&G::expected_status, &yaml_tree::status_text_from_node>("expected-status"),
    field<&G::strategy, &M::next_value_opt_string>("strategy"),
    field<&G::lazy, &M::next_value_opt_bool>("lazy"),
    field<&G::use, &M::next_value_opt_list>("use"),
    field<&G::filter, &M::next_value_opt_string>("filter"),
    field<&G::exclude_filter, &M::next_value_opt_string>("exclude-filter"),
    field<&G::exclude_type, &yaml_tree::string_or_list_from_node>("exclude-type"),
    field<&G::include_all, &M::next_value_opt_bool>("include-all"),
    field<&G::include_all_proxies, &M::next_value_opt_bool>("include-all-proxies"),
    field<&G::include_all_providers, &M::next_value_opt_bool>("include-all-providers"),
    field<&G::hidden, &M::next_value_opt_bool>("hidden"),
    field<&G::icon, &M::next_value_opt_string>("icon"),
});

}  // namespace

Result<RawProxyGroup, TreeError> RawProxyGroup::deserialize(YamlMapAccess& map) {
  return read_block(map, kGroupFields);
}

Result<std::vector<RawProxyGroup>, TreeError> deserialize_proxy_groups(std::span<const YamlNode> elements,
                                                                       const SourceMap& source) {
  return deserialize_entry_sequence<RawProxyGroup>(elements, source, RawProxyGroup::deserialize);
}

}  // namespace koru_config
