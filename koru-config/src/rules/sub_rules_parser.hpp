#pragma once
// The "sub-rules" section: named blocks of rule lines that SUB-RULE rules send
// connections into. All blocks are built at once, each after the blocks it
// references, so a reference to a missing block and a reference cycle are
// found before any line is parsed. Warnings go to kTarget at WARN.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <koru_common/result.hpp>
#include "rules/rule_parser.hpp"
#include "document/blocks/section_collections.hpp"
#include <koru_rules/rule_context.hpp>
#include <koru_rules/rule_set.hpp>

namespace koru_config::sub_rules_parser {

inline constexpr std::string_view kTarget = "koru_config::sub_rules_parser";

// The longest chain of blocks reached through SUB-RULE lines, the block
// itself counted: matching and tearing down a block recurse once per level.
inline constexpr std::size_t kMaxBlockDepth = 64;

// The built blocks, or the first error: "sub-rule '{}': {}" (a line that
// does not parse), "sub-rule block '{}' references undefined block '{}'",
// "sub-rule cycle detected: {}" (the path joined by " -> "),
// "sub-rule block '{}': SUB-RULE references nest deeper than {} blocks",
// "sub-rules '{}': '{}' has {} (strict mode)".
koru_common::Result<SubRuleBlocks, std::string> parse_sub_rules(
    const SubRules& raw, const koru_rules::RuleProviderTable& providers, bool strict,
    const koru_rules::RuleContext& context = {});

enum class VisitState : std::uint8_t { NotVisited, InProgress, Done };

using ReferenceGraph = std::map<std::string, std::vector<std::string>, std::less<>>;

// Depth-first visit of `name`: appends it to `order` after every block it
// references; a block met again while in progress is a cycle.
koru_common::Result<void, std::string> visit_block(const std::string& name, const ReferenceGraph& graph,
                                                   std::map<std::string, VisitState, std::less<>>& states,
                                                   std::vector<std::string>& path,
                                                   std::vector<std::string>& order);

}  // namespace koru_config::sub_rules_parser
