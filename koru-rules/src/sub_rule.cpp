// SUB-RULE rules: construction and four-valued evaluation.
#include "koru_rules/sub_rule.hpp"

#include <fmt/format.h>

#include "koru_common/metadata.hpp"
#include "koru_rules/parser.hpp"
#include "koru_rules/rules.hpp"

namespace koru_rules {
namespace {

using koru_common::fail;

// The answer of one condition rule.
struct Tri {
  // Undecided means that a fact is missing and cannot be asked for now; Needs means that it can.
  // The ip and process flags carry meaning only with Needs.
  enum class Kind : std::uint8_t { True, False, Undecided, Needs } kind;
  bool ip = false, process = false;
  static Tri of(bool b) { return {b ? Kind::True : Kind::False}; }
};

// A TargetFilter returns true for a target to skip, so false lets each one through.
bool accept_all(std::string_view) { return false; }

// Sub-rules without full evaluation count as plain rules and give null here.
const SubRule* as_flagged_sub_rule(const RuleMatcher& r) {
  const auto* s = dynamic_cast<const SubRule*>(r.as_any());
  return s && s->full_evaluation() ? s : nullptr;
}

// The owning process is worth looking up for this rule.
bool process_wanted(const RuleMatcher& r, const Metadata& m, bool may_find_process) {
  // A lookup needs the source address and port, and is pointless once the process is known.
  return may_find_process && r.should_find_process() && m.process.empty() && m.source_ip &&
         m.source_port != 0;
}

bool has_host(const Metadata& m) { return !m.host.empty(); }

Tri eval_condition(const RuleMatcher& r, const Metadata& m, bool may_resolve, bool may_find_process);

// AND (`decisive` False) and OR (`decisive` True) over the children: a child
// that needs more facts or gives the decisive answer ends the walk; otherwise
// the answer is the opposite one, or undecided when a child was.
Tri eval_children(const LogicRule& logic, Tri::Kind decisive, const Metadata& m, bool may_resolve,
                  bool may_find_process) {
  // An undecided child does not end the walk, because a later one can still settle the answer: AND
  // over undecided and false is false, OR over undecided and true is true. With no children AND
  // gives true and OR gives false.
  bool undecided = false;
  for (const auto& c : logic.children()) {
    const Tri t = eval_condition(*c, m, may_resolve, may_find_process);
    if (t.kind == Tri::Kind::Needs || t.kind == decisive) return t;
    if (t.kind == Tri::Kind::Undecided) undecided = true;
  }
  if (undecided) return {Tri::Kind::Undecided};
  return {decisive == Tri::Kind::False ? Tri::Kind::True : Tri::Kind::False};
}

Tri eval_condition(const RuleMatcher& r, const Metadata& m, bool may_resolve, bool may_find_process) {
  if (const auto* logic = dynamic_cast<const LogicRule*>(r.as_any())) {
    switch (logic->rule_type()) {
      case RuleType::AND:
        return eval_children(*logic, Tri::Kind::False, m, may_resolve, may_find_process);
      case RuleType::OR:
        return eval_children(*logic, Tri::Kind::True, m, may_resolve, may_find_process);
      // Negation, which needs at least one child. Undecided and Needs pass through unchanged,
      // since negating a missing fact must not produce a match.
      default: {
        Tri t = eval_condition(*logic->children().front(), m, may_resolve, may_find_process);
        if (t.kind == Tri::Kind::True) return {Tri::Kind::False};
        if (t.kind == Tri::Kind::False) return {Tri::Kind::True};
        return t;
      }
    }
  }
  const bool pw = process_wanted(r, m, may_find_process);
  // A match on the facts at hand wins before a lookup is requested.
  if (r.matches(m)) return {Tri::Kind::True};
  if (r.never_matches()) return {Tri::Kind::False};
  // Without an address a non-match proves nothing; reporting it as Undecided keeps a NOT around an
  // IP rule from turning true for an unresolved host. An IP is requested only with may_resolve and
  // a host name, and a process that is wanted too goes into the same request.
  const bool needs_ip = r.should_resolve_ip() && !m.destination_ip;
  if (needs_ip && may_resolve) {
    const bool ip = has_host(m);
    if (ip || pw) return {Tri::Kind::Needs, ip, pw};
    return {Tri::Kind::Undecided};
  }
  if (pw) return {Tri::Kind::Needs, false, true};
  return {needs_ip ? Tri::Kind::Undecided : Tri::Kind::False};
}

SubRuleOutcome target_of(std::string_view name) { return {SubRuleOutcome::Target{name}}; }
SubRuleOutcome no_match() { return {SubRuleOutcome::NoMatch{}}; }
SubRuleOutcome needs(bool ip, bool process) { return {SubRuleOutcome::Needs{ip, process}}; }

// PASS-RULE targets and targets the filter rejects are passed over.
bool passes(std::string_view target, const TargetFilter& skip) {
  return target != kPassRule && !skip(target);
}

// A nested SUB-RULE of full evaluation inside a block: its answer when that
// ends the walk (a target the filter keeps, or a need for more facts), none
// when the walk goes on.
std::optional<SubRuleOutcome> nested_outcome(const SubRule& nested, const Metadata& m, bool may_resolve,
                                             bool may_find_process, const TargetFilter& skip) {
  const SubRuleOutcome o = nested.evaluate(m, may_resolve, may_find_process, skip);
  const auto* t = o.target();
  if (t ? passes(t->name, skip) : o.needs() != nullptr) return o;
  return std::nullopt;
}

// True when the condition or a rule of the block can still match and asks
// for the fact (the IP of the host, the owning process).
bool any_live_rule_wants(const RuleMatcher* condition, const RuleBlock& block,
                         bool (RuleMatcher::*wants)() const noexcept) noexcept {
  const auto live_and_wants = [&](const RuleMatcher& r) { return !r.never_matches() && (r.*wants)(); };
  if (condition && live_and_wants(*condition)) return true;
  for (const auto& r : block)
    if (live_and_wants(*r)) return true;
  return false;
}

bool all_dead(const RuleBlock& block) {
  for (const auto& r : block)
    if (!r->never_matches()) return false;
  return true;
}

std::optional<std::string_view> adapter_of(const RuleMatcher& r, const Metadata& m,
                                           const TargetFilter& skip) {
  // A sub-rule gets the filter itself, so that it can go on to its next rule when a target is
  // skipped; filtering its single answer afterwards would lose the later ones.
  if (const auto* s = dynamic_cast<const SubRule*>(r.as_any())) return s->match_adapter_filtered(m, skip);
  return r.match_adapter(m);
}

}  // namespace

// A null block is replaced by an empty one, so the other methods dereference block_ without a
// check.
SubRule::SubRule(std::string block_name, std::string display, SharedBlock block, RulePtr condition,
                 std::optional<SharedName> fallback, bool full_evaluation)
    : block_name_(std::move(block_name)),
      display_(std::move(display)),
      block_(block ? std::move(block) : std::make_shared<const RuleBlock>()),
      condition_(std::move(condition)),
      fallback_(std::move(fallback)),
      full_(full_evaluation) {}

bool SubRule::should_resolve_ip() const noexcept {
  return any_live_rule_wants(condition_.get(), *block_, &RuleMatcher::should_resolve_ip);
}

bool SubRule::should_find_process() const noexcept {
  return any_live_rule_wants(condition_.get(), *block_, &RuleMatcher::should_find_process);
}

// With a live condition and a fallback an answer is possible even if the block is dead. Otherwise
// the block decides, and an empty block counts as dead.
bool SubRule::never_matches() const noexcept {
  if (condition_) {
    if (condition_->never_matches()) return true;
    if (fallback_) return false;
  }
  return all_dead(*block_);
}

// Without full evaluation the whole block gives no match while one live rule wants an unknown
// destination IP, even if an earlier rule would match. With it, evaluate() decides with both
// lookups turned off.
bool SubRule::matches(const Metadata& m) const {
  if (full_) return evaluate(m, false, false, accept_all).is_target();
  for (const auto& r : *block_)
    if (!r->never_matches() && r->should_resolve_ip() && !m.destination_ip) return false;
  for (const auto& r : *block_)
    if (r->matches(m)) return true;
  return false;
}

std::optional<std::string_view> SubRule::match_adapter(const Metadata& m) const {
  return match_adapter_filtered(m, accept_all);
}

// With both lookups off evaluate() yields a target or no match, never a request for facts. The
// plain path refuses blocks with an unknown IP as matches() does, then takes the first target the
// filter keeps.
std::optional<std::string_view> SubRule::match_adapter_filtered(const Metadata& m,
                                                                const TargetFilter& skip) const {
  if (full_) {
    const SubRuleOutcome o = evaluate(m, false, false, skip);
    if (const auto* t = o.target()) return t->name;
    return std::nullopt;
  }
  for (const auto& r : *block_)
    if (!r->never_matches() && r->should_resolve_ip() && !m.destination_ip) return std::nullopt;
  for (const auto& r : *block_) {
    if (auto t = adapter_of(*r, m, skip); t && passes(*t, skip)) return t;
  }
  return std::nullopt;
}

// The condition comes first, and an undecided one counts as no match. The fallback is not used
// then: it applies when the condition holds but the block gives no target. Without a condition,
// the block is first searched for plain rules that want a missing IP.
SubRuleOutcome SubRule::evaluate(const Metadata& m, bool may_resolve, bool may_find_process,
                                 const TargetFilter& skip) const {
  if (condition_) {
    const Tri t = eval_condition(*condition_, m, may_resolve, may_find_process);
    if (t.kind == Tri::Kind::Needs) return needs(t.ip, t.process);
    if (t.kind != Tri::Kind::True) return no_match();
    return walk_block(m, may_resolve, may_find_process, skip);
  }
  bool pre_check = false;
  if (!m.destination_ip) {
    for (const auto& r : *block_) {
      if (as_flagged_sub_rule(*r) || r->never_matches()) continue;
      if (r->should_resolve_ip()) {
        pre_check = true;
        break;
      }
    }
  }
  if (!pre_check) return walk_block(m, may_resolve, may_find_process, skip);
  // Nested sub-rules ahead of the first plain rule may still answer. That plain rule ends the walk
  // even if it does not want the IP itself: in a block of nested sub-rule, DOMAIN and IP-CIDR the
  // request is made at DOMAIN. If the host cannot be resolved, the block gives no match.
  for (const auto& r : *block_) {
    if (const SubRule* nested = as_flagged_sub_rule(*r)) {
      if (auto o = nested_outcome(*nested, m, may_resolve, may_find_process, skip)) return *o;
      continue;
    }
    if (may_resolve && has_host(m)) return needs(true, false);
    return no_match();
  }
  if (fallback_) return target_of(**fallback_);
  return no_match();
}

// Facts that a live rule wants are requested before the rule is tried, unlike in eval_condition().
// If they cannot be requested, the rule is tried with what is known. A target that passes()
// rejects moves the walk on to the next rule.
SubRuleOutcome SubRule::walk_block(const Metadata& m, bool may_resolve, bool may_find_process,
                                   const TargetFilter& skip) const {
  for (const auto& r : *block_) {
    if (const SubRule* nested = as_flagged_sub_rule(*r)) {
      if (auto o = nested_outcome(*nested, m, may_resolve, may_find_process, skip)) return *o;
      continue;
    }
    if (!r->never_matches()) {
      const bool need_ip = r->should_resolve_ip();
      const bool need_proc = r->should_find_process();
      const bool ip_wanted = may_resolve && !m.destination_ip && has_host(m);
      const bool pw = process_wanted(*r, m, may_find_process);
      if (need_ip && !need_proc) {
        if (ip_wanted) return needs(true, false);
      } else if (need_ip && need_proc) {
        // One missing fact is enough to stop, and both go into one request when both are missing.
        // With the IP known and the process wanted, the result is a need for the process alone.
        if (ip_wanted || pw) return needs(ip_wanted, pw);
      } else if (need_proc) {
        if (pw) return needs(false, true);
      }
    }
    if (auto t = adapter_of(*r, m, skip); t && passes(*t, skip)) return target_of(*t);
  }
  // The fallback is not put through skip here; for a nested sub-rule nested_outcome() does that.
  if (fallback_) return target_of(**fallback_);
  return no_match();
}

namespace sub_rules_parser {

// Makes a sub-rule without condition or fallback. One nested sub-rule of full evaluation makes
// this one full as well, so the flag spreads outwards through nested blocks.
std::unique_ptr<SubRule> make_name(std::string_view block_name, SharedBlock block) {
  bool full = false;
  if (block) {
    for (const auto& r : *block)
      if (as_flagged_sub_rule(*r)) full = true;
  }
  return std::make_unique<SubRule>(std::string(block_name), std::string(block_name), std::move(block),
                                   nullptr, std::nullopt, full);
}

// Full evaluation is set unconditionally, because the plain matching path looks at neither the
// condition nor the fallback.
std::unique_ptr<SubRule> make_rule(std::string_view block_name, SharedBlock block, RulePtr condition,
                                   std::string_view condition_text,
                                   std::optional<std::string_view> fallback) {
  std::string display = fallback ? fmt::format("{},{},{}", condition_text, block_name, *fallback)
                                 : fmt::format("{},{}", condition_text, block_name);
  std::optional<SharedName> fb;
  if (fallback) fb = intern_adapter_name(*fallback);
  return std::make_unique<SubRule>(std::string(block_name), std::move(display), std::move(block),
                                   std::move(condition), std::move(fb), true);
}

}  // namespace sub_rules_parser

namespace logic {

// Builds the tree from the leaves up and stops at the first leaf that fails to parse, handing its
// error on. A kind other than Leaf, And or Or becomes NOT, whose evaluation reads the first child,
// so it must have one. The target is a placeholder, as eval_condition() uses just the truth value.
koru_common::Result<RulePtr, std::string> parse_logic_payload(const sub_rule_cond::Condition& condition,
                                                              const RuleContext& ctx,
                                                              const RuleProviderTable& providers) {
  using Kind = sub_rule_cond::Condition::Kind;
  if (condition.kind == Kind::Leaf)
    return parser::parse_inner_rule(condition.leaf.rule_text, ctx, providers, 0);
  std::vector<RulePtr> children;
  children.reserve(condition.children.size());
  for (const auto& c : condition.children) {
    auto r = parse_logic_payload(c, ctx, providers);
    if (!r) return r;
    children.push_back(std::move(*r));
  }
  const RuleType type = condition.kind == Kind::And  ? RuleType::AND
                        : condition.kind == Kind::Or ? RuleType::OR
                                                     : RuleType::NOT;
  return RulePtr(
      std::make_unique<LogicRule>(type, std::move(children), intern_adapter_name(kLogicInnerPlaceholder)));
}

}  // namespace logic
}  // namespace koru_rules
