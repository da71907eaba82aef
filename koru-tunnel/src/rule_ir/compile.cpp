// Rule list -> RuleProgram, with the clean-up passes and the domain index.
#include <algorithm>
#include <memory_resource>

#include <koru_common/heap.hpp>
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

// A rule as the program holds it: its node and what it needs looked up.
struct Lowering {
  RuleNode node;
  bool needs_ip = false;
  bool needs_process = false;
  std::uint8_t marker = 0;  // SUB-RULE: 1, or 2 when it evaluates its block in full
};

// The node of a rule that can match (none: a pruned rule, logged).
std::optional<Lowering> lower_for_program(const koru_rules::RuleMatcher& rule, std::size_t index,
                                          CompileCounts& counts) {
  Lowering out;
  if (rule.rule_type() == RuleType::SubRules) {
    const auto* sub = dynamic_cast<const koru_rules::SubRule*>(rule.as_any());
    out.marker = std::uint8_t(1 + (sub != nullptr && sub->full_evaluation() ? 1 : 0));
  }
  if (rule.never_matches()) {
    ++counts.never_match;
    log_pruned("rule can never match \u2014 pruned", index, rule);
    return std::nullopt;
  }
  std::optional<RuleNode> lowered = lower_rule_object(rule);
  out.node = lowered ? fold_node(std::move(*lowered)) : RuleNode::of(NodeKind::Opaque);
  // A SUB-RULE always goes through its rule object.
  if (out.marker != 0) out.node = RuleNode::of(NodeKind::Opaque);
  out.needs_ip = rule.should_resolve_ip();
  out.needs_process = rule.should_find_process();
  if (out.node.kind == NodeKind::Never) {
    ++counts.never_match;
    log_pruned("rule folds to never-match \u2014 pruned", index, rule);
    return std::nullopt;
  }
  if (out.node.kind == NodeKind::Always) {
    out.node = RuleNode::of(NodeKind::MatchAll);
    out.needs_ip = out.needs_process = false;
  } else if (out.marker == 2) {
    out.needs_ip = out.needs_process = false;
  }
  return out;
}

// The key under which two rules are duplicates: the flags, the kind and the
// target ahead of the node's canonical key, as bytes; false for a rule that
// is never a duplicate.
bool duplicate_key(const koru_rules::RuleMatcher& rule, const Lowering& l, std::uint32_t adapter,
                   std::string& out) {
  auto key = canonical_key(l.node, rule.payload());
  if (!key) return false;
  out.clear();
  out += char('0' + int(l.needs_ip));
  out += char('0' + int(l.needs_process));
  out += char(std::uint8_t(rule.rule_type()));
  out.append(reinterpret_cast<const char*>(&adapter), sizeof adapter);
  out += *key;
  return true;
}

// The rules that can be a first match, in order, into `program.entries`
// (reserved for every rule, so its entries stay where they are). The
// clean-up passes' keys live in one scratch arena, freed in one go with the
// passes' tables when this returns, before the domain index is built.
void select_entries(const RuleList& rules, const RuleStats* stats, RuleProgram& program, CompileCounts& counts) {
  std::pmr::monotonic_buffer_resource scratch;
  // The duplicate keys are not kept: an earlier rule's key is made again
  // when its hash matches.
  KeyIndex dedup;
  dedup.reserve(rules.size());
  std::string earlier_key;
  const auto key_of = [&](std::uint32_t earlier) -> std::string_view {
    const koru_rules::RuleMatcher& rule = *rules[earlier];
    CompileCounts unused;
    std::optional<Lowering> l = lower_for_program(rule, earlier, unused);
    if (!l || !duplicate_key(rule, *l, program.intern_adapter(rule.adapter()), earlier_key)) earlier_key.clear();
    return earlier_key;
  };
  ShadowIndex shadow(&scratch);
  std::string tuple;
  CoverIndex cover_dst, cover_src;
  bool earlier_needs_ip = false;

  for (std::size_t index = 0; index < rules.size(); ++index) {
    if (!RuleStats::is_enabled(stats, index)) continue;
    if (index > UINT32_MAX) std::abort();  // "rule index exceeds u32"
    const koru_rules::RuleMatcher& rule = *rules[index];
    const RuleType type = rule.rule_type();
    std::optional<Lowering> lowered = lower_for_program(rule, index, counts);
    if (!lowered) continue;
    auto& [node, needs_ip, needs_process, marker] = *lowered;

    const std::uint32_t adapter = program.intern_adapter(rule.adapter());

    if (duplicate_key(rule, *lowered, adapter, tuple) && dedup.seen(tuple, std::uint32_t(index), key_of)) {
      ++counts.duplicates;
      continue;
    }
    const bool domain = node.kind == NodeKind::DomainExact || node.kind == NodeKind::DomainSuffix ||
                        node.kind == NodeKind::DomainKeyword || node.kind == NodeKind::DomainWildcard;
    if (domain && shadow.shadowed(node, rule.payload(), adapter)) {
      ++counts.shadowed;
      continue;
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

    const bool catch_all_direct = node.kind == NodeKind::MatchAll && rule.adapter() == "DIRECT";
    program.entries.push_back(
        CompiledRule{std::move(node), std::uint32_t(index), adapter, type, marker, needs_ip, needs_process});
    // The shadow index reads the entry's own text, which stays put.
    if (domain) shadow.record(program.entries.back().node, rule.payload(), adapter);
    program.needs_ip_resolution = program.needs_ip_resolution || needs_ip;
    program.needs_process_lookup = program.needs_process_lookup || needs_process;
    if (catch_all_direct) break;
    earlier_needs_ip = earlier_needs_ip || needs_ip;
  }
}

}  // namespace

RuleProgram compile_rules(const RuleList& rules, const RuleStats* stats, CompileCounts* counts_out) {
  RuleProgram program;
  program.entries.reserve(rules.size());
  CompileCounts counts;
  select_entries(rules, stats, program, counts);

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
    const auto indexable = [](const CompiledRule& e) {
      const NodeKind k = e.node.kind;
      return k == NodeKind::DomainExact || k == NodeKind::DomainSuffix || k == NodeKind::DomainWildcard;
    };
    program.domain_index.reserve(
        std::size_t(std::count_if(program.entries.begin(), program.entries.end(), indexable)));
    for (CompiledRule& e : program.entries) {
      if (!indexable(e)) continue;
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
