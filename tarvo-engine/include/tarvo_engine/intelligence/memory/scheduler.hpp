#pragma once
// The scheduler store: the policy that bounds how often the intelligence may
// check, trigger and notify, and the statistics of what it did, as loaded
// from the scheduler state file or their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tarvo_engine/intelligence/memory/state_file.hpp"

namespace tarvo_engine::intelligence {

struct SchedulerPolicy {
  std::uint64_t interval_secs = 60;
  std::uint64_t min_check_interval_secs = 15;
  std::uint64_t cooldown_secs = 300;
  std::uint64_t recommendation_cooldown_secs = 600;
  std::uint32_t max_notifications_per_hour = 3;
  bool adaptive_enabled = true;
  friend bool operator==(const SchedulerPolicy&, const SchedulerPolicy&) = default;
};

struct SchedulerStats {
  std::uint64_t tick_count = 0;
  std::uint64_t trigger_count = 0;
  std::uint64_t notification_count = 0;
  std::optional<Time> last_tick;
  std::optional<Time> last_trigger;
  std::optional<Time> last_notification;
  friend bool operator==(const SchedulerStats&, const SchedulerStats&) = default;
};

struct SchedulerStateFile {
  std::uint32_t schema_version = 1;
  SchedulerStats stats;
  SchedulerPolicy policy;
  friend bool operator==(const SchedulerStateFile&, const SchedulerStateFile&) = default;
};

struct SchedulerStore {
  SchedulerPolicy policy;
  SchedulerStats stats;
  std::optional<std::filesystem::path> path;
  std::shared_ptr<const TimeSource> time;

  // The defaults, or the file's policy and statistics when it reads whole
  // (its version is dropped). Never fails; the file is left alone.
  static SchedulerStore load(std::optional<std::filesystem::path> path, std::shared_ptr<const TimeSource> time);
  // Writes policy and statistics by the common save (version 1).
  void save() const;
};

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

template <>
struct Record<tarvo_engine::intelligence::SchedulerPolicy> {
  using T = tarvo_engine::intelligence::SchedulerPolicy;
  static constexpr std::string_view expecting = "the scheduler policy";
  static constexpr auto fields =
      std::make_tuple(required("interval_secs", &T::interval_secs),
                      required("min_check_interval_secs", &T::min_check_interval_secs),
                      required("cooldown_secs", &T::cooldown_secs),
                      required("recommendation_cooldown_secs", &T::recommendation_cooldown_secs),
                      required("max_notifications_per_hour", &T::max_notifications_per_hour),
                      required("adaptive_enabled", &T::adaptive_enabled));
};

template <>
struct Record<tarvo_engine::intelligence::SchedulerStats> {
  using T = tarvo_engine::intelligence::SchedulerStats;
  static constexpr std::string_view expecting = "the scheduler statistics";
  static constexpr auto fields = std::make_tuple(
      required("tick_count", &T::tick_count), required("trigger_count", &T::trigger_count),
      required("notification_count", &T::notification_count), optional("last_tick", &T::last_tick),
      optional("last_trigger", &T::last_trigger), optional("last_notification", &T::last_notification));
};

template <>
struct Record<tarvo_engine::intelligence::SchedulerStateFile> {
  using T = tarvo_engine::intelligence::SchedulerStateFile;
  static constexpr std::string_view expecting = "the scheduler state";
  static constexpr auto fields =
      std::make_tuple(required("schema_version", &T::schema_version), required("stats", &T::stats),
                      required("policy", &T::policy));
};

}  // namespace tarvo_profile::json_record
