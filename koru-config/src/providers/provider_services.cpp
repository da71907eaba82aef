#include "providers/provider_services.hpp"
#include "geodata/rule_line_scan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/installed.hpp>
#include "config_fail.hpp"
#include "geodata/geo_matchers.hpp"
#include "geodata/geodata_download.hpp"
#include "geodata/geodata_settings.hpp"

namespace koru_config::providers {
namespace {

using koru_common::Result;

// The byte-order first name of a provider map (the maps keep no order).
template <class Map>
std::string first_name(const Map& entries) {
  std::string first = entries.begin()->first;
  for (const auto& [name, entry] : entries) first = std::min(first, name);
  return first;
}

std::string proxy_providers_missing(std::string_view name) {
  return fmt::format("proxy-providers: proxy providers are not part of this build (provider '{}')", name);
}

std::string rule_providers_missing(const RawRuleProviders& entries) {
  return fmt::format("rule-providers: rule providers are not part of this build (provider '{}')",
                     first_name(entries));
}

// Serves the geodata settings, files and matchers, and stands in for the
// proxy and rule providers until their layer is installed: a document that
// declares no providers goes through it untouched; one that does is refused
// by the first step that would need the layer.
class MissingServices final : public ProviderServices {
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
    co_return not_in_build(proxy_providers_missing(first_name(*start.entries)));
  }

  Result<void, ConfigError> blocking_initial_load(const ProxyProviderPtr&, const std::string& name,
                                                  bool) override {
    return not_in_build(proxy_providers_missing(name));
  }

  Result<void, ConfigError> blocking_reparse_payload(const ProxyProviderPtr& provider, std::string) override {
    return not_in_build(proxy_providers_missing(provider->name()));
  }

  Result<void, ConfigError> find_entry(const RawRuleProviders& entries,
                                       const std::optional<std::filesystem::path>&) override {
    if (entries.empty()) return {};
    return not_in_build(rule_providers_missing(entries));
  }

  RulePayloadSet load_all(const RulePayloadLoad&) override { return {}; }

  Result<RuleProviderMap, ConfigError> fetch_all(const RuleProviderFetch& fetch) override {
    if (fetch.entries == nullptr || fetch.entries->empty()) return RuleProviderMap{};
    return not_in_build(rule_providers_missing(*fetch.entries));
  }
};

koru_common::Installed<ProviderServices, MissingServices> g_installed;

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
