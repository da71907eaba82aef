// The answer without intents over the figures it is given: the samples'
// evidence and average, the success rate only from five samples on, the
// measured latency, and the texts for missing data.

#include <gtest/gtest.h>

#include "pendra_service/assistant.hpp"

namespace pendra_service {
namespace {

using nlohmann::json;

TEST(GeneralAnswer, FiguresAndEvidenceBySampleCount) {
  struct Case {
    std::vector<std::uint32_t> samples;
    std::optional<std::uint64_t> latency;
    std::string evidence;
    std::string average;  // the 最近均值 card
    std::string rate;     // the 成功率 card
  };
  std::vector<std::uint32_t> twelve{1000, 1000};
  for (std::uint32_t i = 0; i < 10; ++i) twelve.push_back(20 + i);
  const Case cases[] = {
      {{}, std::nullopt, "暂无探活样本 · 数据不足时只讲现状，不做判断", "—", "—"},
      {{10, 11, 12}, 40, "3 次探活样本（偏少，仅供参考）· 失败 2 次 · 来源：稳定性引擎实时统计", "11", "—"},
      {{10, 11}, 40, "2 次探活样本（偏少，仅供参考）· 失败 2 次 · 来源：稳定性引擎实时统计", "10", "—"},
      {{10, 10, 10, 10, 10}, 40, "5 次探活样本 · 失败 2 次 · 稳定分 77 · 来源：稳定性引擎实时统计", "10", "98.7"},
      // The newest ten only: the two old samples of 1000 are left out.
      {twelve, 40, "12 次探活样本 · 失败 2 次 · 稳定分 77 · 来源：稳定性引擎实时统计", "24", "98.7"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.samples.size());
    AssistantFacts facts;
    facts.current_node = k.latency ? std::optional<std::string>("jp-01") : std::nullopt;
    facts.health.avg_latency_ms = k.latency;
    facts.health.success_rate = 0.987;
    facts.health.failure_count = 2;
    facts.health.score = 77;
    facts.probe_latencies = k.samples;
    const json a = general_answer(facts);
    EXPECT_EQ(a["evidence"], k.evidence);
    EXPECT_EQ(a["metrics"][1]["v"], k.average);
    EXPECT_EQ(a["metrics"][2], (json{{"k", "成功率"}, {"v", k.rate}, {"u", "%"}, {"hot", false}}));
    EXPECT_EQ(a["proposed"], nullptr);
    EXPECT_EQ(a["source"], "rule");
    if (k.latency) {
      EXPECT_EQ(a["confidence"], "measured");
      EXPECT_EQ(a["insufficient_data"], false);
      EXPECT_EQ(a["metrics"][0], (json{{"k", "当前延迟"}, {"v", "40"}, {"u", "ms"}, {"hot", true}}));
      EXPECT_TRUE(a["answer"].get<std::string>().starts_with("当前 jp-01，延迟 40ms，成功率 98.7%。")) << a["answer"];
      EXPECT_EQ(a["details"], "健康=healthy, 稳定分=77, 样本=有");
    } else {
      EXPECT_EQ(a["confidence"], "insufficient_data");
      EXPECT_EQ(a["insufficient_data"], true);
      EXPECT_TRUE(a["answer"].get<std::string>().starts_with("当前 未选择节点，延迟 无样本，")) << a["answer"];
      EXPECT_EQ(a["details"], "健康=healthy, 稳定分=77, 样本=无");
    }
  }
}

}  // namespace
}  // namespace pendra_service
