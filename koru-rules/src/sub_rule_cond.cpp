// SUB-RULE lines and the condition expression grammar.
#include "koru_rules/sub_rule_cond.hpp"

#include <fmt/format.h>

#include "koru_rules/parser.hpp"
#include "group_scan.hpp"
#include "koru_trie/text.hpp"
#include "unicode_case.hpp"

namespace koru_rules::sub_rule_cond {
namespace {

using koru_common::fail;
using CondResult = koru_common::Result<Condition, std::string>;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// trim cuts both ends, so only its start is used: the distance from s.data() to the trimmed view
// is the number of leading blanks to drop. An all-blank s takes the early return, which avoids
// relying on where an empty trimmed view points.
std::string_view trim_start(std::string_view s) noexcept {
  const std::string_view t = koru_trie::text::trim(s);
  if (t.empty()) return s.substr(s.size());
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// The character at s[i] for messages: one UTF-8 sequence (or the lone byte).
std::string_view char_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t len = koru_trie::text::decode_utf8(s, i, cp);
  if (len == 0) len = 1;
  return s.substr(i, len);
}

struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  void skip_space() noexcept {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  bool at_end() const noexcept { return pos >= text.size(); }
  char peek() const noexcept { return at_end() ? '\0' : text[pos]; }
};

// Declared early because the grammar is recursive: parse_or calls parse_and, which calls
// parse_unary, which hands a group to parse_or again or to parse_leaf, and parse_leaf goes back to
// parse_or for the items of OR, AND and NOT. The order of the calls sets the precedence, so
// (A,x)|(B,y)&(C,z) becomes Or(A, And(B, C)).
CondResult parse_or(Cursor& cur, std::size_t depth);
CondResult parse_leaf(std::string_view content, std::size_t depth);

// Splits at the commas outside any group, with the same escape and class
// handling as the group scanner.
std::vector<std::string_view> split_top_level(std::string_view text) {
  // The pieces are views into text and may be empty: empty text gives one empty piece. For
  // '(A,x),(B,y)' the comma at index 2 lies inside a group and the one at index 5 splits.
  std::vector<std::string_view> out;
  detail::GroupScan scan;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (scan.take_escape()) continue;
    if (scan.at_top()) {
      const char c = text[i];
      if (c == ',') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      } else if (c == '(') {
        scan.open_at_top(text, i);
      } else if (c == ']') {
        scan.close_class();
      }
      continue;
    }
    scan.feed_inside(text, i);
  }
  out.push_back(text.substr(start));
  return out;
}

CondResult parse_unary(Cursor& cur, std::size_t depth) {
  cur.skip_space();
  // At the depth limit a '!' is not consumed here but falls through to the nesting error below, so
  // a long run of '!' cannot recurse without bound.
  if (cur.peek() == '!' && depth <= kMaxDepth - 1) {
    ++cur.pos;
    auto inner = parse_unary(cur, depth + 1);
    if (!inner) return inner;
    std::vector<Condition> one;
    one.push_back(std::move(*inner));
    return Condition::make(Condition::Kind::Not, std::move(one));
  }
  if (depth > kMaxDepth - 1)
    return fail(fmt::format("SUB-RULE condition: nesting exceeds {} levels", kMaxDepth));
  cur.skip_space();
  if (cur.peek() != '(' || cur.at_end()) {
    const std::string what =
        cur.at_end() ? std::string("end of input") : fmt::format("'{}'", char_at(cur.text, cur.pos));
    return fail(fmt::format("SUB-RULE condition: expected '(' at byte {}, got {}", cur.pos, what));
  }
  const auto end = parser::find_group_end(cur.text.substr(cur.pos));
  if (!end) return fail(fmt::format("SUB-RULE condition: unbalanced parentheses in '{}'", cur.text));
  // end is the offset of the closing parenthesis from cur.pos. For '(A,b)' at pos 0 it is 4, so
  // the content is the 3 bytes 'A,b' and pos moves to 5.
  const std::string_view content = parser::trim(cur.text.substr(cur.pos + 1, *end - 1));
  cur.pos += *end + 1;
  if (content.empty()) return fail(std::string("SUB-RULE condition: empty group '()'"));
  // A group that starts with '(' or '!' holds a nested expression and costs one level; anything
  // else must be a TYPE,payload leaf.
  if (content.front() != '(' && content.front() != '!') return parse_leaf(content, depth);
  Cursor inner{content, 0};
  auto expr = parse_or(inner, depth + 1);
  if (!expr) return expr;
  inner.skip_space();
  if (!inner.at_end())
    return fail(fmt::format("SUB-RULE condition: unexpected text inside group '{}'", content));
  return expr;
}

