// The rules list and its per-line parser.

#include "rules/rule_parser.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/net.hpp>
#include <koru_rules/parser.hpp>
#include <koru_rules/payload.hpp>
#include <koru_rules/rules.hpp>
#include <koru_trie/text.hpp>
#include "config_fail.hpp"

namespace koru_config::rule_parser {

using koru_common::fail;
using koru_common::Result;
using koru_common::RuleType;
using koru_rules::RulePtr;

namespace {

// These texts finish a sentence: check_rules and parse_sub_rules both print the rule line followed
// by "has" and one of them, so each must read on from that word, as in "has a dead domain
// payload".
constexpr std::string_view kEmptyHostPayload =
    "an empty payload — `rule_host()` is empty on host-less flows, so the rule silently matches every "
    "IP-literal destination; use 'IP-CIDR' or 'MATCH' to catch those";
constexpr std::string_view kEmptyKeyword =
    "an empty DOMAIN-KEYWORD payload — `contains(\"\")` is always true, so the rule silently matches every "
    "flow; use 'MATCH' to catch all";
constexpr std::string_view kEmptyRegex =
    "an empty DOMAIN-REGEX payload — the zero-width pattern matches every flow; use 'MATCH' to catch all";
constexpr std::string_view kDeadDomain = "a dead domain payload — it can never match a normalized host";

std::string_view trim(std::string_view s) { return koru_trie::text::trim(s); }

bool domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

bool only_domain_chars(std::string_view s) {
  for (char c : s)
    if (!domain_char(c)) return false;
  return true;
}

// Reads the first and last character, so the view must not be empty. The callers keep to this by
// testing `t.empty()` earlier in the same `||` chain.
bool edge_dot(std::string_view s) { return s.front() == '.' || s.back() == '.'; }

bool valid_pattern(std::string_view s) {
  return koru_rules::classify_domain_pattern(s) == koru_rules::DomainPatternClass::Valid;
}

// Splits at ',' into at most `n` pieces, the last keeping further commas.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t n) {
  std::vector<std::string_view> out;
  // At most n - 1 commas are consumed, so with n = 4 the line "RULE-SET,ads,PROXY,src,no-resolve"
  // gives "RULE-SET", "ads", "PROXY" and "src,no-resolve". A line without commas, even an empty
  // one, still gives one piece, which is why callers may read element 0 unchecked. The pieces are
  // views into `line` and live no longer than its text.
  while (out.size() + 1 < n) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) break;
    out.push_back(line.substr(0, comma));
    line.remove_prefix(comma + 1);
  }
  out.push_back(line);
  return out;
}

}  // namespace

