#pragma once
// The interface of one parsed routing rule. Every rule kind (domain, address,
// port, process, logic, rule-set, sub-rule ...) implements these ten
// operations; the tunnel's rule compiler and matcher read rules only through
// them and through `as_any` down-casts of the kinds that expose internals.
//
// Rule objects are immutable after construction and shared read-only by every
// routing thread: all operations are const and safe to call concurrently.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "koru_common/enums.hpp"

namespace koru_common {
class Metadata;
}

namespace koru_rules {

using koru_common::Metadata;
using koru_common::RuleType;

// A target name shared by every rule that names it (see intern_adapter_name).
using SharedName = std::shared_ptr<const std::string>;

// The "no size" answer of `size`: all bits set.
inline constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();

// Target of the operands of logic rules and sub-rule conditions; never routed.
inline constexpr std::string_view kLogicInnerPlaceholder = "LOGIC-INNER-PLACEHOLDER";
// Target of the rules inside classical rule sets; never routed.
inline constexpr std::string_view kRuleSetPlaceholder = "RULE-SET-PLACEHOLDER";
// A block rule with this target hands the connection on to the next rule.
inline constexpr std::string_view kPassRule = "PASS-RULE";

class RuleMatcher {
 public:
  virtual ~RuleMatcher() = default;

  // 1. The kind number (src variants report their own kind).
  virtual RuleType rule_type() const noexcept = 0;
  // 2. Whether the rule matches the connection.
  virtual bool matches(const Metadata& m) const = 0;
  // 3. The target name (a sub-rule answers its block name).
  virtual std::string_view adapter() const noexcept = 0;
  // 4. The payload as the kind keeps it (logic rules: the normalised text).
  virtual std::string_view payload() const noexcept = 0;
  // 5. Entries behind a set-backed rule; kNoSize for every other kind.
  virtual std::uint64_t size() const noexcept { return kNoSize; }
  // 6. The rule needs the destination IP before it can be evaluated.
  virtual bool should_resolve_ip() const noexcept { return false; }
  // 7. The rule needs the owning process.
  virtual bool should_find_process() const noexcept { return false; }
  // 8. The rule can never match because its data is missing.
  virtual bool never_matches() const noexcept { return false; }
  // 9. The concrete object for the kinds that expose their internals (callers
  // dynamic_cast the result); nullptr for the others.
  virtual const RuleMatcher* as_any() const noexcept { return nullptr; }
  // 10. The target when `matches` holds.
  virtual std::optional<std::string_view> match_adapter(const Metadata& m) const {
    if (matches(m)) return adapter();
    return std::nullopt;
  }
};

using RulePtr = std::unique_ptr<RuleMatcher>;

// The process-wide shared string for a target name: equal names share one
// string. Entries that nobody else holds any more are dropped from time to
// time, so the table does not keep names of discarded configurations.
SharedName intern_adapter_name(std::string_view name);

// Number of names currently held by the interning table (for tests).
std::size_t interned_name_count();

}  // namespace koru_rules
