#pragma once
// The top-level section checks of a parsed configuration: the values that
// must be right before anything starts, a warning for every key the core
// carries but does not act on, the proxy and group graph, the rules and
// sub-rules, and the cross-section references. The result record holds
// everything built.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include "graph/adapter_registry.hpp"
#include "document/raw_config.hpp"
#include "providers/provider_services.hpp"
#include "graph/proxy_graph.hpp"
#include "rules/rule_parser.hpp"
#include "load/validated_sections.hpp"
#include <koru_rules/rule.hpp>
#include <koru_rules/rule_context.hpp>

namespace koru_config::validation {

inline constexpr std::string_view kTarget = "koru_config::validation";

using providers::ProviderFailureReport;

struct ValidationInputs {
  const RawConfig& config;
  std::optional<std::filesystem::path> provider_dir;
  proxy_parser::SharedResolver resolver;
  ProxyProviderMap previous_providers;
  std::optional<GroupContext> group_context;
  koru_rules::RuleContext geodata;
  ProxyRegistryPtr adapter_registry;  // replaced with the new map once the graph is built
  koru_common::ResolverSlotPtr dns_slot;
  // The payloads the load prefetched; none: this pass gathers its own.
  providers::RulePayloadSetPtr payloads;
  // Rule providers the load already built; none: this pass builds them.
  std::optional<providers::RuleProviderMap> prefetched_rule_providers;
};

koru_common::Result<ValidatedSections, ConfigError> validate_sections(const ValidationInputs& inputs);

// "'{}' is a proxy-provider — providers feed groups and are not forced-route
// targets" / "'{}' does not name a built proxy or proxy group".
koru_common::Result<void, ConfigError> check_listener_proxy_target(std::string_view target,
                                                                   const AdapterRegistry& adapters,
                                                                   const ProxyProviderMap& providers);
// "listeners[{}].proxy: {}" for the first refused entry.
koru_common::Result<void, ConfigError> check_listener_proxies(const RawConfig& config,
                                                              const AdapterRegistry& adapters,
                                                              const ProxyProviderMap& providers);

// The warnings of the section checks (the extra keys of every section and
// entry and the individually worded notes); they never fail.
void report_section_warnings(const RawConfig& config);

}  // namespace koru_config::validation
