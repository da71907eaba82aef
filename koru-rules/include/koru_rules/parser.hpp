#pragma once
// The rule-line grammar: TYPE,PAYLOAD,TARGET[,FLAGS], MATCH,TARGET, the regex
// kinds whose payload may hold commas, and the logic form
// AND|OR|NOT,((RULE),(RULE)...),TARGET with nesting up to 64 levels.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/result.hpp"
#include "koru_rules/rule.hpp"
#include "koru_rules/rule_context.hpp"

namespace koru_rules::parser {

inline constexpr std::size_t kMaxRuleLine = 65536;
inline constexpr std::size_t kMaxLogicDepth = 64;

using RuleResult = koru_common::Result<RulePtr, std::string>;

RuleResult parse_rule_line(std::string_view line, const RuleContext& ctx, const RuleProviderTable& providers,
                           std::size_t depth = 0);

// One operand of a logic rule: TYPE,PAYLOAD[,FLAGS] without a target.
RuleResult parse_inner_rule(std::string_view text, const RuleContext& ctx, const RuleProviderTable& providers,
                            std::size_t depth);

struct RuleFlags {
  bool skip_resolve = false;
  bool src = false;
};
RuleFlags parse_rule_flags(std::optional<std::string_view> flags) noexcept;

// The contents of the parenthesised groups of a logic payload.
koru_common::Result<std::vector<std::string_view>, std::string> parse_logic_group(std::string_view text);

// text begins with '('; the index of its closing ')' or none.
std::optional<std::size_t> find_group_end(std::string_view text) noexcept;

// Whether the text after a '(' starts a regex-kind group ("DOMAIN-REGEX,").
bool is_typed_group(std::string_view text) noexcept;

// Whether REMATCH-NAME sits at a rule-keyword position anywhere in the line.
bool check_rematch_name(std::string_view line) noexcept;

// The rule keyword a type field stands for: a variant name in exact case
// becomes its keyword, otherwise the field itself.
std::string_view resolve_variant_name(std::string_view field) noexcept;

// Unicode white-space trimming of a field.
std::string_view trim(std::string_view s) noexcept;

}  // namespace koru_rules::parser
