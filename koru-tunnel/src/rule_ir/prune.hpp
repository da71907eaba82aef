#pragma once
// The short-lived indexes of one compilation that find rules which can never
// be the first match: canonical keys (exact duplicates), the shadow index
// (domain rules covered by an earlier broader one with the same target) and
// the cover index (networks inside an earlier network with the same target).

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel::rule_ir {

// The canonical key of a node; none for kinds that are never duplicates.
std::optional<std::string> canonical_key(const RuleNode& node, std::string_view payload);

class ShadowIndex {
 public:
  bool shadowed(const RuleNode& node, std::string_view payload, std::uint32_t adapter) const;
  void record(const RuleNode& node, std::string_view payload, std::uint32_t adapter);

 private:
  bool suffix_walk(std::string_view name, std::uint32_t adapter) const;
  bool keyword_test(std::string_view text, std::uint32_t adapter) const;

  std::unordered_map<std::string, std::uint32_t> suffixes_;
  std::vector<std::pair<std::string, std::uint32_t>> keywords_;
  std::unordered_map<std::string, std::uint32_t> one_label_wildcards_;
};

class CoverIndex {
 public:
  bool covers(std::uint32_t adapter, const CidrPayload& net) const;
  void add(std::uint32_t adapter, const CidrPayload& net);

 private:
  struct Lists {
    std::vector<std::pair<u128, u128>> v4, v6;  // sorted, disjoint, not touching
  };
  std::unordered_map<std::uint32_t, Lists> by_adapter_;
};

}  // namespace koru_tunnel::rule_ir
