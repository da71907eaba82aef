#pragma once
// The tunnel's routing state: the source rule list, its compiled program, the
// programs of the sub-rules blocks, the proxy table and the per-rule
// statistics. Immutable once built, shared by reference counting and replaced
// whole on every rule or proxy update; a routing keeps the snapshot it read
// for its whole duration, and its decision keeps it alive after a reload.

#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <koru_common/adapter.hpp>
#include <koru_trie/trie.hpp>

#include "koru_tunnel/rule_program.hpp"
#include "koru_tunnel/rule_stats.hpp"

namespace koru_tunnel {

// Adapter name -> outbound.
using ProxyTable = std::map<std::string, koru_common::AdapterPtr, std::less<>>;

// One compiled rule list with the rules it was compiled from.
struct CompiledList {
  rule_ir::SharedRuleList rules;
  std::shared_ptr<const rule_ir::RuleProgram> program;
};

// The list a connection is scanned against. The pointers live as long as
// the snapshot that gave them.
struct RuleListSelection {
  const rule_ir::RuleList* rules = nullptr;
  const rule_ir::RuleProgram* program = nullptr;
  RuleStats* stats = nullptr;  // the main list only: sub-rules blocks are never counted per rule
  bool named = false;          // chosen by a listener's block name
};

// The rule-index domain trie over a whole source list (every rule offered
// with its position, before pruning), kept with the list it indexes. The
// routing road matches through each program's own index and never reads
// this one, so it is built on its first read instead of on every update: a
// list of 300,000 rules spent a tenth of its start and 25 MB on it.
class RuleDomainIndex {
 public:
  explicit RuleDomainIndex(rule_ir::SharedRuleList rules) : rules_(std::move(rules)) {}
  const koru_trie::DomainTrie<std::uint32_t>& trie() const;

 private:
  rule_ir::SharedRuleList rules_;
  mutable std::once_flag built_;
  mutable koru_trie::DomainTrie<std::uint32_t> trie_;
};

struct RoutingSnapshot {
  rule_ir::SharedRuleList rules;
  std::shared_ptr<const RuleDomainIndex> rule_domain_index;
  std::shared_ptr<const rule_ir::RuleProgram> program;
  std::shared_ptr<const std::map<std::string, CompiledList, std::less<>>> sub_rule_programs;
  std::shared_ptr<const ProxyTable> proxies;
  RuleStatsPtr rule_stats;

  // An empty name selects the main list (never absent); another name the
  // sub-rules block of exactly that name, or none.
  std::optional<RuleListSelection> select_rule_list(std::string_view block, bool named) const;

  // The adapter registered under the name, or null.
  koru_common::AdapterPtr find_proxy(std::string_view name) const;

  // A snapshot with empty lists and tables.
  static std::shared_ptr<RoutingSnapshot> empty();
};

using SnapshotPtr = std::shared_ptr<const RoutingSnapshot>;

}  // namespace koru_tunnel
