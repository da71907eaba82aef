#pragma once
// The usage statistics: the page's view of the opt-in state, the switch, the
// ping to the statistics endpoint and the background task that sends an
// "install" ping after start and a "heartbeat" every five minutes. Called by
// PendraService::stats_state, set_stats_enabled, send_stats_ping and
// stats_loop, which forward their `stats` member and lock:
//
//   StatsRoom m{data_dir, stats};
//   nlohmann::json view = stats_state(m);
//   auto sent = co_await send_stats_ping(m, "heartbeat", facts);   // the error text on failure
//
// `facts` reads what the ping reports of the service (the engine lock and
// the profile-store lock, one after the other); it is asked only when
// statistics are on, and never with the `stats` lock held.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_profile/rfc3339.hpp>
#include <tarvo_runtime/http_client.hpp>

#include "pendra_service/background.hpp"
#include "pendra_service/stats_state.hpp"

namespace pendra_service {

inline constexpr std::string_view kStatsPingPath = "/v1/stats/ping";

// Where the pings go: TARVO_STATS_BASE as it stands when it is not blank,
// else `configured` (the settings' "stats_base_url"), trailing "/" removed.
// Empty: there is no upload address, and the statistics stay on this
// machine (no built-in host: the maker's own is not known).
std::string stats_base_url(const tarvo_runtime::http::EnvReader& env = {}, std::string configured = {});

// The first eight characters of the id and "••••"; "••••" alone for a
// shorter id. A non-ASCII id is cut at a character boundary.
std::string mask_install_id(std::string_view id);

// The page's object: "enabled", "install_id_masked", "first_seen",
// "last_ping" (null before the first), "pings", "endpoint" (empty for none)
// and "local_only" (no endpoint: nothing leaves this machine).
nlohmann::json stats_view(const StatsState& state, std::string_view endpoint);

// What a ping reports of the service.
struct PingFacts {
  bool connected = false;       // the engine runs and a current node is set
  std::uint64_t node_count = 0; // nodes of the active profile; 0 without one or on error
  std::string mode;             // the proxy strategy text of the current mode
};
using PingFactsSource = std::function<asio::awaitable<PingFacts>()>;

class SelectHost;

// The facts as the service reads them: the engine lock for the running
// check, then `has_current_node` (under the current-node lock) only when it
// runs, then the profile-store lock for the active profile's node count.
//
//   PingFactsSource facts = [this] { return ping_facts(*this, [this] { ... }, current_proxy_mode()); };
asio::awaitable<PingFacts> ping_facts(SelectHost& host, std::function<bool()> has_current_node, std::string mode);

// The statistics room (its class is the service's own: rooms/stats_room.hpp).
class StatsRoom;

// Writes "stats.json" under the lock; a failed write is ignored (the next
// save writes the values again).
void save_stats(StatsRoom& m);

nlohmann::json stats_state(StatsRoom& m);

// Stores the switch, saves and logs "STATS: opt-in changed"; the view after it.
nlohmann::json set_stats_enabled(StatsRoom& m, bool enabled);

// POSTs {"app_version", "architecture", "connected", "install_id", "kind",
// "mode", "node_count", "platform"} to the base URL + "/v1/stats/ping".
// Success at once, nothing sent, while statistics are off or there is no
// upload address. A 2xx answer
// counts the ping ("last_ping", "pings") and saves; any other status fails
// with "HTTP <code> <reason>", a transport failure with the client's text,
// and a failure changes nothing.
asio::awaitable<koru_common::Result<void, std::string>> send_stats_ping(StatsRoom& m, std::string kind,
                                                                        const PingFactsSource& facts);

struct StatsLoopTimes {
  std::chrono::milliseconds first_delay{3000};
  std::chrono::milliseconds interval{300000};
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
};

// "install" after the first delay, then "heartbeat" at a fixed rate with the
// first tick at once (missed ticks back to back). Failures are logged at
// DEBUG. Never returns; stop it by destroying its io_context or cancelling.
// Logs under the service's target, "pendra_lib::service".
asio::awaitable<void> stats_loop(StatsRoom& m, PingFactsSource facts, StatsLoopTimes times = {});

}  // namespace pendra_service
