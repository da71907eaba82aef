#pragma once
// SUB-RULE rules: send a connection into a named block of rules, optionally
// only when a condition holds and with a fallback target. Evaluation can stop
// and ask the caller to resolve the destination IP or look up the owning
// process first (SubRuleOutcome::Needs), then evaluate again.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "koru_common/result.hpp"
#include "koru_rules/rule.hpp"
#include "koru_rules/rule_context.hpp"
#include "koru_rules/sub_rule_cond.hpp"

namespace koru_rules {

// The rules of one sub-rules block, shared by every SUB-RULE naming it.
using RuleBlock = std::vector<RulePtr>;
using SharedBlock = std::shared_ptr<const RuleBlock>;

struct SubRuleOutcome {
  struct Target {
    std::string_view name;
  };
  struct NoMatch {};
  struct Needs {
    bool ip = false;
    bool process = false;
  };
  std::variant<Target, NoMatch, Needs> value;

  bool is_target() const noexcept { return std::holds_alternative<Target>(value); }
  bool is_no_match() const noexcept { return std::holds_alternative<NoMatch>(value); }
  const Target* target() const noexcept { return std::get_if<Target>(&value); }
  const Needs* needs() const noexcept { return std::get_if<Needs>(&value); }
};

// A target for which the filter answers true is passed over.
using TargetFilter = std::function<bool(std::string_view)>;

class SubRule final : public RuleMatcher {
 public:
  SubRule(std::string block_name, std::string display, SharedBlock block, RulePtr condition,
          std::optional<SharedName> fallback, bool full_evaluation);

  RuleType rule_type() const noexcept override { return RuleType::SubRules; }
  bool matches(const Metadata& m) const override;
  std::string_view adapter() const noexcept override { return block_name_; }
  std::string_view payload() const noexcept override { return display_; }
  bool should_resolve_ip() const noexcept override;
  bool should_find_process() const noexcept override;
  bool never_matches() const noexcept override;
  const RuleMatcher* as_any() const noexcept override { return this; }
  std::optional<std::string_view> match_adapter(const Metadata& m) const override;

  // match_adapter with the caller's filter.
  std::optional<std::string_view> match_adapter_filtered(const Metadata& m, const TargetFilter& skip) const;

  SubRuleOutcome evaluate(const Metadata& m, bool may_resolve, bool may_find_process,
                          const TargetFilter& skip) const;

  const std::string& block_name() const noexcept { return block_name_; }
  const SharedBlock& block() const noexcept { return block_; }
  const RuleMatcher* condition() const noexcept { return condition_.get(); }
  const std::optional<SharedName>& fallback() const noexcept { return fallback_; }
  bool full_evaluation() const noexcept { return full_; }

 private:
  SubRuleOutcome walk_block(const Metadata& m, bool may_resolve, bool may_find_process,
                            const TargetFilter& skip) const;

  std::string block_name_;
  std::string display_;
  SharedBlock block_;
  RulePtr condition_;
  std::optional<SharedName> fallback_;
  bool full_;
};

namespace sub_rules_parser {
// The name form: no condition, no fallback.
std::unique_ptr<SubRule> make_name(std::string_view block_name, SharedBlock block);
// The condition form.
std::unique_ptr<SubRule> make_rule(std::string_view block_name, SharedBlock block, RulePtr condition,
                                   std::string_view condition_text, std::optional<std::string_view> fallback);
}  // namespace sub_rules_parser

namespace logic {
// Turns a condition tree into rules with the placeholder target; the first
// refused leaf's error is returned.
koru_common::Result<RulePtr, std::string> parse_logic_payload(const sub_rule_cond::Condition& condition,
                                                              const RuleContext& ctx,
                                                              const RuleProviderTable& providers);
}  // namespace logic

}  // namespace koru_rules
