#pragma once
// The sections a load built and checked against each other: the rules and
// sub-rule blocks, the adapters by name and their shared registry, and the
// providers.

#include <string>
#include <vector>

#include "graph/adapter_registry.hpp"
#include <koru_config/providers.hpp>
#include "rules/rule_parser.hpp"
#include "providers/rule_payloads.hpp"
#include <koru_rules/rule.hpp>

namespace koru_config {

struct ValidatedSections {
  std::vector<koru_rules::RulePtr> rules;
  providers::ProviderFailureReport provider_failures;
  AdapterRegistry adapters;
  SubRuleBlocks sub_rules;
  ProxyRegistryPtr adapter_registry;
  ProxyProviderMap proxy_providers;
  providers::RuleProviderMap rule_providers;
  providers::RulePayloadSetPtr rule_provider_payloads;
};

}  // namespace koru_config
