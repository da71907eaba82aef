#pragma once
// The providers a load made: proxy providers and rule providers by name, the
// ones that failed, and where the geodata files come from.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koru_rules {
class RuleProvider;
}
namespace koru_common {
class OutboundAdapter;
}

namespace koru_config {

class ProxyProvider;
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;
// Providers by exact name, iterated in byte order of the names.
using ProxyProviderMap = std::map<std::string, ProxyProviderPtr, std::less<>>;

// The health check of a proxy provider's members, resolved from its
// "health-check" block when the provider is built. Nothing in the load
// probes: whoever runs the core starts the periodic checks from this record
// (a provider with enable true, a url and lazy false probes its members
// every interval).
struct ProviderHealthCheck {
  std::string url;                             // trimmed; empty: nothing to probe
  std::optional<std::string> expected_status;  // as written (checked); none: any status
  std::uint64_t interval = 300;                // seconds; absent or 0 gives 300
  std::uint64_t timeout_ms = 5000;             // absent or 0 gives 5000; at most kMaxTimeoutMs
  bool enable = false;                         // each true only when written as true
  bool lazy = false;

  static constexpr std::uint64_t kMaxTimeoutMs = 315360000000;  // ten 365-day years
  friend bool operator==(const ProviderHealthCheck&, const ProviderHealthCheck&) = default;
};

// The resolved health check of a built provider of RuntimeConfig::proxy_providers;
// none when its entry has no "health-check" block.
const std::optional<ProviderHealthCheck>& provider_health_check(const ProxyProvider& provider);

// The checkers of the providers whose health check is enabled with a url:
// one each, an outbound (never routed to) over the provider's current members
// that probes them every interval ("lazy" is not honoured) and records each
// result in the member's health, as a group's round does. Whoever runs the
// core keeps them and starts their checks (koru_proxy::start_group_checks).
std::vector<std::shared_ptr<koru_common::OutboundAdapter>> provider_health_checkers(
    const ProxyProviderMap& providers);

}  // namespace koru_config

namespace koru_config::providers {

// Providers that could not be created or fetched, as (name, error text).
struct ProviderFailureReport {
  std::vector<std::pair<std::string, std::string>> rule_providers;
  std::vector<std::pair<std::string, std::string>> proxy_providers;
};

// Where each geodata file comes from and where it is kept, and the
// auto-update switch.
struct GeodataSettings {
  std::optional<std::string> geoip_url;
  std::optional<std::string> asn_url;
  std::optional<std::string> geosite_url;
  std::optional<std::filesystem::path> geoip_path;  // the country database
  std::optional<std::filesystem::path> asn_path;
  std::optional<std::filesystem::path> geosite_path;
  bool auto_update = false;
  std::chrono::seconds update_interval{0};
  // The download proxy of the geodata downloads, as written.
  std::optional<std::string> download_proxy;
  std::uint32_t interval_hours = 24;  // 1 to 87600
  // The data folder the load was given: the default locations are inside it
  // (none: the process-wide data folder).
  std::optional<std::filesystem::path> data_folder;
};

// Rule providers by exact name.
using RuleProviderMap = std::map<std::string, std::shared_ptr<koru_rules::RuleProvider>, std::less<>>;

}  // namespace koru_config::providers