// Parses a chain of one operator at a single level: the terms end up as siblings, so a&b&c is one
// And with three children, and a long chain uses no extra depth.
template <class Next>
CondResult parse_binary(Cursor& cur, std::size_t depth, char op, Condition::Kind kind, Next next) {
  auto first = next(cur, depth);
  if (!first) return first;
  std::vector<Condition> terms;
  terms.push_back(std::move(*first));
  while (true) {
    cur.skip_space();
    if (cur.at_end() || cur.peek() != op) break;
    ++cur.pos;
    cur.skip_space();
    // Blanks are skipped before this test, so '& &' is refused just like '&&'.
    if (!cur.at_end() && cur.peek() == op)
      return fail(fmt::format("SUB-RULE condition: '{}{}' is not an operator", op, op));
    auto term = next(cur, depth);
    if (!term) return term;
    terms.push_back(std::move(*term));
  }
  // A lone term is returned as it is, so no And or Or node made here wraps a single operand.
  if (terms.size() == 1) return std::move(terms.front());
  return Condition::make(kind, std::move(terms));
}

CondResult parse_and(Cursor& cur, std::size_t depth) {
  return parse_binary(cur, depth, '&', Condition::Kind::And, parse_unary);
}

CondResult parse_or(Cursor& cur, std::size_t depth) {
  return parse_binary(cur, depth, '|', Condition::Kind::Or, parse_and);
}

bool is_type_word(std::string_view t) noexcept {
  if (t.empty()) return false;
  for (char c : t)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

CondResult parse_leaf(std::string_view content, std::size_t depth) {
  const auto comma = content.find(',');
  if (comma == std::string_view::npos)
    return fail(fmt::format("SUB-RULE condition: expected '(TYPE,payload)', got '({})'", content));
  const std::string_view raw_type = parser::trim(content.substr(0, comma));
  std::string type;
  if (const std::string_view kw = parser::resolve_variant_name(raw_type); kw != raw_type)
    type = std::string(kw);
  else
    type = detail::ascii_upper(raw_type);
  const std::string_view after = content.substr(comma + 1);

  if (type == "OR" || type == "AND" || type == "NOT") {
    const std::string_view payload = parser::trim(after);
    if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')')
      return fail(
          fmt::format("SUB-RULE condition: '{}' expects a '(item,\u2026)' group, got '{}'", type, payload));
    const std::string_view inside = payload.substr(1, payload.size() - 2);
    std::vector<Condition> items;
    // For 'AND,((A,x),(B,y))' inside is '(A,x),(B,y)', giving two items. Each item is a full
    // expression, so operators may be used in it. An empty group still yields one empty piece and
    // is refused.
    for (std::string_view raw_piece : split_top_level(inside)) {
      const std::string_view piece = parser::trim(raw_piece);
      if (piece.empty()) return fail(fmt::format("SUB-RULE condition: empty item in group '({})'", inside));
      Cursor pc{piece, 0};
      auto item = parse_or(pc, depth + 1);
      if (!item) return item;
      pc.skip_space();
      if (!pc.at_end())
        return fail(fmt::format("SUB-RULE condition: trailing text in '{}' item '{}'", type, piece));
      items.push_back(std::move(*item));
    }
    if (type == "NOT") {
      if (items.size() != 1)
        return fail(fmt::format("SUB-RULE condition: NOT takes exactly 1 item, got {}", items.size()));
      return Condition::make(Condition::Kind::Not, std::move(items));
    }
    return Condition::make(type == "OR" ? Condition::Kind::Or : Condition::Kind::And, std::move(items));
  }
  if (type == "MATCH" || type == "SUB-RULE")
    return fail(fmt::format("SUB-RULE condition: '{}' is not allowed as a condition leaf", type));
  if (!is_type_word(type))
    return fail(fmt::format("SUB-RULE condition: expected '(TYPE,payload)', got '({})'", content));
  // Only the field up to the next comma has to be non-empty, while rule_text keeps everything
  // after the type: 'DOMAIN, a.com ,x' gives the payload 'a.com' and a rule text that still ends
  // in ', a.com ,x'.
  const std::string_view payload = parser::trim(after.substr(0, after.find(',')));
  if (payload.empty()) return fail(fmt::format("SUB-RULE condition: '({},)' has an empty payload", type));
  ConditionLeaf leaf;
  leaf.type = type;
  leaf.payload = std::string(payload);
  leaf.rule_text = fmt::format("{},{}", type, after);
  return Condition::make_leaf(std::move(leaf));
}

}  // namespace

