#pragma once
// The "rules" list into parsed rules: blank and comment lines skipped,
// RULE-SET lines resolved against the rule providers, SUB-RULE lines against
// the built sub-rule blocks, every other line through the rule-line grammar;
// rules whose domain payload can never match (or matches everything) are
// reported. Warnings go to kTarget at WARN; strict mode turns them into errors.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_rules/rule.hpp>
#include <koru_rules/rule_context.hpp>
#include <koru_rules/sub_rule.hpp>
#include <koru_rules/sub_rule_cond.hpp>

namespace koru_config {

// Built sub-rule blocks by exact name.
using SubRuleBlocks = std::map<std::string, koru_rules::SharedBlock, std::less<>>;

namespace rule_parser {

inline constexpr std::string_view kTarget = "koru_config::rule_parser";

// The rules in line order, or the first error: "rules: '{}' has {} (strict
// mode)", "rules: malformed REMATCH-NAME predicate in '{}': {}" (every mode),
// "rules: failed to parse '{}' (strict mode): {}". Outside strict mode a line
// that does not parse is dropped with "Failed to parse rule '{}': {}".
koru_common::Result<std::vector<koru_rules::RulePtr>, std::string> check_rules(
    std::span<const std::string> lines, const koru_rules::RuleProviderTable& providers,
    const SubRuleBlocks& blocks, bool strict, const koru_rules::RuleContext& context = {});

// One trimmed line: "RULE-SET needs <name>,<adapter>", "unknown
// rule-provider '{}'", the SUB-RULE errors, or the rule-line grammar's error.
koru_common::Result<koru_rules::RulePtr, std::string> parse_rule_entry(
    std::string_view line, const koru_rules::RuleProviderTable& providers, const SubRuleBlocks& blocks,
    const koru_rules::RuleContext& context = {});

// A SUB-RULE line's rule: "sub-rule '{}' not defined", "SUB-RULE,{},{}: {}"
// (condition, block, error) or the condition compiler's error.
koru_common::Result<koru_rules::RulePtr, std::string> build_sub_rule_ref(
    const koru_rules::sub_rule_cond::SubRuleLine& spec, const koru_rules::RuleProviderTable& providers,
    const SubRuleBlocks& blocks, const koru_rules::RuleContext& context = {});

// For a domain rule (or a rule holding one) whose payload is empty or can
// never match a normalised host, the reason; none otherwise.
std::optional<std::string> dead_payload_warning(const koru_rules::RuleMatcher& rule);

}  // namespace rule_parser
}  // namespace koru_config
