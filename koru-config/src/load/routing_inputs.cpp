/*
 * Gathers what routing needs from a validated configuration: named adapters, the rule list and the
 * sub-rule blocks; without validated sections the result stays empty.
 */
#include "koru_config/routing_inputs.hpp"

#include "load/validated_sections.hpp"

namespace koru_config {

RoutingInputs routing_inputs(const RuntimeConfig& config) {
  RoutingInputs out;
  if (!config.sections) return out;
  const ValidatedSections& s = *config.sections;
  for (const auto& [name, adapter] : s.adapters) out.outbounds.emplace(name, adapter);
  // Points at the rule list inside the sections while sharing their ownership, so the sections
  // live at least as long as this block.
  out.rules = koru_rules::SharedBlock(config.sections, &s.rules);
  for (const auto& [name, block] : s.sub_rules) out.sub_rules.emplace(name, block);
  return out;
}

}  // namespace koru_config
