#pragma once
// The "format" of a rule provider: how its payload is stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_rules {

enum class RuleSetFormat : std::uint8_t { Yaml = 0, Text = 1, Mrs = 2 };

namespace rule_set {

// "yaml", "text" or "mrs" in any ASCII letter case; anything else fails with
// "unsupported rule-set format: <the lower-cased value>".
koru_common::Result<RuleSetFormat, std::string> parse_format(std::string_view value);

}  // namespace rule_set
}  // namespace koru_rules
