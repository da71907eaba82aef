#pragma once
// The stability thresholds and recovery settings of "stability.json" in the
// data folder. The program only reads the file; every key may be absent and
// takes its default, and the record may also be an array of the nine values
// in declared order (a short one takes the defaults of the rest).
//
//   auto config = StabilityConfig::load(data_dir / "stability.json");
//   // no file: the defaults; a bad one: the reader's or the rule's message

#include <cstdint>
#include <filesystem>
#include <string>

#include "koru_common/result.hpp"

namespace tarvo_stability {

enum class TunProtection : std::uint8_t { KeepTunnel, TemporaryBlock, DirectFallback };  // "keep_tunnel", ...

struct StabilityError {
  enum class Kind : std::uint8_t {
    Unreadable,         // the system's message ("stream did not contain valid UTF-8" for other bytes)
    InvalidConfig,      // the JSON reader's message
    RuleBroken,         // "max_retry must be > 0", ...
    UnsupportedSchema,  // "unsupported schema version N"
  };
  Kind kind = Kind::InvalidConfig;
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

struct StabilityConfig {
  std::uint32_t schema_version = 1;
  bool auto_reconnect_enabled = true;
  std::uint32_t max_retry = 3;
  std::uint64_t cooldown_secs = 30;
  TunProtection tun_protection = TunProtection::KeepTunnel;
  std::uint64_t warning_latency_ms = 500;
  std::uint64_t critical_latency_ms = 1000;
  double warning_success_rate = 0.8;
  double critical_success_rate = 0.5;

  // The defaults when the file's metadata cannot be read (no file); else the
  // file's record, checked with validate.
  static koru_common::Result<StabilityConfig, StabilityError> load(const std::filesystem::path& path);
  // The rules in order, the first broken one reported: schema version 1,
  // max_retry > 0, cooldown_secs > 0, critical latency above the warning
  // one, both rates within [0, 1], critical rate below the warning one.
  static koru_common::Result<void, StabilityError> validate(const StabilityConfig& config);

  friend bool operator==(const StabilityConfig&, const StabilityConfig&) = default;
};

// What an assessment compares against: the configured latencies and rates,
// and three fixed counts.
struct StabilityThresholds {
  std::uint64_t warning_latency_ms = 500;
  std::uint64_t critical_latency_ms = 1000;
  double warning_success_rate = 0.8;
  double critical_success_rate = 0.5;
  std::uint32_t warning_consecutive_failures = 2;
  std::uint32_t critical_consecutive_failures = 4;
  std::uint32_t critical_failure_count = 5;

  static StabilityThresholds from(const StabilityConfig& config);
};

}  // namespace tarvo_stability
