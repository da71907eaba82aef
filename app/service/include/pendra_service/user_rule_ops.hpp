#pragma once
// A routing rule made from a free-form target (the assistant's add-rule
// action). Adding, deleting and saving the user's rules is the settings
// room's (rooms/settings.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include "pendra_service/settings_view.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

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
