#pragma once
// Adding, deleting and saving the user's own routing rules, their core rule
// lines, and a rule made from a free-form target. Called by
// PendraService::add_user_rule, PendraService::delete_user_rule,
// PendraService::save_user_rules and PendraService::user_rule_lines (the
// connect flow) with the service's settings room; rule_from_target by the
// assistant's add-rule action.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include "pendra_service/settings_view.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

// Checks the rule with the compiler's user-rule check (its refusal text on
// failure), appends it as [type trimmed, value trimmed, target trimmed and
// upper-cased] and writes the file. A failed write is returned; the rule
// stays in memory. Returns the whole list.
koru_common::Result<std::vector<UserRule>, std::string> add_user_rule(SettingsRoom& m,
                                                                      std::string_view type,
                                                                      std::string_view value,
                                                                      std::string_view target);

// Removes the rule at `index` and writes the file; "index out of range: {}
// （当前共 {} 条规则）" past the end. Returns the whole list.
koru_common::Result<std::vector<UserRule>, std::string> delete_user_rule(SettingsRoom& m,
                                                                         std::size_t index);

// Writes the list to "user_rules.json".
koru_common::Result<void, std::string> save_user_rules(SettingsRoom& m);

// A copy of the list.
std::vector<UserRule> user_rules_copy(SettingsRoom& m);

// The core rule lines of the rules the compiler accepts, in list order.
std::vector<std::string> user_rule_lines(SettingsRoom& m);

struct TargetRule {
  std::string type;   // "IP-CIDR" or "DOMAIN-SUFFIX"
  std::string value;
  friend bool operator==(const TargetRule&, const TargetRule&) = default;
};

// A domain, an address, an address range or a URL as a rule: the URL's host
// (port dropped), brackets removed; a range's prefix at most 32 (IPv4) or
// 128 (IPv6); an address as its /32 or /128; a dotted name of letters,
// digits, "-", "." and "_" as a domain suffix.
koru_common::Result<TargetRule, std::string> rule_from_target(std::string_view text);

}  // namespace pendra_service
