#pragma once
// A providers and geodata layer for tests of the configuration load: it
// records the operations the load calls, in order; rule providers are built
// from their inline payload or from the bytes given in `payload_bytes`, and
// the geodata matchers hold a few small sets.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_services.hpp"
#include <koru_rules/rule_set.hpp>

namespace koru_config::test_support {

// A rule provider over a fixed set (none: a provider with no set yet).
class FixedRuleProvider final : public koru_rules::RuleProvider {
 public:
  FixedRuleProvider(std::string name, koru_rules::RuleSetBehavior behavior,
                    koru_rules::RuleSetPtr set = nullptr)
      : name_(std::move(name)), behavior_(behavior), set_(std::move(set)) {}
  // The set built from payload lines.
  FixedRuleProvider(std::string name, koru_rules::RuleSetBehavior behavior,
                    const std::vector<std::string>& lines, const koru_rules::RuleContext& context);
  std::string_view name() const noexcept override { return name_; }
  koru_rules::RuleSetBehavior behavior() const noexcept override { return behavior_; }
  std::shared_ptr<const koru_rules::RuleSetMatcher> matcher() const override { return set_; }

 private:
  std::string name_;
  koru_rules::RuleSetBehavior behavior_;
  koru_rules::RuleSetPtr set_;
};

class FakeProviderServices final : public providers::ProviderServices {
 public:
  // Bytes that load_all reports for a provider, by name.
  std::map<std::string, std::string> payload_bytes;
  // Called with the operation's name before it runs; may throw.
  std::function<void(const std::string&)> hook;
  // Operations (resolve_settings, load_matchers, create_all, fetch_all) that
  // fail with the given error instead of running.
  std::map<std::string, ConfigError> failures;

  std::vector<std::string> calls() const;
  // The user agent load_all was given, and whether an egress adapter was.
  std::string last_user_agent;
  std::string last_egress;

  koru_common::Result<providers::GeodataSettings, ConfigError> resolve_settings(
      const RawConfig& config) override;
  std::vector<std::string> default_files(const providers::GeodataSettings& settings,
                                         const GeodataNeeds& needs) override;
  asio::awaitable<void> auto_update_task(providers::GeodataUpdate update) override;
  koru_common::Result<koru_rules::RuleContext, ConfigError> load_matchers(
      const RawConfig& config, const providers::GeodataSettings& settings,
      const providers::RulePayloadSet& payloads) override;
  void parse_modes(const RawConfig& config, const RawGeodata* block) override;
  asio::awaitable<koru_common::Result<ProxyProviderMap, ConfigError>> create_all(
      providers::ProxyProviderStart start) override;
  koru_common::Result<void, ConfigError> blocking_initial_load(const ProxyProviderPtr& provider,
                                                               const std::string& name, bool strict) override;
  koru_common::Result<void, ConfigError> blocking_reparse_payload(const ProxyProviderPtr& provider,
                                                                  std::string payload) override;
  koru_common::Result<void, ConfigError> find_entry(
      const RawRuleProviders& entries, const std::optional<std::filesystem::path>& home_dir) override;
  providers::RulePayloadSet load_all(const providers::RulePayloadLoad& load) override;
  koru_common::Result<providers::RuleProviderMap, ConfigError> fetch_all(
      const providers::RuleProviderFetch& fetch) override;

 private:
  void record(const std::string& operation);
  std::optional<ConfigError> failure_of(const std::string& operation) const;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Installs a FakeProviderServices for the lifetime of the object.
class ScopedProviderServices {
 public:
  ScopedProviderServices();
  ~ScopedProviderServices();
  ScopedProviderServices(const ScopedProviderServices&) = delete;
  ScopedProviderServices& operator=(const ScopedProviderServices&) = delete;
  FakeProviderServices& operator*() const { return *services_; }
  FakeProviderServices* operator->() const { return services_.get(); }

 private:
  std::shared_ptr<FakeProviderServices> services_ = std::make_shared<FakeProviderServices>();
};

}  // namespace koru_config::test_support
