#pragma once
// The traffic configuration: how traffic reaches the engine (the system proxy
// or TUN) and the routing strategy, kept across restarts in
// "traffic_config.json" in the data folder.
//
//   auto config = tarvo_runtime::TrafficConfig::load();  // no file: the defaults
//   if (!config) ...  // config.error().to_string(): "invalid traffic config: ..."
//   config->proxy_strategy = ProxyStrategy::Global;
//   config->save();

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <koru_common/result.hpp>

#include "tarvo_runtime/traffic_error.hpp"

namespace tarvo_runtime {

enum class TrafficMode : std::uint8_t { SystemProxy, Tun };
enum class ProxyStrategy : std::uint8_t { Rule, Global, Direct };

// "system_proxy", "tun"; "rule", "global", "direct".
std::string_view to_string(TrafficMode mode) noexcept;
std::string_view to_string(ProxyStrategy strategy) noexcept;

// The exact texts (case and white space count); anything else fails with
// "unknown traffic mode: <text>" / "unknown proxy strategy: <text>", kind
// InvalidConfig.
koru_common::Result<TrafficMode, TrafficError> parse_traffic_mode(std::string_view text);
koru_common::Result<ProxyStrategy, TrafficError> parse_proxy_strategy(std::string_view text);

inline constexpr std::string_view kTrafficConfigFile = "traffic_config.json";

struct TrafficConfig {
  static constexpr std::uint32_t kSchemaVersion = 1;

  std::uint32_t schema_version = kSchemaVersion;
  TrafficMode traffic_mode = TrafficMode::SystemProxy;
  ProxyStrategy proxy_strategy = ProxyStrategy::Rule;

  // "traffic_config.json" in the data folder.
  static std::filesystem::path default_path();
  static koru_common::Result<TrafficConfig, TrafficError> load();
  // A missing file gives the defaults and writes nothing; every failure is
  // of kind InvalidConfig and leaves the file as it is.
  static koru_common::Result<TrafficConfig, TrafficError> load_from(const std::filesystem::path& path);
  koru_common::Result<void, TrafficError> save() const;
  // Replaces the file as a whole: a reader never sees a part of it.
  koru_common::Result<void, TrafficError> save_to(const std::filesystem::path& path) const;

  friend bool operator==(const TrafficConfig&, const TrafficConfig&) = default;
};

}  // namespace tarvo_runtime
