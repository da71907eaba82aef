// The entry list of a YAML rule-set payload and the REMATCH-NAME filter.

#include "providers/rule_provider_payload.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/yaml.hpp>
#include "document/yaml_parse.hpp"
#include <koru_rules/parser.hpp>

namespace koru_config::rule_provider_payload {

using koru_common::fail;
using koru_common::Result;

Result<std::vector<std::string>, std::string> parse_payload(std::string_view text, bool item_check) {
  if (!koru_common::yaml::fits_default_stack(text)) {
    return fail(std::string("rule-set yaml exceeds the nesting-depth limit"));
  }
  auto parsed = yaml::parse_with_big_stack_provider(text);
  if (!parsed) return fail(fmt::format("rule-set yaml parse error: {}", parsed.error().message));
  const yaml_tree::Json& doc = *parsed;
  const auto payload = doc.find("payload");  // end() when doc is no mapping
  if (payload == doc.end()) return fail(std::string("rule-set yaml missing 'payload' key"));
  const yaml_tree::Json& list = *payload;
  if (!list.is_array()) return fail(std::string("rule-set 'payload' is not a sequence"));

  std::vector<std::string> entries;
  entries.reserve(list.size());
  std::size_t index = 0;
  for (const auto& item : list) {
    if (item.is_string()) {
      const auto trimmed = koru_common::unicode_text::trim(item.get_ref<const std::string&>());
      if (!trimmed.empty()) entries.emplace_back(trimmed);
    } else if (item_check) {
      return fail(fmt::format("rule-set 'payload' item {} is not a string", index));
    }
    ++index;
  }
  return entries;
}

std::vector<std::string> drop_bad_rematch_entries(std::vector<std::string> lines,
                                                  koru_rules::RuleSetBehavior behavior,
                                                  const koru_rules::RuleContext& context) {
  std::vector<std::string> kept;
  kept.reserve(lines.size());
  for (auto& line : lines) {
    if (koru_rules::parser::check_rematch_name(line) &&
        !koru_rules::rule_set::parse_payload_line(behavior, line, context)) {
      koru_common::log::warn(
          kTarget, fmt::format("rule-set payload: dropping malformed REMATCH-NAME entry '{}'", line));
      continue;
    }
    kept.push_back(std::move(line));
  }
  return kept;
}

}  // namespace koru_config::rule_provider_payload
