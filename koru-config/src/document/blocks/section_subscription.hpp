#pragma once
// One "subscriptions" entry as written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawSubscription {
  std::string name;
  std::string url;
  std::optional<std::uint64_t> interval;
  std::optional<std::int64_t> last_updated;
  std::optional<std::string> proxy;  // trimmed, never empty
  std::vector<std::string> applied_proxies;
  std::vector<std::string> applied_groups;
  std::vector<std::string> applied_rules;
  yaml_tree::Extra extra;

  // Requires "name" and then "url".
  static koru_common::Result<RawSubscription, yaml_tree::TreeError> deserialize(
      yaml_tree::YamlMapAccess& map);
  // A signed 64-bit integer, also from a numeric text ("+42", "0x1F", "-0b101",
  // "1_000"); anything else fails with "invalid i64".
  static koru_common::Result<std::optional<std::int64_t>, yaml_tree::TreeError> read_last_updated(
      const yaml_tree::YamlNode& node);
  // The text trimmed of white space; an empty text gives none, a blank one fails.
  static koru_common::Result<std::optional<std::string>, yaml_tree::TreeError> read_proxy(
      const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source);
};

// The elements of the "subscriptions" sequence, in document order.
koru_common::Result<std::vector<RawSubscription>, yaml_tree::TreeError> deserialize_subscriptions(
    std::span<const yaml_tree::YamlNode> elements, const yaml_tree::SourceMap& source);

}  // namespace koru_config
