#include "pendra_service/assistant.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace pendra_service {
namespace {

using json = nlohmann::json;

// The ratio as a percentage with one decimal: 0.987 gives "98.7".
std::string percent(double ratio) { return fmt::format("{:.1f}", ratio * 100.0); }

json card(std::string_view k, std::string v, std::string_view u, bool hot) {
  return json{{"k", k}, {"v", std::move(v)}, {"u", u}, {"hot", hot}};
}

class GeneralAssistant final : public Assistant {
 public:
  json answer(std::string_view, const AssistantFacts& facts) const override { return general_answer(facts); }
};

}  // namespace

json general_answer(const AssistantFacts& facts) {
  const auto& h = facts.health;
  const std::string node = facts.current_node.value_or("未选择节点");
  const std::string latency = h.avg_latency_ms ? fmt::format("{}ms", *h.avg_latency_ms) : "无样本";
  const std::string rate = percent(h.success_rate) + "%";
  const std::string_view level = tarvo_stability::to_string(h.level);
  const bool measured = h.avg_latency_ms.has_value();

  const std::size_t n = facts.probe_latencies.size();
  std::string average = "—";
  if (n > 0) {
    const std::size_t take = std::min<std::size_t>(n, 10);
    const std::uint64_t sum = std::accumulate(facts.probe_latencies.end() - static_cast<std::ptrdiff_t>(take),
                                              facts.probe_latencies.end(), std::uint64_t{0});
    average = std::to_string(sum / take);
  }
  std::string evidence;
  if (n == 0)
    evidence = "暂无探活样本 · 数据不足时只讲现状，不做判断";
  else if (n < 5)
    evidence = fmt::format("{} 次探活样本（偏少，仅供参考）· 失败 {} 次 · 来源：稳定性引擎实时统计", n, h.failure_count);
  else
    evidence = fmt::format("{} 次探活样本 · 失败 {} 次 · 稳定分 {} · 来源：稳定性引擎实时统计", n, h.failure_count,
                           h.score);

  return json{
      {"answer", fmt::format("当前 {}，延迟 {}，成功率 {}。你可以问得更具体一点：为什么变慢、该不该换节点，或者直接告诉我"
                             "哪个网站打不开。",
                             node, latency, rate)},
      {"details", fmt::format("健康={}, 稳定分={}, 样本={}", level, h.score, measured ? "有" : "无")},
      {"evidence", std::move(evidence)},
      {"confidence", measured ? "measured" : "insufficient_data"},
      {"insufficient_data", !measured},
      {"metrics", json::array({card("当前延迟", measured ? std::to_string(*h.avg_latency_ms) : "—", "ms", measured),
                               card("最近均值", average, "ms", false),
                               card("成功率", n > 4 ? percent(h.success_rate) : "—", "%", false)})},
      {"proposed", nullptr},
      {"source", "rule"},
  };
}

std::shared_ptr<const Assistant> general_assistant() { return std::make_shared<const GeneralAssistant>(); }

}  // namespace pendra_service
