// Selecting the list a connection is scanned against.
#include "koru_tunnel/routing_snapshot.hpp"

#include "koru_tunnel/rule_compiler.hpp"

namespace koru_tunnel {

// Picks the rules, compiled program and statistics a connection is matched with, looks up proxies
// by name, and builds a snapshot whose tables are allocated but hold nothing. A non-empty block
// name that is unknown gives nullopt and does not fall back to the main list; a sub-rule list
// comes without statistics. The selection is built from raw pointers, so the snapshot must be kept
// alive while it is used.
std::optional<RuleListSelection> RoutingSnapshot::select_rule_list(std::string_view block, bool named) const {
  if (block.empty()) return RuleListSelection{rules.get(), program.get(), rule_stats.get(), named};
  if (!sub_rule_programs) return std::nullopt;
  const auto it = sub_rule_programs->find(block);
  if (it == sub_rule_programs->end()) return std::nullopt;
  return RuleListSelection{it->second.rules.get(), it->second.program.get(), nullptr, named};
}

koru_common::AdapterPtr RoutingSnapshot::find_proxy(std::string_view name) const {
  if (!proxies) return nullptr;
  const auto it = proxies->find(name);
  return it == proxies->end() ? nullptr : it->second;
}

std::shared_ptr<RoutingSnapshot> RoutingSnapshot::empty() {
  auto s = std::make_shared<RoutingSnapshot>();
  auto rules = std::make_shared<rule_ir::RuleList>();
  s->program = std::make_shared<rule_ir::RuleProgram>();
  // The index must get the pointer before the next line moves it away; both then share one list.
  s->rule_domain_index = std::make_shared<RuleDomainIndex>(rules);
  s->rules = std::move(rules);
  s->sub_rule_programs = std::make_shared<std::map<std::string, CompiledList, std::less<>>>();
  s->proxies = std::make_shared<ProxyTable>();
  s->rule_stats = std::make_shared<RuleStats>(0);
  return s;
}

}  // namespace koru_tunnel

namespace koru_tunnel {

// Built on the first call; concurrent first callers wait in call_once for that single build.
const koru_trie::DomainTrie<std::uint32_t>& RuleDomainIndex::trie() const {
  std::call_once(built_, [this] { trie_ = rule_ir::build_rule_domain_index(*rules_); });
  return trie_;
}

}  // namespace koru_tunnel
