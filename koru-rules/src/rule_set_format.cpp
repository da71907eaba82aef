/*
 * Maps a format name to a RuleSetFormat, ignoring ASCII case; an unknown or empty name gives an
 * error that quotes the lowercased text.
 */
#include "koru_rules/rule_set_format.hpp"

#include <fmt/format.h>

#include "koru_trie/text.hpp"

namespace koru_rules::rule_set {

koru_common::Result<RuleSetFormat, std::string> parse_format(std::string_view value) {
  const std::string v = koru_trie::text::ascii_lowercase(value);
  if (v == "yaml") return RuleSetFormat::Yaml;
  if (v == "text") return RuleSetFormat::Text;
  if (v == "mrs") return RuleSetFormat::Mrs;
  return koru_common::fail(fmt::format("unsupported rule-set format: {}", v));
}

}  // namespace koru_rules::rule_set