// Recurses through rules that hold other rules and judges the payload only at the leaves, by rule
// type. The first finding wins, so a rule with two bad children reports one of them. For a
// sub-rule only the condition is examined; the rules inside the referenced block are checked by
// parse_sub_rules while it builds that block.
std::optional<std::string> dead_payload_warning(const koru_rules::RuleMatcher& rule) {
  if (const auto* any = rule.as_any()) {
    if (const auto* logic = dynamic_cast<const koru_rules::LogicRule*>(any)) {
      for (const auto& child : logic->children()) {
        if (auto found = dead_payload_warning(*child)) return found;
      }
      // Returning here keeps a logic rule's own payload out of the switch below, which is meant
      // for single rules.
      return std::nullopt;
    }
    if (const auto* sub = dynamic_cast<const koru_rules::SubRule*>(any)) {
      if (sub->condition()) return dead_payload_warning(*sub->condition());
      return std::nullopt;
    }
  }
  const std::string_view payload = rule.payload();
  switch (rule.rule_type()) {
    case RuleType::Domain: {
      // Tested before trimming because the two cases get different reasons: "" is reported as
      // matching IP-literal destinations, while a payload of spaces trims to nothing and is
      // reported as dead.
      if (payload.empty()) return std::string(kEmptyHostPayload);
      const std::string_view t = trim(payload);
      // The emptiness test has to stay first, since edge_dot reads the ends of the view.
      // ".example.com" and "example.com." both stop at edge_dot.
      if (t.empty() || edge_dot(t) || !valid_pattern(t) || !koru_common::net::is_valid_host(t)) {
        return std::string(kDeadDomain);
      }
      return std::nullopt;
    }
    case RuleType::DomainSuffix: {
      if (payload.empty()) return std::string(kEmptyHostPayload);
      const std::string_view t = trim(payload);
      // Unlike the DOMAIN case, a suffix is held to the allowed character set instead of having to
      // be a valid host by itself.
      if (t.empty() || edge_dot(t) || !only_domain_chars(t) || !valid_pattern(t))
        return std::string(kDeadDomain);
      return std::nullopt;
    }
    case RuleType::DomainKeyword:
      if (payload.empty()) return std::string(kEmptyKeyword);
      // A keyword is a fragment, so a dot at either end is accepted: ".ads." passes, whereas
      // "a..b" is dead. The payload is not trimmed here, so a space inside or around it fails the
      // character test.
      if (payload.find("..") != std::string_view::npos || !only_domain_chars(payload)) {
        return std::string(kDeadDomain);
      }
      return std::nullopt;
    case RuleType::DomainRegex:
      if (payload.empty()) return std::string(kEmptyRegex);
      return std::nullopt;
    case RuleType::DomainWildcard:
      // A result that tests true means the pattern was rejected, the reverse of a success flag.
      if (koru_rules::parser::validate_wildcard(payload)) return std::string(kDeadDomain);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The block is looked up before the condition is parsed, so an undefined block is the error
// reported when both are wrong. The new rule receives the block already stored in `blocks`, which
// therefore has to be built before any line that refers to it.
Result<RulePtr, ConfigError> build_sub_rule_ref(const koru_rules::sub_rule_cond::SubRuleLine& spec,
                                                const koru_rules::RuleProviderTable& providers,
                                                const SubRuleBlocks& blocks,
                                                const koru_rules::RuleContext& context) {
  const auto it = blocks.find(spec.block);
  if (it == blocks.end()) return invalid_document(fmt::format("sub-rule '{}' not defined", spec.block));
  if (!spec.condition) return RulePtr(koru_rules::sub_rules_parser::make_name(spec.block, it->second));
  // The condition takes two steps: its text becomes a logic payload, then that payload is compiled
  // into a matcher. Only a first-step error is wrapped with the SUB-RULE text; a second-step error
  // passes through unchanged. The rule itself is given the text as written, not the parsed form.
  auto condition = koru_rules::sub_rule_cond::parse_condition(*spec.condition);
  if (!condition)
    return invalid_document(
        fmt::format("SUB-RULE,{},{}: {}", *spec.condition, spec.block, condition.error()));
  auto matcher = koru_rules::logic::parse_logic_payload(*condition, context, providers);
  if (!matcher) return invalid_document(std::move(matcher.error()));
  std::optional<std::string_view> target;
  if (spec.target) target = *spec.target;
  return RulePtr(koru_rules::sub_rules_parser::make_rule(spec.block, it->second, std::move(*matcher),
                                                         *spec.condition, target));
}

Result<RulePtr, ConfigError> parse_rule_entry(std::string_view line,
                                              const koru_rules::RuleProviderTable& providers,
                                              const SubRuleBlocks& blocks,
                                              const koru_rules::RuleContext& context) {
  // The split serves only the RULE-SET branch, where a limit of 4 keeps all flags together in the
  // last field. The other branches parse the whole line again.
  std::vector<std::string_view> fields = split_fields(line, 4);
  for (auto& f : fields) f = trim(f);
  if (fields[0] == "RULE-SET") {
    // This guards the reads of fields 1 and 2 below. The fourth field is optional, and without it
    // the flag parser is handed nullopt.
    if (fields.size() < 3) return invalid_document(std::string("RULE-SET needs <name>,<adapter>"));
    std::optional<std::string_view> flags_text;
    if (fields.size() == 4) flags_text = fields[3];
    const koru_rules::parser::RuleFlags flags = koru_rules::parser::parse_rule_flags(flags_text);
    const auto provider = providers.get(fields[1]);
    if (!provider) return invalid_document(fmt::format("unknown rule-provider '{}'", fields[1]));
    return koru_rules::logic::expand_inner_placeholder(fields[1], *provider, fields[2], flags.skip_resolve,
                                                       flags.src);
  }
  // There are three outcomes: an error, a SUB-RULE line, or another alternative, which means the
  // line is not a SUB-RULE and goes on to the general grammar. The pointer form of get_if gives
  // null in that last case instead of throwing.
  auto sub = koru_rules::sub_rule_cond::parse_sub_rule(line);
  if (!sub) return invalid_document(std::move(sub.error()));
  if (const auto* spec = std::get_if<koru_rules::sub_rule_cond::SubRuleLine>(&*sub)) {
    return build_sub_rule_ref(*spec, providers, blocks, context);
  }
  auto rule = koru_rules::parser::parse_rule_line(line, context, providers);
  if (!rule) return invalid_document(std::move(rule.error()));
  return std::move(*rule);
}

Result<std::vector<RulePtr>, ConfigError> check_rules(std::span<const std::string> lines,
                                                      const koru_rules::RuleProviderTable& providers,
                                                      const SubRuleBlocks& blocks, bool strict,
                                                      const koru_rules::RuleContext& context) {
  std::vector<RulePtr> rules;
  rules.reserve(lines.size());
  for (const auto& raw : lines) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto rule = parse_rule_entry(line, providers, blocks, context);
    if (!rule) {
      // This test must come before the strict check and the warning. Placed later, a malformed
      // predicate would be dropped with a warning outside strict mode, and the remaining rules
      // would load without it.
      if (koru_rules::parser::check_rematch_name(line)) {
        return invalid_document(
            fmt::format("rules: malformed REMATCH-NAME predicate in '{}': {}", line, rule.error().message));
      }
      if (strict)
        return strict_refusal(
            fmt::format("rules: failed to parse '{}' (strict mode): {}", line, rule.error().message));
      koru_common::log::warn(kTarget,
                             fmt::format("Failed to parse rule '{}': {}", line, rule.error().message));
      continue;
    }
    // Outside strict mode a dead or match-all rule is only reported and still joins the list,
    // unlike a line that fails to parse.
    if (auto dead = dead_payload_warning(**rule)) {
      std::string message = fmt::format("rules: '{}' has {}", line, *dead);
      if (strict) return strict_refusal(fmt::format("{} (strict mode)", message));
      koru_common::log::warn(kTarget, message);
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace koru_config::rule_parser
