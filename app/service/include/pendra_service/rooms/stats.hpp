#pragma once
// The statistics room's state: "stats.json" under its ranked short lock and
// what a ping needs. Its operations are in usage_stats.hpp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <koru_common/time/clock.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/usage_stats.hpp"

namespace pendra_service {

// The statistics room: the state behind "stats.json" under its own ranked
// short lock (never held across the request), and what a ping needs.
class StatsRoom {
 public:
  explicit StatsRoom(std::filesystem::path data_dir_, StatsState state_ = {})
      : state(std::move(state_)), data_dir(std::move(data_dir_)) {}
  StatsRoom(const StatsRoom&) = delete;
  StatsRoom& operator=(const StatsRoom&) = delete;

  mutable ShortLock lock{LockRank::Stats};
  StatsState state;
  std::filesystem::path data_dir;  // where "stats.json" lives
  std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source();
  tarvo_runtime::http::EnvReader env;               // empty: the process environment
  std::function<std::string()> configured_base;     // the settings' upload address; empty: none
  std::chrono::milliseconds timeout{8000};          // the whole ping request
};

}  // namespace pendra_service
