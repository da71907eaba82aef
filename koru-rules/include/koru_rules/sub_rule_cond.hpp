#pragma once
// SUB-RULE lines and their conditions.
//
//   SUB-RULE,block                                  name form
//   SUB-RULE,(DOMAIN-SUFFIX,a.com),block[,FALLBACK] condition form
//
// A condition is an expression over parenthesised items: "|" (or), "&"
// (and), "!" (not), from weakest to strongest, with the functional forms
// (AND,(item,...)), (OR,(...)) and (NOT,(item)). Nesting is limited to 64
// levels.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "koru_common/result.hpp"

namespace koru_rules::sub_rule_cond {

inline constexpr std::size_t kMaxDepth = 64;

struct SubRuleLine {
  std::string block;
  std::optional<std::string> condition;  // as written, outer parentheses included
  std::optional<std::string> target;     // the fallback target, never empty
  friend bool operator==(const SubRuleLine&, const SubRuleLine&) = default;
};

// Not a SUB-RULE line: the caller goes on with the ordinary rule-line parser.
struct NotSubRule {
  friend bool operator==(NotSubRule, NotSubRule) = default;
};

using ParseSubRuleResult = koru_common::Result<std::variant<NotSubRule, SubRuleLine>, std::string>;
ParseSubRuleResult parse_sub_rule(std::string_view line);

struct Condition;

struct ConditionLeaf {
  std::string type;       // upper case keyword
  std::string payload;    // trimmed, never empty
  std::string rule_text;  // type "," everything after the type's comma as written
};

struct Condition {
  enum class Kind : std::uint8_t { Leaf, And, Or, Not };
  Kind kind = Kind::Leaf;
  ConditionLeaf leaf;               // Leaf
  std::vector<Condition> children;  // And / Or: the operands; Not: exactly one

  static Condition make_leaf(ConditionLeaf l) {
    Condition c;
    c.leaf = std::move(l);
    return c;
  }
  static Condition make(Kind k, std::vector<Condition> children) {
    Condition c;
    c.kind = k;
    c.children = std::move(children);
    return c;
  }
};

koru_common::Result<Condition, std::string> parse_condition(std::string_view text);

// Every leaf of the tree, last written leaf first.
std::vector<const ConditionLeaf*> collect_leaf_rules(const Condition& condition);

}  // namespace koru_rules::sub_rule_cond
