#include <koru_config/core_parts.hpp>

#include <utility>

#include "load/validated_sections.hpp"

namespace koru_config {

CoreProxyTable core_proxies(const RuntimeConfig& config) {
  if (!config.sections) return {};
  return CoreProxyTable(config.sections->adapters.begin(), config.sections->adapters.end());
}

std::size_t core_rule_count(const RuntimeConfig& config) {
  return config.sections ? config.sections->rules.size() : 0;
}

std::vector<koru_rules::RulePtr> take_core_rules(RuntimeConfig& config) {
  if (!config.sections) return {};
  // The load made the sections as a mutable object and hands them out as
  // const; the rule list is the one part that moves to its single owner.
  auto& sections = const_cast<ValidatedSections&>(*config.sections);
  return std::exchange(sections.rules, {});
}

CoreSubRules core_sub_rules(const RuntimeConfig& config) {
  if (!config.sections) return {};
  return CoreSubRules(config.sections->sub_rules.begin(), config.sections->sub_rules.end());
}

}  // namespace koru_config
