#pragma once
// "proxy-providers" and "rule-providers" entries as written, and the
// health-check block of a proxy provider. No defaults are filled in; the
// provider layer judges the values.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawHealthCheck {
  std::optional<bool> enable;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> expected_status;  // a status code as decimal digits, or a range text
  std::optional<bool> lazy;
  yaml_tree::Extra extra;

  static koru_common::Result<RawHealthCheck, yaml_tree::TreeError> deserialize(yaml_tree::YamlMapAccess& map);
};

struct RawProxyProvider {
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;
  std::optional<std::string> filter;
  std::optional<std::string> exclude_filter;
  std::optional<std::vector<std::string>> exclude_type;
  std::optional<RawHealthCheck> health_check;
  std::optional<yaml_tree::HeaderMap> header;
  std::optional<bool> allow_external_plugin;
  std::optional<std::string> proxy;
  std::optional<std::string> dialer_proxy;
  std::optional<std::unordered_map<std::string, yaml_tree::Json>> override_;  // key "override"
  yaml_tree::Extra extra;

  // Requires "type".
  static koru_common::Result<RawProxyProvider, yaml_tree::TreeError> deserialize(
      yaml_tree::YamlMapAccess& map);
};

struct RawRuleProvider {
  std::string type;
  std::string behavior;
  std::optional<std::string> format;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::uint64_t> interval;
  std::optional<std::string> proxy;
  std::optional<yaml_tree::HeaderMap> header;
  std::optional<std::vector<std::string>> payload;
  yaml_tree::Extra extra;

  // Requires "type" and then "behavior".
  static koru_common::Result<RawRuleProvider, yaml_tree::TreeError> deserialize(
      yaml_tree::YamlMapAccess& map);
};

using RawProxyProviders = std::unordered_map<std::string, RawProxyProvider>;
using RawRuleProviders = std::unordered_map<std::string, RawRuleProvider>;

// Provider name to entry; the order of names is not kept.
koru_common::Result<RawProxyProviders, yaml_tree::TreeError> deserialize_proxy_providers(
    yaml_tree::YamlMapAccess& map);
koru_common::Result<RawRuleProviders, yaml_tree::TreeError> deserialize_rule_providers(
    yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