// Returns NotSubRule until the type field is recognised; from then on each problem is an error.
// The condition is only cut out as text here, not parsed, so balanced but malformed text is first
// noticed by parse_condition.
ParseSubRuleResult parse_sub_rule(std::string_view raw) {
  const std::string_view line = koru_trie::text::trim(raw);
  if (line.empty() || line.front() == '#') return NotSubRule{};
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return NotSubRule{};
  const std::string_view type = parser::trim(line.substr(0, comma));
  // 'SubRules' must match exactly, 'sub-rule' in any ASCII case. The length limit comes after this
  // test so that long lines of other types are not reported here.
  if (type != "SubRules" && !detail::iequals_ascii(type, "sub-rule")) return NotSubRule{};
  if (line.size() > parser::kMaxRuleLine)
    return fail(fmt::format("rule line exceeds {} bytes", parser::kMaxRuleLine));
  const std::string_view rest = parser::trim(line.substr(comma + 1));
  if (rest.empty()) return fail(fmt::format("SUB-RULE requires a block name: '{}'", line));
  if (rest.front() != '(') {
    if (rest.find(',') != std::string_view::npos)
      return fail(
          fmt::format("SUB-RULE takes <name> or (<cond>),<name>[,<target>] \u2014 trailing fields are not "
                      "supported: '{}'",
                      line));
    return SubRuleLine{std::string(rest), std::nullopt, std::nullopt};
  }
  const auto end = parser::find_group_end(rest);
  if (!end) return fail(fmt::format("SUB-RULE: unbalanced parentheses in '{}'", line));
  // One group that fills the rest and holds no comma is a block name, with its parentheses kept:
  // 'SUB-RULE,(foo)' names '(foo)'. With a comma, as in '(A,x)', it is a condition and the missing
  // name is an error.
  if (*end == rest.size() - 1 && rest.substr(1, *end - 1).find(',') == std::string_view::npos)
    return SubRuleLine{std::string(rest), std::nullopt, std::nullopt};
  const std::string_view condition = rest.substr(0, *end + 1);
  const std::string_view after = trim_start(rest.substr(*end + 1));
  if (after.empty() || after.front() != ',')
    return fail(fmt::format("SUB-RULE: expected ',<name>' after the condition in '{}'", line));
  std::vector<std::string_view> fields;
  std::string_view tail = after.substr(1);
  while (true) {
    const auto c = tail.find(',');
    // On the last field c is npos and substr takes the whole tail. A trailing comma adds an empty
    // field, so '(A,x),name,' fails on its empty target.
    fields.push_back(parser::trim(tail.substr(0, c)));
    if (c == std::string_view::npos) break;
    tail.remove_prefix(c + 1);
  }
  if (fields.size() > 2)
    return fail(fmt::format("SUB-RULE takes (<cond>),<name>[,<target>] \u2014 too many fields: '{}'", line));
  if (fields[0].empty()) return fail(fmt::format("SUB-RULE: empty block name in '{}'", line));
  SubRuleLine out{std::string(fields[0]), std::string(condition), std::nullopt};
  if (fields.size() == 2) {
    if (fields[1].empty()) return fail(fmt::format("SUB-RULE: empty fallback target in '{}'", line));
    out.target = std::string(fields[1]);
  }
  return out;
}

koru_common::Result<Condition, std::string> parse_condition(std::string_view text) {
  Cursor cur{text, 0};
  auto expr = parse_or(cur, 0);
  if (!expr) return expr;
  cur.skip_space();
  if (!cur.at_end())
    return fail(
        fmt::format("SUB-RULE condition: unexpected trailing text at byte {} in '{}'", cur.pos, text));
  return expr;
}

// Walks the tree with an explicit stack. Children are pushed left to right and popped from the
// back, so leaves come out right to left: And(a, b) gives b, then a. The pointers refer into
// condition, which must outlive them.
std::vector<const ConditionLeaf*> collect_leaf_rules(const Condition& condition) {
  std::vector<const ConditionLeaf*> out;
  std::vector<const Condition*> stack{&condition};
  while (!stack.empty()) {
    const Condition* c = stack.back();
    stack.pop_back();
    if (c->kind == Condition::Kind::Leaf) {
      out.push_back(&c->leaf);
    } else {
      for (const auto& ch : c->children) stack.push_back(&ch);
    }
  }
  return out;
}

}  // namespace koru_rules::sub_rule_cond
