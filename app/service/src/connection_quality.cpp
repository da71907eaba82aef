#include "pendra_service/connection_quality.hpp"

#include <algorithm>
#include <cmath>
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

}  // namespace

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
