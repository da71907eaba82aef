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

class SelectHost;

// The facts as the service reads them: the engine lock for the running
// check, then `has_current_node` (under the current-node lock) only when it
// runs, then the profile-store lock for the active profile's node count.
//
//   PingFactsSource facts = [this] { return ping_facts(*this, [this] { ... }, current_proxy_mode()); };
asio::awaitable<PingFacts> ping_facts(SelectHost& host, std::function<bool()> has_current_node, std::string mode);

struct StatsLoopTimes {
  std::chrono::milliseconds first_delay{3000};
  std::chrono::milliseconds interval{300000};
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
};

}  // namespace pendra_service
