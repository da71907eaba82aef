#pragma once
// Per-rule records of the main rule list: hit count, last-hit time and the
// disabled flag, indexed by rule index. A rule install carries the records of
// rules that survive a reload over to the new list.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel {

struct RuleStat {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint32_t> last_hit{0};  // whole seconds since 1970; 0 never
  std::atomic<bool> disabled{false};
};

class RuleStats {
 public:
  explicit RuleStats(std::size_t rule_count) : records_(rule_count) {}

  std::size_t size() const noexcept { return records_.size(); }
  RuleStat& operator[](std::size_t i) noexcept { return records_[i]; }
  const RuleStat& operator[](std::size_t i) const noexcept { return records_[i]; }
  std::uint64_t disabled_count() const noexcept { return disabled_.load(std::memory_order_relaxed); }

  // Marks a rule disabled or enabled, keeping the disabled count.
  void set_disabled(std::size_t index, bool disabled) noexcept;

  // The statistics of a new rule list: records of rules with the same type,
  // payload and target as an old rule are copied, pairing identical rules in
  // their order of appearance; the others start at zero.
  static std::shared_ptr<RuleStats> carry_over(const rule_ir::RuleList* old_rules,
                                               const rule_ir::RuleList& new_rules,
                                               const RuleStats* old_stats);

  // The scan's enabled test: false only when statistics are present, some
  // rule is disabled and this one is.
  static bool is_enabled(const RuleStats* stats, std::size_t index) noexcept {
    if (stats == nullptr || stats->disabled_count() == 0 || index >= stats->size()) return true;
    return !stats->records_[index].disabled.load(std::memory_order_relaxed);
  }

 private:
  void copy_record(std::size_t to, const RuleStat& from) noexcept;

  std::vector<RuleStat> records_;
  std::atomic<std::uint64_t> disabled_{0};
};

using RuleStatsPtr = std::shared_ptr<RuleStats>;

}  // namespace koru_tunnel
