#pragma once
// The analysis of how well the current connection works, built afresh on
// each call from the stability monitor's assessment and the per-host
// connection history. Called by PendraService::connection_quality (the
// `pendra_intelligence` command), which forwards its members:
//
//   nlohmann::json answer = connection_quality(*stability, node_lock, current_node,
//                                              history_lock, history);
//
// Keys in byte order: "health_level", "reason", "latency_ms" (null when none
// was measured), "success_rate" (null when not finite), "failure_count",
// "consecutive_failures", "stability_score", "connected_node" (null when
// none), "total_hosts", "total_down", "total_up", "top_sites" (at most 8 by
// bytes down, ties in history order), "direct_leaks" (at most 10 hosts that
// went out directly and are not local, in history order),
// "recommendations" and "note".

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tarvo_stability/stability_monitor.hpp>

#include "pendra_service/conn_history.hpp"

namespace pendra_service {

nlohmann::json connection_quality(const tarvo_stability::StabilityAssessment& health,
                                  const std::optional<std::string>& connected_node,
                                  std::span<const ConnStat> history);

// In the service's lock order: the monitor's own lock (inside assess), the
// current-node lock for the copy, then the history lock until the object is
// built. None of them is held with another.
nlohmann::json connection_quality(const tarvo_stability::StabilityMonitor& monitor, std::mutex& node_lock,
                                  const std::optional<std::string>& current_node, std::mutex& history_lock,
                                  const std::vector<ConnStat>& history);

}  // namespace pendra_service
