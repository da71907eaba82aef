// Rule list -> RuleProgram, with the clean-up passes and the domain index.
#include <memory_resource>

#include <koru_common/log.hpp>
#include <koru_rules/sub_rule.hpp>

#include "koru_tunnel/rule_compiler.hpp"
#include "rule_ir/prune.hpp"
#include "rule_ir/walk_index.hpp"

namespace koru_tunnel::rule_ir {

namespace {
constexpr std::string_view kTarget = "koru_tunnel::rule_ir";

void log_pruned(std::string_view what, std::size_t index, const koru_rules::RuleMatcher& rule) {
  koru_common::log::info(kTarget, what,
                         {{"index", index},
                          {"rule_type", keyword(rule.rule_type())},
                          {"payload", rule.payload()},
                          {"adapter", rule.adapter()}});
}
}  // namespace

RuleProgram compile_rules(const RuleList& rules, const RuleStats* stats, CompileCounts* counts_out) {
  RuleProgram program;
  program.entries.reserve(rules.size());
  CompileCounts counts;
  // The clean-up passes' keys live in one scratch arena, freed in one go.
  std::pmr::monotonic_buffer_resource scratch;
  TextTable dedup(&scratch);
  dedup.reserve(rules.size());
  ShadowIndex shadow(&scratch);
  std::string tuple;
  CoverIndex cover_dst, cover_src;
  bool earlier_needs_ip = false;

  for (std::size_t index = 0; index < rules.size(); ++index) {
    if (!RuleStats::is_enabled(stats, index)) continue;
    const koru_rules::RuleMatcher& rule = *rules[index];
    const RuleType type = rule.rule_type();
    std::uint8_t marker = 0;
    if (type == RuleType::SubRules) {
      const auto* sub = dynamic_cast<const koru_rules::SubRule*>(rule.as_any());
      marker = std::uint8_t(1 + (sub != nullptr && sub->full_evaluation() ? 1 : 0));
    }
    if (rule.never_matches()) {
      ++counts.never_match;
      log_pruned("rule can never match \u2014 pruned", index, rule);
      continue;
    }
    std::optional<RuleNode> lowered = lower_rule_object(rule);
    RuleNode node = lowered ? fold_node(std::move(*lowered)) : RuleNode::of(NodeKind::Opaque);
    // A SUB-RULE always goes through its rule object.
    if (marker != 0) node = RuleNode::of(NodeKind::Opaque);
    bool needs_ip = rule.should_resolve_ip();
    bool needs_process = rule.should_find_process();
    if (node.kind == NodeKind::Never) {
      ++counts.never_match;
      log_pruned("rule folds to never-match \u2014 pruned", index, rule);
      continue;
    }
    if (node.kind == NodeKind::Always) {
      node = RuleNode::of(NodeKind::MatchAll);
      needs_ip = needs_process = false;
    } else if (marker == 2) {
      needs_ip = needs_process = false;
    }

    const std::uint32_t adapter = program.intern_adapter(rule.adapter());

    if (auto key = canonical_key(node, rule.payload())) {
      // The flags, the kind and the target ahead of the key, as bytes.
      tuple.clear();
      tuple += char('0' + int(needs_ip));
      tuple += char('0' + int(needs_process));
      tuple += char(std::uint8_t(type));
      tuple.append(reinterpret_cast<const char*>(&adapter), sizeof adapter);
      tuple += *key;
      if (!dedup.put(tuple, 0, false)) {
        ++counts.duplicates;
        continue;
      }
    }
    if (node.kind == NodeKind::DomainExact || node.kind == NodeKind::DomainSuffix ||
        node.kind == NodeKind::DomainKeyword || node.kind == NodeKind::DomainWildcard) {
      if (shadow.shadowed(node, rule.payload(), adapter)) {
        ++counts.shadowed;
        continue;
      }
      shadow.record(node, rule.payload(), adapter);
    }
    if (node.kind == NodeKind::IPCIDR) {
      const auto& net = std::get<CidrPayload>(node.payload);
      CoverIndex& cover = net.src ? cover_src : cover_dst;
      if (cover.covers(adapter, net) && !(needs_ip && !earlier_needs_ip)) {
        ++counts.covered;
        continue;
      }
      cover.add(adapter, net);
    }
    if (index > UINT32_MAX) std::abort();  // "rule index exceeds u32"

    const bool catch_all_direct = node.kind == NodeKind::MatchAll && rule.adapter() == "DIRECT";
    program.entries.push_back(
        CompiledRule{std::move(node), std::uint32_t(index), adapter, type, marker, needs_ip, needs_process});
    program.needs_ip_resolution = program.needs_ip_resolution || needs_ip;
    program.needs_process_lookup = program.needs_process_lookup || needs_process;
    if (catch_all_direct) break;
    earlier_needs_ip = earlier_needs_ip || needs_ip;
  }

  if (program.entries.size() < rules.size()) {
    KORU_LOG(Debug, kTarget, "rule IR clean-up passes pruned rules",
             {{"source", rules.size()},
              {"live", program.entries.size()},
              {"duplicates", counts.duplicates},
              {"shadowed", counts.shadowed},
              {"covered", counts.covered},
              {"never_match", counts.never_match}});
  }

  program.has_domain_index = program.entries.size() > kDomainIndexThreshold;
  if (program.has_domain_index) {
    for (CompiledRule& e : program.entries) {
      const NodeKind k = e.node.kind;
      if (k != NodeKind::DomainExact && k != NodeKind::DomainSuffix && k != NodeKind::DomainWildcard)
        continue;
      if (index_domain_rule(program.domain_index, e.rule_index, e.rule_type, rules[e.rule_index]->payload()))
        e.node = RuleNode::of(NodeKind::DomainIndexed);
    }
    program.domain_index.seal();
    for (const CompiledRule& e : program.entries)
      if (e.node.kind != NodeKind::DomainIndexed) program.walk_entries.push_back(e);
    program.walk_index = build_walk_index(program.walk_entries);
  }
  program.source_rule_count = rules.size();
  if (counts_out != nullptr) *counts_out = counts;
  return program;
}

koru_trie::DomainTrie<std::uint32_t> build_rule_domain_index(const RuleList& rules) {
  koru_trie::DomainTrie<std::uint32_t> trie;
  for (std::size_t i = 0; i < rules.size(); ++i)
    index_domain_rule(trie, i, rules[i]->rule_type(), rules[i]->payload());
  trie.seal();
  return trie;
}

}  // namespace koru_tunnel::rule_ir
