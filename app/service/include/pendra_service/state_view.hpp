#pragma once
// What the page reads of the running service: the state snapshot, the
// traffic counters and the TUN status, each with its JSON form.
//
//   StateSnapshot s = co_await service->state();
//   page(to_json(s));   // {"connected": false, "node_id": null, ...}

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pendra_service/conn_history.hpp"

namespace pendra_service {

inline constexpr std::string_view kTunAdapterName = "koru-tun";

struct TrafficSnapshot {
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t active_connections = 0;
  friend bool operator==(const TrafficSnapshot&, const TrafficSnapshot&) = default;
};

struct TunStatus {
  std::string state = "stopped";  // "running", "failed", "stopped" or "unavailable"
  bool available = false;
  std::optional<std::string> adapter_name;  // "koru-tun" while running
  friend bool operator==(const TunStatus&, const TunStatus&) = default;
};

// The latest check that traffic really leaves through the connected node:
// the connect's own (a GET of the settings' test URL through the listener)
// or, later, the egress watch's. A connect goes on when its check fails; the
// failure stays here, for the state and the page, until a check passes, the
// node changes or the connection ends.
struct EgressCheck {
  std::string node_id;
  bool passed = false;
  std::string target;  // the URL or host:port the check asked for
  std::optional<std::uint32_t> latency_ms;
  // False in direct mode: the check went straight out, past the node.
  bool through_node = true;
  std::string source = "connect";  // "connect" or "watch"
  friend bool operator==(const EgressCheck&, const EgressCheck&) = default;
};
// {"passed", "target", "latency_ms", "through_node", "source"}.
nlohmann::json to_json(const EgressCheck& check);

struct StateSnapshot {
  bool connected = false;
  std::optional<std::string> node_id;
  std::optional<std::string> node_name;
  std::optional<std::string> backend;  // "xray" or "koru" while the engine runs
  std::string mode = "rule";
  bool engine_running = false;
  std::string engine_status = "stopped";
  bool system_proxy_enabled = false;
  std::optional<std::string> listen_addr;
  std::optional<std::string> last_error;
  TrafficSnapshot traffic;
  bool tun_enabled = false;
  bool tun_available = false;
  std::optional<std::string> tun_adapter_name;
  // The node the running routing group hands new connections to (a tested
  // group may use another member than the selected node); null without a
  // running embedded core.
  std::optional<std::string> group_member;
  // The latest egress check of the connected node (none before one ran).
  std::optional<EgressCheck> egress_check;
};

// {"upload_bytes", "download_bytes", "active_connections"}.
nlohmann::json to_json(const TrafficSnapshot& t);
// {"state", "available", "driver_version": null, "adapter_name"}.
nlohmann::json to_json(const TunStatus& t);
// The fourteen members, "group_member" and "egress_check", absent values
// as null.
nlohmann::json to_json(const StateSnapshot& s);

}  // namespace pendra_service
