#pragma once
// DomainMatcher: a shared, thread-safe test "does this host belong to the
// set?" for sets that are not a plain domain list of their own: a fixed domain
// trie, a geosite code, a rule provider, several of these at once, or
// everything. Calling one has no side effect.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "koru_rules/rule_context.hpp"
#include "koru_trie/trie.hpp"

namespace koru_rules {

class DomainMatcherFn {
 public:
  virtual ~DomainMatcherFn() = default;
  virtual bool matches(std::string_view host) const = 0;
  bool operator()(std::string_view host) const { return matches(host); }
};

using DomainMatcher = std::shared_ptr<const DomainMatcherFn>;

namespace domain_matcher {

// DomainTrie::contains of an owned presence-only trie.
DomainMatcher trie_set(koru_trie::DomainTrie<> trie);
// True when a member is; members are asked in order, the first true ends the
// test; an empty list answers false.
DomainMatcher any_of(std::vector<DomainMatcher> members);
// The geosite test of a code (optionally "code@attr@attr") on the loaded
// sets; false without data or when the code does not resolve.
DomainMatcher geosite(std::shared_ptr<const GeoSiteSets> sets, std::string_view code);
// The provider's current rule set contains the host as a domain.
DomainMatcher rule_set(std::shared_ptr<RuleProvider> provider);
DomainMatcher always();

}  // namespace domain_matcher
}  // namespace koru_rules
