// Per-rule records and their carry-over across rule reloads.
#include "koru_tunnel/rule_stats.hpp"

#include <deque>
#include <map>
#include <tuple>

namespace koru_tunnel {

void RuleStats::set_disabled(std::size_t index, bool disabled) noexcept {
  if (index >= records_.size()) return;
  const bool was = records_[index].disabled.exchange(disabled, std::memory_order_relaxed);
  if (was == disabled) return;
  if (disabled)
    disabled_.fetch_add(1, std::memory_order_relaxed);
  else
    disabled_.fetch_sub(1, std::memory_order_relaxed);
}

void RuleStats::copy_record(std::size_t to, const RuleStat& from) noexcept {
  RuleStat& r = records_[to];
  r.hits.store(from.hits.load(std::memory_order_relaxed), std::memory_order_relaxed);
  r.last_hit.store(from.last_hit.load(std::memory_order_relaxed), std::memory_order_relaxed);
  const bool d = from.disabled.load(std::memory_order_relaxed);
  r.disabled.store(d, std::memory_order_relaxed);
  if (d) disabled_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<RuleStats> RuleStats::carry_over(const rule_ir::RuleList* old_rules,
                                                 const rule_ir::RuleList& new_rules,
                                                 const RuleStats* old_stats) {
  auto out = std::make_shared<RuleStats>(new_rules.size());
  if (old_rules == nullptr || old_stats == nullptr) return out;
  auto same = [](const koru_rules::RuleMatcher& a, const koru_rules::RuleMatcher& b) {
    return a.rule_type() == b.rule_type() && a.payload() == b.payload() && a.adapter() == b.adapter();
  };
  bool identical = old_rules->size() == new_rules.size();
  for (std::size_t i = 0; identical && i < new_rules.size(); ++i)
    identical = same(*(*old_rules)[i], *new_rules[i]);
  if (identical) {
    const std::size_t n = std::min(old_stats->size(), out->size());
    for (std::size_t i = 0; i < n; ++i) out->copy_record(i, (*old_stats)[i]);
    return out;
  }
  using Key = std::tuple<koru_common::RuleType, std::string_view, std::string_view>;
  std::map<Key, std::deque<std::size_t>> queues;
  for (std::size_t i = 0; i < old_rules->size(); ++i) {
    const auto& r = *(*old_rules)[i];
    queues[Key{r.rule_type(), r.payload(), r.adapter()}].push_back(i);
  }
  for (std::size_t i = 0; i < new_rules.size(); ++i) {
    const auto& r = *new_rules[i];
    auto it = queues.find(Key{r.rule_type(), r.payload(), r.adapter()});
    if (it == queues.end() || it->second.empty()) continue;
    const std::size_t old = it->second.front();
    it->second.pop_front();
    if (old < old_stats->size() && i < out->size()) out->copy_record(i, (*old_stats)[old]);
  }
  return out;
}

}  // namespace koru_tunnel
