// The composite score in 32-bit floats, its conversion to an unsigned count
// at the boundaries, and the ranking: exclusions and the stable order of ties.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pendra_service/node_select.hpp"

namespace {

using pendra_service::composite_score;
using pendra_service::Measured;
using pendra_service::ProbeSummaries;
using pendra_service::ProbeSummary;
using pendra_service::rank;
using pendra_service::saturate_u32;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(NodeScore, FloatToUnsignedSaturates) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::uint32_t out;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {-inf, 0},
      {-1.0f, 0},
      {-0.0f, 0},
      {0.99f, 0},
      {1.9f, 1},
      {16777216.0f, 16777216},
      {4294967040.0f, 4294967040u},  // the largest float below 2^32
      {4294967296.0f, kMax},
      {1e30f, kMax},
      {inf, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturate_u32(c.in), c.out) << c.in;
}

TEST(NodeScore, CompositeScore) {
  const auto summary = [](std::uint64_t samples, std::optional<float> rate, std::optional<std::uint64_t> volume,
                          std::optional<std::uint32_t> real) {
    ProbeSummary s;
    s.sample_count = samples;
    s.success_rate = rate;
    s.volume = volume;
    s.real_latency_ms = real;
    return s;
  };
  const struct {
    const char* what;
    std::uint32_t latency;
    std::optional<ProbeSummary> summary;
    std::uint32_t score;
  } cases[] = {
      {"no summary", 250, std::nullopt, 250},
      {"no summary, 0 ms scores 1", 0, std::nullopt, 1},
      {"an empty summary", 0, ProbeSummary{}, 1},
      {"past float's exact integers", 16777217, std::nullopt, 16777216},
      {"the largest latency", kMax, std::nullopt, kMax},
      {"rate 79.9, one sample: penalty", 100, summary(1, 79.9f, {}, {}), 300},
      {"rate 80: no penalty", 100, summary(1, 80.0f, {}, {}), 100},
      {"rate 0 without samples: no penalty", 100, summary(0, 0.0f, {}, {}), 100},
      {"NaN rate: no penalty", 100, summary(5, std::numeric_limits<float>::quiet_NaN(), {}, {}), 100},
      {"penalty on the largest latency", kMax, summary(1, 10.0f, {}, {}), kMax},
      {"bonus at its cap", 300, summary(2, {}, 5'000'000, {}), 200},
      {"bonus of half", 120, summary(2, {}, 5'000'000, {}), 60},
      {"volume below the threshold", 120, summary(2, {}, 4'999'999, {}), 120},
      {"bonus needs 2 samples", 120, summary(1, {}, 9'000'000, {}), 120},
      {"bonus down to half a millisecond", 1, summary(2, {}, 5'000'000, {}), 1},
      {"penalty then bonus", 100, summary(5, 50.0f, 6'000'000, {}), 250},
      {"real latency with 2 samples ignored", 100, summary(2, {}, {}, 50), 100},
      {"real latency with 3 samples weighs 0.3", 100, summary(3, {}, {}, 50), 85},
      {"blend truncates", 333, summary(3, {}, {}, 10), 236},
      {"blend truncates below 8", 10, summary(3, {}, {}, 3), 7},
      {"blend of the largest real latency", 0, summary(3, {}, {}, kMax), 1288490240u},
      {"everything", 300, summary(3, 20.0f, 5'000'000, 100), 310},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composite_score(c.latency, c.summary ? &*c.summary : nullptr), c.score) << c.what;
  }
}

TEST(NodeScore, RankExcludesFailingNodesAndBreaksTiesByFailuresThenFinishingOrder) {
  const auto failing = [](std::uint32_t n) {
    ProbeSummary s;
    s.consecutive_failures = n;
    return s;
  };
  const struct {
    const char* what;
    std::vector<Measured> measured;  // in finishing order
    ProbeSummaries summaries;
    std::vector<std::string> ids;  // best first
  } cases[] = {
      {"by score", {{"a", "A", 300}, {"b", "B", 100}, {"c", "C", 200}}, {}, {"b", "c", "a"}},
      {"ties keep the finishing order",
       {{"a", "A", 100}, {"b", "B", 50}, {"c", "C", 100}, {"d", "D", 50}},
       {},
       {"b", "d", "a", "c"}},
      {"ties at the minimum", {{"z", "Z", 1}, {"y", "Y", 0}, {"x", "X", 1}}, {}, {"z", "y", "x"}},
      {"3 failures excluded, 2 kept",
       {{"a", "A", 10}, {"b", "B", 20}, {"c", "C", 30}},
       {{"a", failing(3)}, {"b", failing(2)}},
       {"b", "c"}},
      {"a node of two profiles counts twice", {{"a", "A", 20}, {"b", "B", 10}, {"a", "A", 5}}, {}, {"a", "b", "a"}},
      {"all excluded", {{"a", "A", 10}}, {{"a", failing(9)}}, {}},
      {"a tie goes to fewer failures, then the finishing order",
       {{"a", "A", 1}, {"b", "B", 0}, {"c", "C", 1}, {"d", "D", 5}},
       {{"a", failing(1)}, {"b", failing(2)}},
       {"c", "a", "b", "d"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& s : rank(c.measured, c.summaries)) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  const auto ranked = rank({{"a", "A", 300}}, {{"a", ProbeSummary{0, 2, std::nullopt, 5'000'000, std::nullopt}}});
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0], (pendra_service::ScoredNode{"a", "A", 200, 300}));
}

}  // namespace
