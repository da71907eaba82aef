#pragma once
// NameserverPolicy: the resolver's table that picks the nameservers for a
// query name from the "nameserver-policy" block. Arms are tried in
// configuration order and the first that matches wins; inside one Domains arm
// (consecutive plain-domain keys) the most specific pattern wins.
//
// Built once per configuration load and read by any number of tasks without
// locking. `Handle` is the resolver's shared nameserver handle (compared by
// identity).

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "koru_rules/domain_matcher.hpp"
#include "koru_trie/trie.hpp"

namespace koru_rules {

template <class Handle>
class NameserverPolicy {
 public:
  using List = std::vector<Handle>;
  // Consecutive plain-domain keys: the most specific pattern decides.
  struct Domains {
    koru_trie::DomainTrie<List> trie;
  };
  // A geosite or rule-set key.
  struct Custom {
    DomainMatcher matcher;
    List nameservers;
  };
  using PolicyArm = std::variant<Domains, Custom>;

  // Adds a plain-domain key to the current Domains arm (a new one starts
  // after a Custom arm). Returns whether the pattern was stored.
  bool add_domain(std::string_view pattern, List nameservers,
                  koru_trie::Duplicate dup = koru_trie::Duplicate::KeepFirst) {
    if (arms_.empty() || !std::holds_alternative<Domains>(arms_.back())) arms_.emplace_back(Domains{});
    note(nameservers);
    return std::get<Domains>(arms_.back()).trie.insert_lowercased(pattern, std::move(nameservers), dup);
  }

  // Starts a new, empty Domains arm: the next plain-domain keys go there
  // instead of joining the trie of the Domains arm before it.
  void start_domains_arm() { arms_.emplace_back(Domains{}); }

  void add_custom(DomainMatcher matcher, List nameservers) {
    note(nameservers);
    arms_.emplace_back(Custom{std::move(matcher), std::move(nameservers)});
  }

  // The nameservers of the first matching arm, or nullptr. The host may carry
  // a trailing dot, capitals and surrounding white space; a Custom arm's
  // matcher receives it unchanged.
  const List* find(std::string_view host) const {
    for (const PolicyArm& arm : arms_) {
      if (const auto* c = std::get_if<Custom>(&arm)) {
        if (c->matcher && c->matcher->matches(host)) return &c->nameservers;
        continue;
      }
      const auto& d = std::get<Domains>(arm);
      if (d.trie.len() == 0) continue;
      if (const List* found = d.trie.search(host)) return found;
    }
    return nullptr;
  }

  const std::vector<PolicyArm>& arms() const noexcept { return arms_; }
  // Every distinct handle named by any arm, in order of first appearance.
  const List& nameservers() const noexcept { return nameservers_; }
  bool empty() const noexcept { return arms_.empty(); }

 private:
  void note(const List& list) {
    for (const Handle& h : list)
      if (std::find(nameservers_.begin(), nameservers_.end(), h) == nameservers_.end())
        nameservers_.push_back(h);
  }

  std::vector<PolicyArm> arms_;
  List nameservers_;
};

}  // namespace koru_rules
