#include "providers/provider_services.hpp"
#include "geodata/rule_line_scan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/installed.hpp>
#include "config_fail.hpp"
#include "geodata/geo_matchers.hpp"
#include "geodata/geodata_download.hpp"
#include "geodata/geodata_settings.hpp"
#include "providers/proxy_provider_load.hpp"
#include "providers/rule_provider_load.hpp"

namespace koru_config::providers {
namespace {

using koru_common::Result;

// The built-in layer: geodata settings, files and matchers, proxy providers
// and rule providers.
class LayerServices final : public ProviderServices {
 public:
  Result<GeodataSettings, ConfigError> resolve_settings(const RawConfig& config) override {
    auto settings = geodata_settings::resolve_settings(config);
    if (!settings) return invalid_document(std::move(settings.error()));
    return std::move(*settings);
  }

  // The target paths of the needed files that are missing.
  std::vector<std::string> default_files(const GeodataSettings& settings,
                                         const GeodataNeeds& needs) override {
    std::vector<std::string> files;
    for (auto& file : geodata_settings::missing_files(settings, needs)) files.push_back(file.target.string());
    return files;
  }

  asio::awaitable<void> auto_update_task(GeodataUpdate update) override {
    co_await geodata_download::auto_update_task(update);
  }

  Result<koru_rules::RuleContext, ConfigError> load_matchers(const RawConfig& config,
                                                             const GeodataSettings& settings,
                                                             const RulePayloadSet& payloads) override {
    auto matchers = geo_matchers::load_matchers(config, settings, payloads);
    if (!matchers) return io_failure(std::move(matchers.error()));
    return std::move(*matchers);
  }

  void parse_modes(const RawConfig& config, const RawGeodata* block) override {
    geodata_settings::check_ignored_modes(config, block);
  }

  asio::awaitable<Result<ProxyProviderMap, ConfigError>> create_all(ProxyProviderStart start) override {
    if (start.entries == nullptr || start.entries->empty()) co_return ProxyProviderMap{};
    auto created = co_await proxy_provider::create_all(std::move(start));
    co_return created;
  }

  asio::awaitable<void> reload_unresolved(const ProxyProviderMap& providers) override {
    co_await proxy_provider::reload_unresolved(providers);
  }

  Result<void, ConfigError> blocking_initial_load(const ProxyProviderPtr& provider, const std::string& name,
                                                  bool strict) override {
    auto loaded = proxy_provider::fetch_blocking(provider, strict);
    if (!loaded) return koru_common::fail(std::move(loaded.error()));
    return {};
  }

  Result<void, ConfigError> blocking_reparse_payload(const ProxyProviderPtr& provider,
                                                     std::string payload) override {
    return proxy_provider::apply_payload_blocking(provider, std::move(payload));
  }

  Result<void, ConfigError> find_entry(const RawRuleProviders& entries,
                                       const std::optional<std::filesystem::path>& home_dir) override {
    auto checked = rule_provider::check_paths(entries, home_dir);
    if (!checked) return invalid_document(std::move(checked.error()));
    return {};
  }

  RulePayloadSet load_all(const RulePayloadLoad& load) override {
    if (load.entries == nullptr) return {};
    const AdapterRegistry* adapters = load.adapters;
    std::optional<std::string> user_agent;
    if (!load.user_agent.empty()) user_agent = load.user_agent;
    return rule_provider::load_all(*load.entries, load.home_dir, load.egress, lookup_in(adapters),
                                   user_agent);
  }

  Result<RuleProviderMap, ConfigError> fetch_all(const RuleProviderFetch& fetch) override {
    if (fetch.entries == nullptr || fetch.entries->empty()) return RuleProviderMap{};
    rule_provider::FetchAllInputs in;
    in.entries = fetch.entries;
    in.provider_dir = fetch.home_dir;
    in.context = fetch.matchers;
    in.default_route = fetch.egress;
    in.lookup = lookup_in(fetch.adapters);
    in.payloads = fetch.payloads;
    in.strict = fetch.strict;
    in.warnings = fetch.failures ? &fetch.failures->rule_providers : nullptr;
    if (!fetch.user_agent.empty()) in.user_agent = fetch.user_agent;
    return rule_provider::fetch_all(in);
  }

  void start_refreshes(const RuleProviderMap& providers) override { rule_provider::refresh_due(providers); }

 private:
  static rule_provider::AdapterLookup lookup_in(const AdapterRegistry* adapters) {
    return [adapters](std::string_view name) -> koru_common::AdapterPtr {
      if (adapters == nullptr) return nullptr;
      auto it = adapters->find(name);
      return it == adapters->end() ? nullptr : it->second;
    };
  }
};

koru_common::Installed<ProviderServices, LayerServices> g_installed;

}  // namespace

std::shared_ptr<ProviderServices> provider_services() { return g_installed.get(); }

void set_provider_services(std::shared_ptr<ProviderServices> services) {
  g_installed.set(std::move(services));
}

koru_common::AdapterPtr config_lookup_named(const RawProxy* entry, const AdapterRegistry& adapters) {
  if (entry == nullptr) return nullptr;
  auto name = entry->find("name");
  if (name == entry->end() || !name->second.is_string()) return nullptr;
  auto found = adapters.find(name->second.get_ref<const std::string&>());
  return found == adapters.end() ? nullptr : found->second;
}

koru_common::AdapterPtr first_proxy_adapter(const RawConfig& config, const AdapterRegistry& adapters) {
  if (!config.proxies || config.proxies->empty()) return nullptr;
  return config_lookup_named(&config.proxies->front(), adapters);
}

}  // namespace koru_config::providers
