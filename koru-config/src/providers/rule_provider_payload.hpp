#pragma once
// The entry list of a YAML rule-set payload: a mapping whose "payload" key
// holds a sequence of rule texts; and the REMATCH-NAME filter of the lines.

#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_rules/rule_context.hpp>
#include <koru_rules/rule_set.hpp>

namespace koru_config::rule_provider_payload {

// Reads a YAML rule-set payload and returns its text items, each trimmed of
// Unicode white space, in order; items left empty are skipped. Errors:
// - "rule-set yaml exceeds the nesting-depth limit": the text fails the
//   nesting pre-check (koru_common::yaml::fits_default_stack); nothing parsed.
// - "rule-set yaml parse error: {cause}": the YAML reader refused the text;
//   the cause is the reader's own message as the provider-payload parse gives
//   it (for a reader error "line {} column {}: {}", or the parse-thread
//   failure).
// - "rule-set yaml missing 'payload' key": the document is not a non-empty
//   mapping with the key "payload" (a sequence, a scalar, an empty document).
// - "rule-set 'payload' is not a sequence": the "payload" value is not a
//   sequence (null included).
// - "rule-set 'payload' item {} is not a string" (zero-based index): only with
//   `item_check`; without it, items that are not texts are skipped.
// The parse runs on the "yaml-parse" thread with its large stack.
koru_common::Result<std::vector<std::string>, std::string> parse_payload(std::string_view text,
                                                                         bool item_check);

inline constexpr std::string_view kTarget = "koru_config::rule_provider";

// The payload lines to keep, in order: a line using REMATCH-NAME that is not a
// valid payload line of `behavior` is dropped with the warning
// "rule-set payload: dropping malformed REMATCH-NAME entry '{}'"; every other
// line is kept unchanged.
std::vector<std::string> drop_bad_rematch_entries(std::vector<std::string> lines,
                                                  koru_rules::RuleSetBehavior behavior,
                                                  const koru_rules::RuleContext& context = {});

}  // namespace koru_config::rule_provider_payload
