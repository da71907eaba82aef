#include "pendra_service/connection_quality.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <cstdint>
#include <limits>
#include <numeric>

#include "pendra_service/leak_hint.hpp"

namespace pendra_service {

namespace {

constexpr std::size_t kTopSites = 8;
constexpr std::size_t kLeaks = 10;
constexpr std::string_view kNote = "基于真实连接历史；未观测到的指标为 null";

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

nlohmann::json recommendation(std::string text, std::string_view action) {
  return {{"text", std::move(text)}, {"action", action}};
}

// A 32-bit figure as the number it reads as (0.65, not 0.6499999761581421);
// null when it is not finite.
nlohmann::json f32(float v) {
  if (!std::isfinite(v)) return nullptr;
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json engine_findings(std::span<const tarvo_engine::intelligence::NodeRecord> records,
                               std::span<const tarvo_engine::intelligence::Recommendation> recommendations,
                               std::span<const tarvo_engine::intelligence::NodeMemory> memories,
                               std::span<const tarvo_engine::intelligence::IntelEvent> events) {
  auto recs = nlohmann::json::array();
  for (const auto& r : recommendations) {
    recs.push_back({{"title", r.title},
                    {"detail", r.detail},
                    {"evidence", r.evidence},
                    {"source", r.source},
                    {"confidence", r.confidence ? f32(*r.confidence) : nlohmann::json(nullptr)},
                    {"id", r.id.to_string()},
                    {"created_at", tarvo_profile::rfc3339::format(r.created_at)},
                    {"priority", r.priority},
                    {"mode", r.mode}});
  }
  std::map<std::string, nlohmann::json, std::less<>> nodes;
  const auto node = [&](const std::string& id) -> nlohmann::json& {
    auto [it, fresh] = nodes.try_emplace(id);
    if (fresh)
      it->second = {{"node_id", id},           {"result_count", 0},    {"success_rate", nullptr},
                    {"consecutive_failures", 0}, {"latency_ms", nullptr}, {"last_success_at", nullptr},
                    {"last_failure_at", nullptr}, {"degradation_count", 0}, {"recovery_count", 0},
                    {"latency_events", 0},        {"baseline_ms", nullptr}};
    return it->second;
  };
  for (const auto& r : records) {
    auto& n = node(r.node_id);
    n["result_count"] = r.result_count;
    n["success_rate"] = r.success_rate ? f32(*r.success_rate) : nlohmann::json(nullptr);
    n["consecutive_failures"] = r.consecutive_failures;
    n["latency_ms"] = or_null(r.latency_ms);
    n["last_success_at"] = or_null(r.last_success_at);
    n["last_failure_at"] = or_null(r.last_failure_at);
  }
  for (const auto& m : memories) {
    auto& n = node(m.node_id);
    n["degradation_count"] = m.degradation_count;
    n["recovery_count"] = m.recovery_count;
  }
  for (const auto& e : events) {  // newest first
    const auto* l = std::get_if<tarvo_engine::intelligence::NodeLatency>(&e.payload);
    if (!l) continue;
    auto& n = node(l->node_id);
    if (n["latency_events"] == 0) n["baseline_ms"] = l->baseline_ms;
    n["latency_events"] = n["latency_events"].get<std::uint64_t>() + 1;
  }
  auto memory = nlohmann::json::array();
  for (auto& [id, n] : nodes) memory.push_back(std::move(n));
  return {{"engine_recommendations", std::move(recs)}, {"node_memory", std::move(memory)}};
}

nlohmann::json engine_findings(const std::vector<tarvo_engine::intelligence::NodeRecord>& records,
                               tarvo_engine::intelligence::IntelligenceService& intelligence) {
  const auto recommendations = intelligence.recommendations();
  std::vector<tarvo_engine::intelligence::NodeMemory> memories;
  if (auto held = intelligence.memory.lock())
    for (const auto& [id, m] : (**held).node_memories) memories.push_back(m);
  const auto events = intelligence.recent_events();
  return engine_findings(records, recommendations, memories, events);
}

nlohmann::json connection_quality(const tarvo_stability::StabilityAssessment& health,
                                  const std::optional<std::string>& connected_node,
                                  std::span<const ConnStat> history) {
  std::uint64_t total_down = 0;
  std::uint64_t total_up = 0;
  for (const auto& stat : history) {
    total_down = add_saturating(total_down, stat.downs);
    total_up = add_saturating(total_up, stat.ups);
  }

  std::vector<const ConnStat*> by_down;
  by_down.reserve(history.size());
  for (const auto& stat : history) by_down.push_back(&stat);
  std::ranges::stable_sort(by_down, [](const ConnStat* a, const ConnStat* b) { return a->downs > b->downs; });
  auto top_sites = nlohmann::json::array();
  for (std::size_t i = 0; i < by_down.size() && i < kTopSites; ++i) {
    const auto& s = *by_down[i];
    top_sites.push_back({{"host", s.host}, {"down", s.downs}, {"up", s.ups}, {"rule", s.rule}, {"count", s.count}});
  }

  auto leaks = nlohmann::json::array();
  for (const auto& stat : history) {
    if (leaks.size() == kLeaks) break;
    if (is_direct_leak(stat.rule, stat.host)) leaks.push_back({{"host", stat.host}, {"down", stat.downs}});
  }

  auto recommendations = nlohmann::json::array();
  if (health.consecutive_failures > 1)
    recommendations.push_back(recommendation(
        "当前节点连续失败 " + std::to_string(health.consecutive_failures) + " 次，建议切换到备用节点",
        "auto_switch"));
  if (!leaks.empty())
    recommendations.push_back(recommendation(
        std::to_string(leaks.size()) + " 个境外域名走了直连，建议在分流规则中改为走代理", "add_rule"));
  if (history.empty())
    recommendations.push_back(recommendation("尚未观测到流量，连接节点并浏览网页后自动生成分析", "connect"));

  nlohmann::json out = nlohmann::json::object();
  out["health_level"] = tarvo_stability::to_string(health.level);
  out["reason"] = health.reason;
  out["latency_ms"] = health.avg_latency_ms ? nlohmann::json(*health.avg_latency_ms) : nlohmann::json(nullptr);
  out["success_rate"] =
      std::isfinite(health.success_rate) ? nlohmann::json(health.success_rate) : nlohmann::json(nullptr);
  out["failure_count"] = health.failure_count;
  out["consecutive_failures"] = health.consecutive_failures;
  out["stability_score"] = health.score;
  out["connected_node"] = connected_node ? nlohmann::json(*connected_node) : nlohmann::json(nullptr);
  out["total_hosts"] = history.size();
  out["total_down"] = total_down;
  out["total_up"] = total_up;
  out["top_sites"] = std::move(top_sites);
  out["direct_leaks"] = std::move(leaks);
  out["recommendations"] = std::move(recommendations);
  out["note"] = kNote;
  return out;
}

nlohmann::json connection_quality(const tarvo_stability::StabilityMonitor& monitor, std::mutex& node_lock,
                                  const std::optional<std::string>& current_node, std::mutex& history_lock,
                                  const std::vector<ConnStat>& history) {
  const auto health = monitor.assess();
  std::optional<std::string> node;
  {
    std::lock_guard lock(node_lock);
    node = current_node;
  }
  std::lock_guard lock(history_lock);
  return connection_quality(health, node, history);
}

}  // namespace pendra_service
