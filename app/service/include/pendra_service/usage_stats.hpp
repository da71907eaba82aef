#pragma once
// The usage statistics' parts that need no room: the upload address, the
// page's view of a state, what a ping reports of the service and the times
// of the background task. The room that owns "stats.json", the switch and
// the ping is rooms/stats.hpp.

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

class GuardedProfileStore;

// The facts as the service reads them: `engine_running` (the connection's
// look), then `has_current_node` only when it runs, then the profile store
// under its lock for the active profile's node count.
//
//   stats.facts = [this] {
//     return ping_facts([this] { return connection_->running(); },
//                       [this] { return connection_->current_node().has_value(); }, connection_->mode(), *profiles);
//   };
asio::awaitable<PingFacts> ping_facts(std::function<asio::awaitable<bool>()> engine_running,
                                      std::function<bool()> has_current_node, std::string mode,
                                      GuardedProfileStore& profiles);

struct StatsLoopTimes {
  std::chrono::milliseconds first_delay{3000};
  std::chrono::milliseconds interval{300000};
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
};

}  // namespace pendra_service
