/*
 * Turns the text of one rule into a rule object or an error text. parse_rule_line is the entry: it
 * sends AND, OR and NOT to parse_logic, handles MATCH and the regex kinds itself, and hands other
 * keywords to dispatch, which calls the builder for that kind. Logic rules recurse: parse_logic
 * splits its payload into groups, and parse_inner_rule rewrites each one as a full line with a
 * placeholder target and gives it back to parse_rule_line one level deeper. The pieces passed
 * around are string views, so the line must stay alive until the parse returns.
 */
#include "koru_rules/parser.hpp"

#include <fmt/format.h>

#include "group_scan.hpp"
#include "kinds.hpp"
#include "koru_rules/rules.hpp"
#include "koru_trie/text.hpp"
#include "unicode_case.hpp"

namespace koru_rules::parser {
namespace {

using koru_common::fail;

std::string_view keyword_of(RuleType t) noexcept { return koru_common::to_string(t); }

// The text without leading Unicode white space.
std::string_view trim_start(std::string_view s) noexcept {
  // The pointer subtraction needs trim to return a view into s; the distance is the number of
  // leading bytes dropped. An empty result is answered first, so nothing depends on where an empty
  // view points.
  const std::string_view t = koru_trie::text::trim(s);
  if (t.empty()) return s.substr(s.size());
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Expects upper case. Both callers fold the word with ascii_upper first, which is why "and" works
// as a logic type.
bool is_logic_word(std::string_view upper) noexcept {
  return upper == "AND" || upper == "OR" || upper == "NOT";
}

// Compares exactly, so a caller that accepts other casing must fold first, as is_typed_group does.
bool is_regex_keyword(std::string_view kw) noexcept {
  return kw == "DOMAIN-REGEX" || kw == "PROCESS-NAME-REGEX" || kw == "PROCESS-PATH-REGEX";
}

// Cuts text at its first `max_cuts` commas.
std::vector<std::string_view> cut_fields(std::string_view text, std::size_t max_cuts) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Yields at least one and at most max_cuts + 1 pieces, and the last keeps its commas: with
  // max_cuts 3, "a,b,c,d,e" becomes "a", "b", "c" and "d,e".
  while (out.size() < max_cuts) {
    const auto comma = text.find(',', start);
    if (comma == std::string_view::npos) break;
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// The regex kinds: payload between the first and the last comma of the line.
struct RegexFields {
  std::string_view payload, target;
};
koru_common::Result<RegexFields, std::string> cut_regex_line(std::string_view line) {
  const auto first = line.find(',');
  if (first == std::string_view::npos) return fail(fmt::format("rule needs at least 3 parts: {}", line));
  const std::string_view rest = line.substr(first + 1);
  // A pattern may hold commas itself, so the target is what follows the last one:
  // "DOMAIN-REGEX,^a{1,3}$,PROXY" gives the payload "^a{1,3}$" and the target "PROXY". This form
  // has no room for a flags field.
  const auto last = rest.rfind(',');
  if (last == std::string_view::npos) return fail(fmt::format("rule needs at least 3 parts: {}", line));
  return RegexFields{trim(rest.substr(0, last)), trim(rest.substr(last + 1))};
}

// Parses TYPE,(groups),TARGET. The caller must already have found a comma and a logic word before
// it, since neither is checked again here.
RuleResult parse_logic(std::string_view line, std::string_view type_word, const RuleContext& ctx,
                       const RuleProviderTable& providers, std::size_t depth) {
  const std::string t = detail::ascii_upper(type_word);
  // Checked before any recursion, so deeply nested input ends in an error instead of using up the
  // stack. Depth kMaxLogicDepth - 1 is the last one accepted.
  if (depth > kMaxLogicDepth - 1)
    return fail(fmt::format("{} rule: nesting exceeds {} levels", t, kMaxLogicDepth));
  std::string_view rest = trim_start(line.substr(line.find(',') + 1));
  if (rest.empty() || rest.front() != '(')
    return fail(fmt::format("{} rule: expected '(' after rule type, got: {}", t, rest));
  const auto end = find_group_end(rest);
  if (!end) return fail(fmt::format("{} rule: unbalanced parentheses", t));
  const std::string_view after = trim_start(rest.substr(*end + 1));
  if (after.empty() || after.front() != ',')
    return fail(fmt::format("{} rule: expected ',ADAPTER' after payload", t));
  const std::string_view target = trim(after.substr(after.rfind(',') + 1));
  if (target.empty()) return fail(fmt::format("{} rule: missing adapter", t));
  // end is at least 1 because rest starts with '(', so the subtraction cannot wrap. For
  // "AND,((DOMAIN,a),(NETWORK,udp)),PROXY" end is 25, and the 24 bytes between the outer
  // parentheses, "(DOMAIN,a),(NETWORK,udp)", split into "DOMAIN,a" and "NETWORK,udp".
  auto groups = parse_logic_group(rest.substr(1, *end - 1));
  if (!groups) return fail(fmt::format("{} rule: {}", t, groups.error()));
  if (groups->empty()) return fail(fmt::format("{} rule: empty payload", t));
  std::vector<RulePtr> children;
  children.reserve(groups->size());
  for (std::string_view g : *groups) {
    auto child = parse_inner_rule(trim(g), ctx, providers, depth + 1);
    // The first bad child ends the parse. Each level puts its own type in front, so the message
    // shows the path to the error, as in "AND rule: NOT rule: empty payload".
    if (!child) return fail(fmt::format("{} rule: {}", t, child.error()));
    children.push_back(std::move(*child));
  }
  // NOT can be the fallback only because no word other than the three logic words gets here.
  const RuleType type = t == "AND" ? RuleType::AND : t == "OR" ? RuleType::OR : RuleType::NOT;
  if (type == RuleType::NOT && children.size() != 1)
    return fail(fmt::format("NOT rule requires exactly 1 inner rule, got {}", children.size()));
  return RulePtr(std::make_unique<LogicRule>(type, std::move(children), intern_adapter_name(target)));
}

// Selects the builder by keyword length first and then by an exact, case-sensitive comparison. A
// new keyword must go under the case for its length, or it ends in the unknown-type error. The
// texts arrive trimmed; flags_text is none when the line had no fourth field.
RuleResult dispatch(std::string_view line, std::string_view kw, std::string_view payload,
                    std::string_view target_text, std::optional<std::string_view> flags_text,
                    const RuleContext& ctx, const RuleProviderTable& providers) {
  // A lambda, so that the adapter name is interned only once a kind has matched and its early
  // checks have passed.
  auto target = [&] { return intern_adapter_name(target_text); };
  switch (kw.size()) {
    case 3:
      if (kw == "UID") return kinds::uid(payload, target());
      break;
    case 4:
      if (kw == "DSCP") return kinds::dscp(payload, target());
      break;
    case 5:
      if (kw == "GEOIP") {
        // Without an index the flags are not parsed, and both are passed as false.
        if (!ctx.geoip_index) return kinds::geoip(kw, payload, target(), ctx, false, false);
        const RuleFlags f = parse_rule_flags(flags_text);
        return kinds::geoip(kw, payload, target(), ctx, f.src, f.skip_resolve);
      }
      break;
    case 6:
      if (kw == "DOMAIN") return kinds::domain(payload, target());
      if (kw == "IP-ASN") {
        const RuleFlags f = parse_rule_flags(flags_text);
        return kinds::ip_asn(kw, payload, target(), ctx, f.src, f.skip_resolve);
      }
      break;
    case 7:
      if (kw == "GEOSITE") {
        const auto at = payload.find('@');
        // With no '@', at is npos and the whole payload is the category. "@ads" has an empty part
        // before the '@' and is refused here.
        if (trim(payload.substr(0, at)).empty())
          return fail(std::string("GEOSITE rule requires a category name"));
        return kinds::geosite(payload, target(), ctx);
      }
      if (kw == "NETWORK") return kinds::network(payload, target());
      if (kw == "IP-CIDR") {
        const RuleFlags f = parse_rule_flags(flags_text);
        return kinds::ip_cidr(payload, target(), f.src, f.skip_resolve);
      }
      if (kw == "IN-PORT") return kinds::in_port(payload, target());
      if (kw == "IN-NAME") return kinds::in_name(payload, target());
      if (kw == "IN-TYPE") return kinds::in_type(payload, target());
      if (kw == "IN-USER") return kinds::in_user(payload, target());
      break;
    case 8:
      if (kw == "IP-CIDR6") {
        const RuleFlags f = parse_rule_flags(flags_text);
        return kinds::ip_cidr(payload, target(), f.src, f.skip_resolve);
      }
      if (kw == "SRC-PORT") return kinds::port(payload, target(), true);
      if (kw == "DST-PORT") return kinds::port(payload, target(), false);
      if (kw == "RULE-SET") {
        // The provider must already be in the table when the rule is parsed; an unknown name is an
        // error at once, not at match time.
        auto provider = providers.get(payload);
        if (!provider) return fail(fmt::format("unknown rule-provider '{}'", payload));
        const RuleFlags f = parse_rule_flags(flags_text);
        return kinds::rule_set(payload, target(), *provider, f.src, f.skip_resolve);
      }
      break;
    case 9:
      // The SRC- kinds fix both flags to true and ignore a flags field. This agrees with
      // parse_rule_flags, where src also sets skip_resolve.
      if (kw == "SRC-GEOIP") return kinds::geoip(kw, payload, target(), ctx, true, true);
      if (kw == "IP-SUFFIX") {
        const RuleFlags f = parse_rule_flags(flags_text);
        return kinds::ip_suffix(payload, target(), f.src, f.skip_resolve);
      }
      break;
    case 10:
      if (kw == "SRC-IP-ASN") return kinds::ip_asn(kw, payload, target(), ctx, true, true);
      break;
    case 11:
      if (kw == "SRC-IP-CIDR") return kinds::ip_cidr(payload, target(), true, true);
      break;
    case 12:
      if (kw == "PROCESS-NAME") return kinds::process_name(payload, target());
      if (kw == "PROCESS-PATH") return kinds::process_path(payload, target());
      if (kw == "REMATCH-NAME") {
        if (target_text.empty()) return fail(fmt::format("REMATCH-NAME: missing target in '{}'", line));
        return kinds::rematch_name(payload, target());
      }
      break;
    case 13:
      if (kw == "DOMAIN-SUFFIX") return kinds::domain_suffix(payload, target());
      if (kw == "SRC-IP-SUFFIX") return kinds::ip_suffix(payload, target(), true, true);
      break;
    case 14:
      if (kw == "DOMAIN-KEYWORD") return kinds::domain_keyword(payload, target());
      break;
    case 15:
      if (kw == "DOMAIN-WILDCARD") return kinds::domain_wildcard(payload, target());
      break;
    case 21:
    case 22: {
      RuleType type;
      if (kw == "PROCESS-NAME-WILDCARD")
        type = RuleType::ProcessNameWildcard;
      else if (kw == "PROCESS-PATH-WILDCARD")
        type = RuleType::ProcessPathWildcard;
      else
        break;
      if (target_text.empty()) return fail(fmt::format("{}: empty adapter", kw));
      return kinds::process_wildcard(type, payload, target());
    }
    default:
      break;
  }
  return fail(fmt::format("unknown rule type: {}", kw));
}

}  // namespace

std::string_view trim(std::string_view s) noexcept { return koru_trie::text::trim(s); }

// Maps a variant name to its keyword and returns other text unchanged, as the same view. Callers
// compare the result with their input to see whether a mapping took place.
std::string_view resolve_variant_name(std::string_view field) noexcept {
  if (auto t = koru_common::rule_type_from_variant_name(field)) return keyword_of(*t);
  return field;
}

RuleResult parse_rule_line(std::string_view line, const RuleContext& ctx, const RuleProviderTable& providers,
                           std::size_t depth) {
  // Inner rules pass through here too, so the limit also covers the placeholder added to them.
  if (line.size() > kMaxRuleLine) return fail(fmt::format("rule line exceeds {} bytes", kMaxRuleLine));
  if (const auto comma = line.find(','); comma != std::string_view::npos) {
    const std::string_view word = trim(line.substr(0, comma));
    if (!word.empty() && is_logic_word(detail::ascii_upper(word))) {
      return parse_logic(line, word, ctx, providers, depth);
    }
  }
  // Three cuts give type, payload, target and flags. The flags field keeps its commas, so
  // "src,no-resolve" reaches parse_rule_flags whole.
  std::vector<std::string_view> fields = cut_fields(line, 3);
  for (auto& f : fields) f = trim(f);
  if (fields.size() < 2) return fail(fmt::format("invalid rule: {}", line));
  std::string_view kw = resolve_variant_name(fields[0]);
  // Besides the logic words, this is the one keyword accepted in any casing; the others must be
  // written exactly or as a variant name.
  if (kw == fields[0] && kw.size() == 12 && detail::iequals_ascii(kw, "rematch-name")) kw = "REMATCH-NAME";
  // Must come before the three-part check, because MATCH has no payload: in "MATCH,DIRECT" the
  // second field is the adapter.
  if (kw == "MATCH") return kinds::match(intern_adapter_name(fields[1]));
  if (fields.size() == 2) return fail(fmt::format("rule needs at least 3 parts: {}", line));

  if (is_regex_keyword(kw)) {
    // Cuts the original line again, since the fields above may have been split at a comma inside
    // the pattern.
    auto cut = cut_regex_line(line);
    if (!cut) return fail(std::move(cut.error()));
    if (kw == "DOMAIN-REGEX") return kinds::domain_regex(cut->payload, intern_adapter_name(cut->target));
    if (cut->target.empty()) return fail(fmt::format("{}: empty adapter", kw));
    const RuleType type =
        kw == "PROCESS-NAME-REGEX" ? RuleType::ProcessNameRegex : RuleType::ProcessPathRegex;
    return kinds::process_regex(type, cut->payload, intern_adapter_name(cut->target));
  }
  std::optional<std::string_view> flags;
  if (fields.size() == 4) flags = fields[3];
  return dispatch(line, kw, fields[1], fields[2], flags, ctx, providers);
}

// Parses one group of a logic payload, given without its parentheses. Such a rule has no adapter
// of its own, so a placeholder is put where parse_rule_line looks for the target. The rebuilt line
// is a local string, so the resulting rule must not keep views into it.
RuleResult parse_inner_rule(std::string_view text, const RuleContext& ctx, const RuleProviderTable& providers,
                            std::size_t depth) {
  const auto comma = text.find(',');
  const std::string_view type = resolve_variant_name(trim(text.substr(0, comma)));
  if (type == "MATCH" || type == "SUB-RULE")
    return fail(fmt::format("{} is not allowed as an inner rule", type));
  if (comma == std::string_view::npos || trim(text.substr(comma + 1)).empty())
    return fail(fmt::format("'{}' has no payload", text));
  const std::string_view s = trim(text);
  const auto c = s.find(',');
  const std::string upper_type = detail::ascii_upper(trim(s.substr(0, c)));
  std::string line;
  // These kinds take their target from after the last comma, so the placeholder goes at the very
  // end and commas in the payload do no harm.
  if (is_logic_word(upper_type) || is_regex_keyword(upper_type)) {
    line = fmt::format("{},{}", s, kLogicInnerPlaceholder);
  } else {
    auto p = cut_fields(s, 2);
    for (auto& f : p) f = trim(f);
    if (p.size() == 2)
      line = fmt::format("{},{},{}", p[0], p[1], kLogicInnerPlaceholder);
    else
      line = fmt::format("{},{},{},{}", p[0], p[1], kLogicInnerPlaceholder, p[2]);
  }
  // depth goes on unchanged, because parse_logic has already added the level.
  return parse_rule_line(line, ctx, providers, depth);
}

// Accepts a comma-separated list in any order and ASCII casing. Unknown and empty pieces are
// ignored without an error.
RuleFlags parse_rule_flags(std::optional<std::string_view> flags) noexcept {
  RuleFlags out;
  if (!flags) return out;
  bool src = false, no_resolve = false;
  std::string_view rest = *flags;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (detail::iequals_ascii(piece, "src")) src = true;
    if (detail::iequals_ascii(piece, "no-resolve")) no_resolve = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  out.src = src;
  // src implies skip_resolve: "src" sets both, while "no-resolve" sets only skip_resolve.
  out.skip_resolve = src || no_resolve;
  return out;
}

// Returns the inside of each top-level group as a view into text. Commas and spaces between groups
// are skipped in any number, so "(a)(b)" and "(a), (b)" give the same result. Blank text gives an
// empty list, which parse_logic rejects.
koru_common::Result<std::vector<std::string_view>, std::string> parse_logic_group(std::string_view text) {
  std::vector<std::string_view> groups;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
    if (i >= text.size()) return groups;
    if (text[i] != '(') {
      // the whole (possibly multi-byte) character
      char32_t cp = 0;
      std::size_t len = koru_trie::text::decode_utf8(text, i, cp);
      if (len == 0) len = 1;
      return fail(fmt::format("expected '(' starting a group, got '{}'", text.substr(i, len)));
    }
    const auto end = find_group_end(text.substr(i));
    if (!end) return fail(std::string("unbalanced parentheses in logic payload"));
    groups.push_back(text.substr(i + 1, *end - 1));
    // end is relative to i, so this steps just past the closing parenthesis.
    i += *end + 1;
  }
}

// Returns the index of the ')' that ends the group, or none when the text runs out first. Callers
// pass text starting with '(' and cut by this index. The scan state is new for each call.
std::optional<std::size_t> find_group_end(std::string_view text) noexcept {
  detail::GroupScan scan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Must run first: a byte claimed as escaped is then not looked at as a bracket.
    if (scan.take_escape()) continue;
    if (scan.at_top()) {
      const char c = text[i];
      if (c == '(') {
        scan.open_at_top(text, i);
      } else if (c == ')') {
        return i;
      } else if (c == ']') {
        scan.close_class();
      }
      continue;
    }
    if (scan.feed_inside(text, i)) return i;
  }
  return std::nullopt;
}

// Tells whether a group's text starts with a regex type and a comma, with ASCII white space
// allowed around the word. "domain-regex ,x" gives true, "DOMAIN,x" gives false.
bool is_typed_group(std::string_view text) noexcept {
  std::size_t i = 0;
  auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size() && is_ws(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
                             (text[i] >= '0' && text[i] <= '9') || text[i] == '-'))
    ++i;
  const std::string_view word = text.substr(start, i - start);
  while (i < text.size() && is_ws(text[i])) ++i;
  if (i >= text.size() || text[i] != ',') return false;
  std::string_view kw = resolve_variant_name(word);
  // Declared outside the block because kw may point into it until the return.
  std::string upper;
  if (kw == word) {
    upper = detail::ascii_upper(word);
    kw = upper;
  }
  return is_regex_keyword(kw);
}

// Looks for the rematch type anywhere in a line, nested groups included, without parsing it. Only
// a token in type position counts: "AND,((REMATCH-NAME,x)),P" gives true, but
// "DOMAIN,REMATCH-NAME,P" gives false, since a comma clears type_pos.
bool check_rematch_name(std::string_view line) noexcept {
  bool type_pos = true;
  char last = 0;  // last significant byte; 0 at the start
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(') {
      // A '(' that follows ordinary text, as in "foo(bar", belongs to a payload and opens no type
      // position.
      if (last == 0 || last == ',' || last == '(') type_pos = true;
      last = c;
      ++i;
      continue;
    }
    if (c == ')' || c == ',') {
      type_pos = false;
      last = c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && line[j] != '(' && line[j] != ')' && line[j] != ',') ++j;
    const std::string_view token = trim(line.substr(i, j - i));
    if (type_pos && (detail::iequals_ascii(token, "rematch-name") || token == "RematchName")) return true;
    type_pos = false;
    // line[i] is not a delimiter, so j is greater than i and the index is valid.
    last = line[j - 1];
    i = j;
  }
  return false;
}

}  // namespace koru_rules::parser
