#pragma once
// Compilation of a rule list into a RuleProgram, with the clean-up passes that
// drop rules which can never be the first match: disabled rules (main list),
// rules that can never match, exact duplicates, domain rules shadowed by an
// earlier broader one with the same target, IP-CIDR rules covered by an
// earlier network with the same target, and everything after a catch-all to
// DIRECT.

#include "koru_tunnel/rule_program.hpp"
#include "koru_tunnel/rule_stats.hpp"

namespace koru_tunnel::rule_ir {

struct CompileCounts {
  std::size_t duplicates = 0, shadowed = 0, covered = 0, never_match = 0;
};

// `stats` only for the main list (disabled rules are skipped).
RuleProgram compile_rules(const RuleList& rules, const RuleStats* stats = nullptr,
                          CompileCounts* counts = nullptr);

// The rule-index trie over a whole list (every rule offered, before pruning).
koru_trie::DomainTrie<std::uint32_t> build_rule_domain_index(const RuleList& rules);

}  // namespace koru_tunnel::rule_ir
