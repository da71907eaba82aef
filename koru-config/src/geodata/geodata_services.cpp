/*
 * Splits the provider interface in two: settings, missing files, ignored-key warnings and matchers
 * are answered here, and the remaining calls are forwarded unchanged to the wrapped layer. The
 * geodata calls delegate to free functions and turn their text errors into ConfigError. The object
 * holds no state but the wrapped layer, so the settings from one call are handed back in by the
 * caller for the next.
 */
#include "geodata/geodata_services.hpp"

#include <fmt/format.h>

#include "config_fail.hpp"
#include "geodata/geo_matchers.hpp"
#include "geodata/geodata_settings.hpp"

namespace koru_config::geodata_services {
namespace {

using koru_common::Result;
using namespace providers;

class GeodataServices final : public ProviderServices {
 public:
  explicit GeodataServices(std::shared_ptr<ProviderServices> rest) : rest_(std::move(rest)) {}

  // Bad settings count as a fault of the document, while failed matchers below are reported as an
  // I/O failure.
  Result<GeodataSettings, ConfigError> resolve_settings(const RawConfig& config) override {
    auto settings = geodata_settings::resolve_settings(config);
    if (!settings) return invalid_document(std::move(settings.error()));
    return std::move(*settings);
  }

  // Keeps just the target paths, in the order country, ASN, geosite; the list is empty when no
  // needed file is missing.
  std::vector<std::string> default_files(const GeodataSettings& settings, const GeodataNeeds& needs) override {
    std::vector<std::string> out;
    for (auto& file : geodata_settings::missing_files(settings, needs)) out.push_back(file.target.string());
    return out;
  }

  // A coroutine that reads rest_ through this object, so the layer has to be alive when the
  // awaitable starts running. The update is taken by value and so lives in the coroutine frame.
  asio::awaitable<void> auto_update_task(GeodataUpdate update) override {
    co_await rest_->auto_update_task(std::move(update));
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
    co_return co_await rest_->create_all(std::move(start));
  }
  Result<void, ConfigError> blocking_initial_load(const ProxyProviderPtr& provider, const std::string& name,
                                                  bool strict) override {
    return rest_->blocking_initial_load(provider, name, strict);
  }
  Result<void, ConfigError> blocking_reparse_payload(const ProxyProviderPtr& provider,
                                                     std::string payload) override {
    return rest_->blocking_reparse_payload(provider, std::move(payload));
  }
  Result<void, ConfigError> find_entry(const RawRuleProviders& entries,
                                       const std::optional<std::filesystem::path>& home_dir) override {
    return rest_->find_entry(entries, home_dir);
  }
  RulePayloadSet load_all(const RulePayloadLoad& load) override { return rest_->load_all(load); }
  Result<RuleProviderMap, ConfigError> fetch_all(const RuleProviderFetch& fetch) override {
    return rest_->fetch_all(fetch);
  }

 private:
  // Dereferenced without a test in each forwarded call, so it must not be null. Shared ownership
  // keeps the wrapped layer alive as long as this one.
  std::shared_ptr<ProviderServices> rest_;
};

}  // namespace

std::shared_ptr<ProviderServices> make(std::shared_ptr<ProviderServices> rest) {
  return std::make_shared<GeodataServices>(std::move(rest));
}

// The current layer is read before it is replaced, so the new one wraps it. A second call would
// wrap the first geodata layer again: provider calls would then pass through both, geodata calls
// would stop at the outer one.
void install() { set_provider_services(make(provider_services())); }

}  // namespace koru_config::geodata_services
