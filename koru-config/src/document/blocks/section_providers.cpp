// Readers of proxy-provider and rule-provider entries and of the health-check block.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_providers.hpp"

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;
using yaml_tree::Json;
using yaml_tree::NodeKind;

namespace {

constexpr KeyTable<6> kHealthCheckKeys{"enable", "url", "interval", "timeout", "expected-status", "lazy"};
constexpr KeyTable<13> kProxyProviderKeys{
    "type",   "url",    "path",  "interval", "filter", "exclude-filter", "exclude-type",
    "health-check", "header", "allow-external-plugin", "proxy", "dialer-proxy", "override",
};
constexpr KeyTable<9> kRuleProviderKeys{"type", "behavior", "format", "url", "path",
                                        "interval", "proxy", "header", "payload"};

Result<std::optional<std::string>, TreeError> read_status_text(const YamlNode& node, const SourceMap&) {
  return yaml_tree::status_text_from_node(node);
}

using OverrideMap = std::unordered_map<std::string, Json>;

Result<std::optional<OverrideMap>, TreeError> read_override(const YamlNode& node, const SourceMap& source) {
  return read_nested_block<OverrideMap>(node, source, [](YamlMapAccess& map) -> Result<OverrideMap, TreeError> {
    OverrideMap out;
    for (;;) {
      auto entry = map.next_entry_json();
      if (!entry) return fail(std::move(entry.error()));
      if (!*entry) return out;
      out.insert_or_assign(std::move((*entry)->first), std::move((*entry)->second));
    }
  });
}

Result<std::optional<RawHealthCheck>, TreeError> read_health_check(const YamlNode& node, const SourceMap& source) {
  return read_nested_block<RawHealthCheck>(node, source, RawHealthCheck::deserialize);
}

}  // namespace

Result<RawHealthCheck, TreeError> RawHealthCheck::deserialize(YamlMapAccess& map) {
  RawHealthCheck h;
  auto walked = walk_block(map, kHealthCheckKeys, &h.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(h.enable, map.next_value_opt_bool());
      case 1: return store(h.url, map.next_value_opt_string());
      case 2: return store(h.interval, map.next_value_opt_u64());
      case 3: return store(h.timeout, map.next_value_opt_u64());
      case 4: return store(h.expected_status, map.next_value_with(read_status_text));
      default: return store(h.lazy, map.next_value_opt_bool());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return h;
}

Result<RawProxyProvider, TreeError> RawProxyProvider::deserialize(YamlMapAccess& map) {
  RawProxyProvider p;
  std::optional<std::string> type;
  auto walked = walk_block(map, kProxyProviderKeys, &p.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(type, map.next_value_with(yaml_tree::string_from_node));
      case 1: return store(p.url, map.next_value_opt_string());
      case 2: return store(p.path, map.next_value_opt_string());
      case 3: return store(p.interval, map.next_value_opt_u64());
      case 4: return store(p.filter, map.next_value_opt_string());
      case 5: return store(p.exclude_filter, map.next_value_opt_string());
      case 6: return store(p.exclude_type, map.next_value_with(yaml_tree::string_or_list_from_node));
      case 7: return store(p.health_check, map.next_value_with(read_health_check));
      case 8: return store(p.header, map.next_value_string_or_list_map());
      case 9: return store(p.allow_external_plugin, map.next_value_opt_bool());
      case 10: return store(p.proxy, map.next_value_opt_string());
      case 11: return store(p.dialer_proxy, map.next_value_opt_string());
      default: return store(p.override_, map.next_value_with(read_override));
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  if (!type) return fail(TreeError::missing_field("type"));
  p.type = std::move(*type);
  return p;
}

Result<RawRuleProvider, TreeError> RawRuleProvider::deserialize(YamlMapAccess& map) {
  RawRuleProvider r;
  std::optional<std::string> type;
  std::optional<std::string> behavior;
  auto walked = walk_block(map, kRuleProviderKeys, &r.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(type, map.next_value_with(yaml_tree::string_from_node));
      case 1: return store(behavior, map.next_value_with(yaml_tree::string_from_node));
      case 2: return store(r.format, map.next_value_opt_string());
      case 3: return store(r.url, map.next_value_opt_string());
      case 4: return store(r.path, map.next_value_opt_string());
      case 5: return store(r.interval, map.next_value_opt_u64());
      case 6: return store(r.proxy, map.next_value_opt_string());
      case 7: return store(r.header, map.next_value_string_or_list_map());
      default: return store(r.payload, map.next_value_opt_list());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  if (!type) return fail(TreeError::missing_field("type"));
  if (!behavior) return fail(TreeError::missing_field("behavior"));
  r.type = std::move(*type);
  r.behavior = std::move(*behavior);
  return r;
}

Result<RawProxyProviders, TreeError> deserialize_proxy_providers(YamlMapAccess& map) {
  return deserialize_named_entries<RawProxyProvider>(map, RawProxyProvider::deserialize);
}

Result<RawRuleProviders, TreeError> deserialize_rule_providers(YamlMapAccess& map) {
  return deserialize_named_entries<RawRuleProvider>(map, RawRuleProvider::deserialize);
}

}  // namespace koru_config
