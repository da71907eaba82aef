// Reader of one "proxy-groups" entry.

#include "document/blocks/section_collections.hpp"
#include "document/blocks/section_proxy_group.hpp"

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;

namespace {

constexpr KeyTable<18> kGroupKeys{
    "name",          "type",          "proxies",      "url",         "interval",
    "tolerance",     "expected-status", "strategy",   "lazy",        "use",
    "filter",        "exclude-filter", "exclude-type", "include-all", "include-all-proxies",
    "include-all-providers", "hidden", "icon",
};

}  // namespace

Result<RawProxyGroup, TreeError> RawProxyGroup::deserialize(YamlMapAccess& map) {
  RawProxyGroup g;
  std::optional<std::string> name;
  std::optional<std::string> type;
  auto walked = walk_block(map, kGroupKeys, &g.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(name, map.next_value_with(yaml_tree::string_from_node));
      case 1: return store(type, map.next_value_with(yaml_tree::string_from_node));
      case 2: return store(g.proxies, map.next_value_opt_list());
      case 3: return store(g.url, map.next_value_opt_string());
      case 4: return store(g.interval, map.next_value_opt_u64());
      case 5: return store(g.tolerance, map.next_value_opt_u16());
      case 6:
        return store(g.expected_status, map.next_value_with([](const YamlNode& v, const SourceMap&) {
          return yaml_tree::status_text_from_node(v);
        }));
      case 7: return store(g.strategy, map.next_value_opt_string());
      case 8: return store(g.lazy, map.next_value_opt_bool());
      case 9: return store(g.use, map.next_value_opt_list());
      case 10: return store(g.filter, map.next_value_opt_string());
      case 11: return store(g.exclude_filter, map.next_value_opt_string());
      case 12: return store(g.exclude_type, map.next_value_with(yaml_tree::string_or_list_from_node));
      case 13: return store(g.include_all, map.next_value_opt_bool());
      case 14: return store(g.include_all_proxies, map.next_value_opt_bool());
      case 15: return store(g.include_all_providers, map.next_value_opt_bool());
      case 16: return store(g.hidden, map.next_value_opt_bool());
      default: return store(g.icon, map.next_value_opt_string());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  if (!name) return fail(TreeError::missing_field("name"));
  if (!type) return fail(TreeError::missing_field("type"));
  g.name = std::move(*name);
  g.type = std::move(*type);
  return g;
}

Result<std::vector<RawProxyGroup>, TreeError> deserialize_proxy_groups(std::span<const YamlNode> elements,
                                                                      const SourceMap& source) {
  return deserialize_entry_sequence<RawProxyGroup>(elements, source, RawProxyGroup::deserialize);
}

}  // namespace koru_config
