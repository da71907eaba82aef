#pragma once
// The statistics room: the opt-in state behind "stats.json" under its own
// ranked short lock (never held across the request), the switch, the ping to
// the statistics endpoint and the background task that sends an "install"
// ping after start and a "heartbeat" every five minutes.
//
//   auto view = svc->rooms().stats.view();   // {"enabled", "endpoint", "install_id_masked", ...}
//   auto sent = co_await svc->rooms().stats.send_ping("heartbeat");   // the error text on failure
//
// `facts` reads what the ping reports of the service (the engine lock and
// the profile-store lock, one after the other); it is asked only when
// statistics are on, and never with the lock held.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/usage_stats.hpp"

namespace pendra_service {

class StatsRoom {
 public:
  explicit StatsRoom(std::filesystem::path data_dir_, StatsState state_ = {})
      : state(std::move(state_)), data_dir(std::move(data_dir_)) {}
  StatsRoom(const StatsRoom&) = delete;
  StatsRoom& operator=(const StatsRoom&) = delete;

  // Writes "stats.json" under the lock; a failed write is ignored (the next
  // save writes the values again).
  void save();
  // The page's object (stats_view) of the state and the upload address.
  nlohmann::json view() const;
  // Stores the switch, saves and logs "STATS: opt-in changed"; the view after it.
  nlohmann::json set_enabled(bool enabled);
  // POSTs {"app_version", "architecture", "connected", "install_id", "kind",
  // "mode", "node_count", "platform"} to the base URL + "/v1/stats/ping".
  // Success at once, nothing sent, while statistics are off or there is no
  // upload address. A 2xx answer counts the ping ("last_ping", "pings") and
  // saves; any other status fails with "HTTP <code> <reason>", a transport
  // failure with the client's text, and a failure changes nothing.
  asio::awaitable<koru_common::Result<void, std::string>> send_ping(std::string kind);
  // "install" after the first delay, then "heartbeat" at a fixed rate with
  // the first tick at once (missed ticks back to back). Failures are logged
  // at DEBUG under "pendra_lib::service". Never returns; stop it by
  // destroying its io_context or cancelling.
  asio::awaitable<void> run(StatsLoopTimes times = {});
  // The set-up's task: run() with the room's own times, the room alive
  // while the task holds `self` (an alias of the service that owns it).
  //   asio::co_spawn(ex, StatsRoom::run_loop(std::shared_ptr<StatsRoom>(svc, &svc->rooms().stats)), asio::detached);
  static asio::awaitable<void> run_loop(std::shared_ptr<StatsRoom> self);

  mutable ShortLock lock{LockRank::Stats};
  StatsState state;
  std::filesystem::path data_dir;  // where "stats.json" lives
  std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source();
  tarvo_runtime::http::EnvReader env;               // empty: the process environment
  std::function<std::string()> configured_base;     // the settings' upload address; empty: none
  std::chrono::milliseconds timeout{8000};          // the whole ping request
  PingFactsSource facts;                            // what a ping reports of the service
  StatsLoopTimes loop_times;                        // run_loop's first delay, interval and clock

 private:
  StatsState copy_state() const;
  // Where the pings go (stats_base_url); empty: nowhere.
  std::string base() const;
};

}  // namespace pendra_service
