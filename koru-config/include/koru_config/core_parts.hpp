#pragma once
// What a loaded configuration hands the tunnel: the adapters by name (the
// built-in targets, the proxies and the groups) and the parsed rule list with
// its sub-rule blocks. Each call copies the shared handles out of the load's
// checked sections; a configuration without sections gives empty parts.
//
//   tunnel->update_proxies(koru_config::core_proxies(config));
//   tunnel->update_rules(koru_config::core_rules(config), koru_config::core_sub_rules(config));

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <koru_common/adapter.hpp>
#include <koru_config/runtime_config.hpp>
#include <koru_rules/rule.hpp>
#include <koru_rules/sub_rule.hpp>

namespace koru_config {

using CoreProxyTable = std::map<std::string, koru_common::AdapterPtr, std::less<>>;
using CoreSubRules = std::map<std::string, koru_rules::SharedBlock, std::less<>>;

CoreProxyTable core_proxies(const RuntimeConfig& config);
std::size_t core_rule_count(const RuntimeConfig& config);
std::vector<koru_rules::RulePtr> take_core_rules(RuntimeConfig& config);
CoreSubRules core_sub_rules(const RuntimeConfig& config);

}  // namespace koru_config
