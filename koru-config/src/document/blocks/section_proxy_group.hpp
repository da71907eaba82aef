#pragma once
// One "proxy-groups" entry as written: name, kind, members, probe settings and
// display hints. Values are kept as written; the group parser judges them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawProxyGroup {
  std::string name;
  std::string type;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint16_t> tolerance;
  std::optional<std::string> expected_status;  // an integer is kept as its decimal text
  std::optional<std::string> strategy;
  std::optional<bool> lazy;
  std::optional<std::vector<std::string>> use;
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;
  std::optional<bool> include_all;
  std::optional<bool> include_all_proxies;
  std::optional<bool> include_all_providers;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  yaml_tree::Extra extra;

  // Requires "name" and then "type" ("missing field `name`").
  static koru_common::Result<RawProxyGroup, yaml_tree::TreeError> deserialize(yaml_tree::YamlMapAccess& map);
};

// The elements of the "proxy-groups" sequence, in document order.
koru_common::Result<std::vector<RawProxyGroup>, yaml_tree::TreeError> deserialize_proxy_groups(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

}  // namespace koru_config
