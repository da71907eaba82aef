#pragma once
// What a configuration load asks of the providers and geodata layer: the
// geodata settings, files and matchers, the proxy providers created at start,
// and the two passes over the rule providers (payload prefetch, then the
// providers themselves). The layer implements ProviderServices and installs it
// with set_provider_services(); until one is installed, the geodata calls are
// served by the geodata code itself, and a document that declares proxy or
// rule providers is refused with a text naming them (a not-in-this-build
// error). An implementation reports files and downloads that fail as I/O
// errors.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/resolver_slot.hpp>
#include <koru_common/result.hpp>
#include <koru_config/config_error.hpp>
#include "graph/adapter_registry.hpp"
#include <koru_config/providers.hpp>
#include <koru_config/geodata_needs.hpp>
#include "document/raw_config.hpp"
#include "providers/proxy_provider.hpp"
#include "providers/rule_payloads.hpp"
#include <koru_rules/rule_context.hpp>

namespace koru_config::providers {

struct ProxyProviderStart {
  const RawProxyProviders* entries = nullptr;
  std::optional<std::filesystem::path> home_dir;
  bool ipv6 = false;
  bool strict = false;
  std::optional<std::string> global_client_fingerprint;  // as written
  ProxyRegistryPtr published;
  koru_common::ResolverSlotPtr dns_slot;
  ProviderFailureReport* failures = nullptr;  // proxy providers that could not be created are appended
};

struct GeodataUpdate {
  std::vector<std::string_view> rule_lines;  // into texts that outlive the update
  const AdapterRegistry* adapters = nullptr;  // the early proxy layer, when one was built
  const RawConfig* config = nullptr;
  const GeodataSettings* settings = nullptr;
  std::vector<std::string> provider_dialer_names;
};

struct RulePayloadLoad {
  const RawRuleProviders* entries = nullptr;
  std::optional<std::filesystem::path> home_dir;
  koru_common::AdapterPtr egress;             // downloads go out through it; none: direct
  const AdapterRegistry* adapters = nullptr;  // for routes that name another adapter
  std::string user_agent;
  std::optional<std::chrono::milliseconds> deadline;
};

struct RuleProviderFetch {
  const RawRuleProviders* entries = nullptr;
  std::optional<std::filesystem::path> home_dir;
  const koru_rules::RuleContext* matchers = nullptr;
  koru_common::AdapterPtr egress;
  const AdapterRegistry* adapters = nullptr;
  RulePayloadSetPtr payloads;
  ProxyRegistryPtr adapter_registry;
  bool strict = false;
  ProviderFailureReport* failures = nullptr;  // rule providers that could not be fetched are appended
  std::string user_agent;                     // of the downloads made here (empty: the process default)
};

class ProviderServices {
 public:
  virtual ~ProviderServices() = default;

  // The geodata settings of the document, or the interval error.
  virtual koru_common::Result<GeodataSettings, ConfigError> resolve_settings(const RawConfig& config) = 0;
  // The needed geodata files that are not present and must be fetched.
  virtual std::vector<std::string> default_files(const GeodataSettings& settings,
                                                 const GeodataNeeds& needs) = 0;
  // Fetches the geodata the document needs and starts the auto-update work;
  // logs its own failures and never fails.
  virtual asio::awaitable<void> auto_update_task(GeodataUpdate update) = 0;
  // Opens the geodata files. Blocking.
  virtual koru_common::Result<koru_rules::RuleContext, ConfigError> load_matchers(
      const RawConfig& config, const GeodataSettings& settings, const RulePayloadSet& payloads) = 0;
  // Checks the geodata mode keys (top level or inside `geodata`); warns only.
  virtual void parse_modes(const RawConfig& config, const RawGeodata* block) = 0;

  // Creates the proxy providers at start: cache first, refetch in the background.
  virtual asio::awaitable<koru_common::Result<ProxyProviderMap, ConfigError>> create_all(
      ProxyProviderStart start) = 0;

  // Loads again the providers whose download proxy could not be resolved at
  // their first load; called once the route registry is published.
  virtual asio::awaitable<void> reload_unresolved(const ProxyProviderMap&) { co_return; }
  // Starts, in the running core, the background downloads of the rule
  // providers whose cache is due for a refresh; not waited for.
  virtual void start_refreshes(const RuleProviderMap&) {}

  // The first content of a new provider without a download address (its
  // file), driven to completion on a runtime of its own.
  virtual koru_common::Result<void, ConfigError> blocking_initial_load(const ProxyProviderPtr& provider,
                                                                       const std::string& name,
                                                                       bool strict) = 0;
  // Parses an inherited payload into the provider's members under its own
  // client fingerprint, on a runtime of its own.
  virtual koru_common::Result<void, ConfigError> blocking_reparse_payload(const ProxyProviderPtr& provider,
                                                                          std::string payload) = 0;

  // The first refused rule-provider path, checked the way the loader resolves it.
  virtual koru_common::Result<void, ConfigError> find_entry(
      const RawRuleProviders& entries, const std::optional<std::filesystem::path>& home_dir) = 0;
  // The payloads at hand (files, caches, downloads started). Blocking; never fails.
  virtual RulePayloadSet load_all(const RulePayloadLoad& load) = 0;
  // Builds the rule providers from the payloads. Blocking.
  virtual koru_common::Result<RuleProviderMap, ConfigError> fetch_all(const RuleProviderFetch& fetch) = 0;
};

// The installed layer, or the stand-in described above.
std::shared_ptr<ProviderServices> provider_services();
void set_provider_services(std::shared_ptr<ProviderServices> services);

// The adapter of `adapters` named by the "name" text of `entry`; none when the
// entry is absent, has no text "name", or the name is not in the map.
koru_common::AdapterPtr config_lookup_named(const RawProxy* entry, const AdapterRegistry& adapters);

// The egress of the load's downloads: the adapter named by the first
// "proxies" entry (config_lookup_named); none without proxies.
koru_common::AdapterPtr first_proxy_adapter(const RawConfig& config, const AdapterRegistry& adapters);

}  // namespace koru_config::providers
