/*
 * Compacts a node's history and reads and writes the dates of its daily facts. Samples older than
 * 30 days are grouped by UTC day and rolled into one fact a day, while newer ones stay as they
 * are. Facts older than 365 days are then dropped and the rest sorted by date. Dates are stored as
 * ten-character strings of year, month and day.
 */
#include "tarvo_engine/intelligence/memory/node_memory.hpp"

#include <algorithm>
#include <map>

namespace tarvo_engine::intelligence {

namespace {
constexpr std::int64_t kSampleAgeSecs = 2'592'000;  // 30 days
constexpr std::chrono::days kFactHorizon{365};
}  // namespace

// Sorts its own copy and picks the nearest rank. Twenty values give (1900 + 99) / 100 = 19, the
// 19th smallest; a single value gives rank 1. The list must hold at least one value.
std::uint32_t p95_nearest_rank(std::vector<std::uint32_t> latencies) {
  std::sort(latencies.begin(), latencies.end());
  const std::size_t n = latencies.size();
  // ceil(0.95 n) in integers: no rounding of 0.95 can move the rank.
  const std::size_t rank = (95 * n + 99) / 100;
  return latencies[std::max<std::size_t>(rank, 1) - 1];
}

void compact_node_memory(NodeMemory& node, const Time& now) {
  const Time cutoff = plus_secs(now, -kSampleAgeSecs);
  const std::chrono::sys_days horizon = utc_day(now) - kFactHorizon;

  std::vector<NodePerformanceSample> kept;
  // Holds pointers into node.samples, so that vector must stay unchanged until the days are rolled
  // up.
  std::map<std::chrono::sys_days, std::vector<const NodePerformanceSample*>> old_days;
  for (const NodePerformanceSample& s : node.samples) {
    // A sample exactly 30 days old is still kept whole.
    if (s.timestamp >= cutoff)
      kept.push_back(s);
    else
      old_days[utc_day(s.timestamp)].push_back(&s);
  }
  for (const auto& [day, samples] : old_days) {
    std::vector<std::uint32_t> latencies;
    std::uint64_t sum = 0;
    std::uint64_t successes = 0;
    for (const NodePerformanceSample* s : samples) {
      latencies.push_back(s->latency_ms);
      sum += s->latency_ms;
      successes += s->success ? 1 : 0;
    }
    const double n = static_cast<double>(samples.size());
    NodeDailyFact rolled;
    rolled.date = day;
    rolled.sample_count = static_cast<std::uint32_t>(samples.size());
    rolled.mean_latency = static_cast<float>(static_cast<double>(sum) / n);
    rolled.p95_latency = p95_nearest_rank(std::move(latencies));
    // A fraction from 0 to 1: three successes in four samples give 0.75. The latency figures above
    // count failed samples too.
    rolled.success_rate = static_cast<float>(static_cast<double>(successes) / n);
    auto same_day = std::find_if(node.daily_facts.begin(), node.daily_facts.end(),
                                 [&](const NodeDailyFact& f) { return f.date == day; });
    if (same_day == node.daily_facts.end()) {
      node.daily_facts.push_back(rolled);
    } else {
      // Samples carry no degradation count, so the existing one is copied over before the fact is
      // replaced.
      rolled.degradation_events = same_day->degradation_events;
      *same_day = rolled;
    }
  }
  node.samples = std::move(kept);
  // Runs after the roll-up, so a day just built from very old samples is dropped as well. A fact
  // dated exactly 365 days back stays.
  std::erase_if(node.daily_facts, [&](const NodeDailyFact& f) { return f.date < horizon; });
  std::stable_sort(node.daily_facts.begin(), node.daily_facts.end(),
                   [](const NodeDailyFact& a, const NodeDailyFact& b) { return a.date < b.date; });
}

}  // namespace tarvo_engine::intelligence

namespace tarvo_profile::json_record {

Read<std::chrono::sys_days> Codec<std::chrono::sys_days>::read(Value v) {
  if (!v.is_string()) return koru_common::fail(v.invalid_type("a date string"));
  const std::string_view s = v.string();
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      out = out * 10 + (s[i] - '0');
    }
    return out;
  };
  // This length check must come before the digits() calls, which index the string without checking
  // bounds.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-')
    return koru_common::fail(v.custom("input contains invalid characters"));
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return koru_common::fail(v.custom("input contains invalid characters"));
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Catches dates that are well formed but don't exist, such as 2023-02-30.
  if (!ymd.ok()) return koru_common::fail(v.custom("input is out of range"));
  return std::chrono::sys_days{ymd};
}

void Codec<std::chrono::sys_days>::write(Writer& w, const std::chrono::sys_days& d) {
  const std::chrono::year_month_day ymd{d};
  // Zero padding keeps years 0 to 9999 at the ten characters that read() demands.
  w.string(fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day())));
}

}  // namespace tarvo_profile::json_record
