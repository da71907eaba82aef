// Readers of proxy-provider and rule-provider entries and of the health-check block.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_providers.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::mapping;
using detail::read_block;
using detail::required_field;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using yaml_tree::Json;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

using OverrideMap = std::unordered_map<std::string, Json>;

Result<OverrideMap, TreeError> read_override(YamlMapAccess& map) {
  OverrideMap out;
  for (;;) {
    auto entry = map.next_entry_json();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return out;
    out.insert_or_assign(std::move((*entry)->first), std::move((*entry)->second));
  }
}

using M = YamlMapAccess;
using H = RawHealthCheck;
using PP = RawProxyProvider;
using RP = RawRuleProvider;

constexpr auto kHealthCheckFields = fields<UnknownKeys::Extra>(std::array{
    field<&H::enable, &M::next_value_opt_bool>("enable"),
    field<&H::url, &M::next_value_opt_string>("url"),
    field<&H::interval, &M::next_value_opt_u64>("interval"),
    field<&H::timeout, &M::next_value_opt_u64>("timeout"),
    field<&H::expected_status, &yaml_tree::status_text_from_node>("expected-status"),
    field<&H::lazy, &M::next_value_opt_bool>("lazy"),
});

// "type" is required: the string reader on the value itself, so null is refused.
constexpr auto kProxyProviderFields = fields<UnknownKeys::Extra>(std::array{
    required_field<&PP::type, &yaml_tree::string_from_node>("type"),
    field<&PP::url, &M::next_value_opt_string>("url"),
    field<&PP::path, &M::next_value_opt_string>("path"),
    field<&PP::interval, &M::next_value_opt_u64>("interval"),
    field<&PP::filter, &M::next_value_opt_string>("filter"),
    field<&PP::exclude_filter, &M::next_value_opt_string>("exclude-filter"),
    field<&PP::exclude_type, &yaml_tree::string_or_list_from_node>("exclude-type"),
    field<&PP::health_check, mapping<&RawHealthCheck::deserialize>>("health-check"),
    field<&PP::header, &M::next_value_string_or_list_map>("header"),
    field<&PP::allow_external_plugin, &M::next_value_opt_bool>("allow-external-plugin"),
    field<&PP::proxy, &M::next_value_opt_string>("proxy"),
    field<&PP::dialer_proxy, &M::next_value_opt_string>("dialer-proxy"),
    field<&PP::override_, mapping<&read_override>>("override"),
});

// "type" and then "behavior" are required.
constexpr auto kRuleProviderFields = fields<UnknownKeys::Extra>(std::array{
    required_field<&RP::type, &yaml_tree::string_from_node>("type"),
    required_field<&RP::behavior, &yaml_tree::string_from_node>("behavior"),
    field<&RP::format, &M::next_value_opt_string>("format"),
    field<&RP::url, &M::next_value_opt_string>("url"),
    field<&RP::path, &M::next_value_opt_string>("path"),
    field<&RP::interval, &M::next_value_opt_u64>("interval"),
    field<&RP::proxy, &M::next_value_opt_string>("proxy"),
    field<&RP::header, &M::next_value_string_or_list_map>("header"),
    field<&RP::payload, &M::next_value_opt_list>("payload"),
});

}  // namespace

Result<RawHealthCheck, TreeError> RawHealthCheck::deserialize(YamlMapAccess& map) {
  return read_block(map, kHealthCheckFields);
}

Result<RawProxyProvider, TreeError> RawProxyProvider::deserialize(YamlMapAccess& map) {
  return read_block(map, kProxyProviderFields);
}

Result<RawRuleProvider, TreeError> RawRuleProvider::deserialize(YamlMapAccess& map) {
  return read_block(map, kRuleProviderFields);
}

Result<RawProxyProviders, TreeError> deserialize_proxy_providers(YamlMapAccess& map) {
  return deserialize_named_entries<RawProxyProvider>(map, RawProxyProvider::deserialize);
}

Result<RawRuleProviders, TreeError> deserialize_rule_providers(YamlMapAccess& map) {
  return deserialize_named_entries<RawRuleProvider>(map, RawRuleProvider::deserialize);
}

}  // namespace koru_config
