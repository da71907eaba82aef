#pragma once
// What the tunnel is built from after a load: every outbound by name (the
// built-in targets, the proxies and the groups), the main rule list and the
// sub-rule blocks.

#include <map>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_rules/rule.hpp>
#include <koru_rules/sub_rule.hpp>

#include "koru_config/runtime_config.hpp"

namespace koru_config {

struct RoutingInputs {
  std::map<std::string, koru_common::AdapterPtr, std::less<>> outbounds;
  koru_rules::SharedBlock rules;  // shares the configuration's ownership
  std::map<std::string, koru_rules::SharedBlock, std::less<>> sub_rules;
};

// Empty (no rules list) when the configuration holds no built sections.
RoutingInputs routing_inputs(const RuntimeConfig& config);

}  // namespace koru_config
