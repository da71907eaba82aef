// Sub-rule blocks in dependency order.

#include "rules/sub_rules_parser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_rules/parser.hpp>
#include <koru_rules/sub_rule_cond.hpp>
#include <koru_trie/text.hpp>
#include "config_fail.hpp"

namespace koru_config::sub_rules_parser {

using koru_common::fail;
using koru_common::Result;

// Depth-first walk that appends a block to `order` only after everything it references: if A
// refers to B and B to C, the result is C, B, A. The caller passes the same `states`, `path` and
// `order` for every starting block, so a block reached from an earlier start is Done and is not
// added twice. After an error these are left half filled and must not be used further.
Result<void, ConfigError> visit_block(const std::string& name, const ReferenceGraph& graph,
                                      std::map<std::string, VisitState, std::less<>>& states,
                                      std::vector<std::string>& path, std::vector<std::string>& order) {
  // An explicit stack: a chain of blocks as long as the document allows must
  // not run the thread out of stack.
  struct Frame {
    std::string name;
    // Points into `graph`, which must stay unchanged during the walk. Null stands for a block with
    // no graph entry and is treated as having no references.
    const std::vector<std::string>* refs;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& block) -> Result<void, ConfigError> {
    VisitState& state = states[block];
    if (state == VisitState::Done) return {};
    // InProgress means the block is still on the current path, so this reference closes a loop.
    // With A referring to B and B back to A, `path` holds A, B and the message ends "A -> B -> A".
    if (state == VisitState::InProgress) {
      return invalid_document(
          fmt::format("sub-rule cycle detected: {} -> {}", fmt::join(path, " -> "), block));
    }
    state = VisitState::InProgress;
    path.push_back(block);
    const auto it = graph.find(block);
    stack.push_back(Frame{block, it != graph.end() ? &it->second : nullptr});
    return {};
  };
  if (auto entered = enter(name); !entered) return entered;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.refs != nullptr && top.next < top.refs->size()) {
      // The index is advanced before entering because enter may grow `stack` and leave `top`
      // dangling. `next` refers to a string in the graph, so it stays valid.
      const std::string& next = (*top.refs)[top.next++];
      if (auto entered = enter(next); !entered) return entered;
      continue;
    }
    path.pop_back();
    // The name is needed as a key here, so this must precede the move on the next line.
    states[top.name] = VisitState::Done;
    order.push_back(std::move(top.name));
    stack.pop_back();
  }
  return {};
}

Result<SubRuleBlocks, ConfigError> parse_sub_rules(const SubRules& raw,
                                                   const koru_rules::RuleProviderTable& providers,
                                                   bool strict, const koru_rules::RuleContext& context) {
  // Block names in byte order; the raw map keeps none.
  std::vector<std::string> names;
  names.reserve(raw.size());
  for (const auto& [name, lines] : raw) names.push_back(name);
  // Sorting makes the block order, and thus which error is reported first, independent of the raw
  // map's iteration order.
  std::sort(names.begin(), names.end());

  ReferenceGraph graph;
  for (const auto& name : names) {
    // Creates an entry even for a block without references, which the later `graph.at(name)`
    // relies on.
    auto& refs = graph[name];
    for (const auto& line : raw.at(name)) {
      auto sub = koru_rules::sub_rule_cond::parse_sub_rule(line);
      if (!sub) return invalid_document(fmt::format("sub-rule '{}': {}", name, sub.error()));
      const auto* spec = std::get_if<koru_rules::sub_rule_cond::SubRuleLine>(&*sub);
      if (!spec) continue;
      // Rejecting unknown names here ensures that every reference in the graph is itself a block,
      // so the `depths.at(next)` lookup below finds it.
      if (!raw.contains(spec->block)) {
        return invalid_document(
            fmt::format("sub-rule block '{}' references undefined block '{}'", name, spec->block));
      }
      refs.push_back(spec->block);
    }
  }

  std::map<std::string, VisitState, std::less<>> states;
  for (const auto& name : names) states.emplace(name, VisitState::NotVisited);
  std::vector<std::string> path;
  std::vector<std::string> order;
  for (const auto& name : names) {
    if (auto visited = visit_block(name, graph, states, path, order); !visited)
      return fail(std::move(visited.error()));
  }
  // `order` has every block after the blocks it references.
  std::map<std::string_view, std::size_t, std::less<>> depths;
  for (const auto& name : order) {
    std::size_t depth = 1;
    // A block without references has depth 1 and others are one deeper than their deepest
    // reference: for A -> B -> C, C is 1, B is 2 and A is 3. A depth equal to the limit is
    // accepted.
    for (const auto& next : graph.at(name)) depth = std::max(depth, depths.at(next) + 1);
    if (depth > kMaxBlockDepth) {
      return invalid_document(fmt::format(
          "sub-rule block '{}': SUB-RULE references nest deeper than {} blocks", name, kMaxBlockDepth));
    }
    depths.emplace(name, depth);
  }

  SubRuleBlocks built;
  for (const auto& name : order) {
    const auto& lines = raw.at(name);
    if (lines.empty()) {
      koru_common::log::warn(kTarget,
                             fmt::format("sub-rule block '{}' has no rules; will always fall through", name),
                             {{"block", name}});
    }
    koru_rules::RuleBlock block;
    for (const auto& raw_line : lines) {
      const std::string_view line = koru_trie::text::trim(raw_line);
      if (line.empty() || line.front() == '#') continue;
      // Passing `built` works because of the dependency order: blocks named by a SUB-RULE line are
      // already in it. A parse failure ends the load in either mode, unlike in check_rules;
      // `strict` matters only for the payload check below.
      auto rule = rule_parser::parse_rule_entry(line, providers, built, context);
      if (!rule) return fail(std::move(rule.error()).with_context(fmt::format("sub-rule '{}': ", name)));
      if (auto dead = rule_parser::dead_payload_warning(**rule)) {
        std::string message = fmt::format("sub-rules '{}': '{}' has {}", name, line, *dead);
        if (strict) return strict_refusal(fmt::format("{} (strict mode)", message));
        koru_common::log::warn(kTarget, message);
      }
      block.push_back(std::move(*rule));
    }
    // The block becomes const and shared at this point, so later rules that refer to it hold the
    // same block and cannot alter it.
    built.emplace(name, std::make_shared<const koru_rules::RuleBlock>(std::move(block)));
  }
  return built;
}

}  // namespace koru_config::sub_rules_parser
