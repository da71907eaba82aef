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
#include <tarvo_engine/intelligence.hpp>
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

// What the engine learnt from its connects, which `pendra_intelligence`
// answers beside the analysis: "engine_recommendations", the decisions of
// its rules as kept (oldest first), each {"confidence", "created_at",
// "detail", "evidence", "id", "mode", "priority", "source", "title"}; and
// "node_memory", one object per node that the node table or the memory
// knows, by node id: {"node_id", "result_count", "success_rate" (percent),
// "consecutive_failures", "latency_ms", "last_success_at",
// "last_failure_at" (Unix ms), "degradation_count", "recovery_count",
// "latency_events" (the node-latency events the event ring holds of it),
// "baseline_ms" (the newest one's)}, null where nothing was measured.
nlohmann::json engine_findings(std::span<const tarvo_engine::intelligence::NodeRecord> records,
                               std::span<const tarvo_engine::intelligence::Recommendation> recommendations,
                               std::span<const tarvo_engine::intelligence::NodeMemory> memories,
                               std::span<const tarvo_engine::intelligence::IntelEvent> events = {});

// The engine's findings of the service's engine, each part read under its
// own lock (none held with another).
nlohmann::json engine_findings(const std::vector<tarvo_engine::intelligence::NodeRecord>& records,
                               tarvo_engine::intelligence::IntelligenceService& intelligence);

}  // namespace pendra_service
