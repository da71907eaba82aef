// Node tree basics: tags, source map, the tree error and the scalar readers.

#include "koru_common/yaml_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <koru_common/unicode_text.hpp>

#include "yaml_tree/utf8.hpp"

namespace koru_common::yaml_tree {

namespace {

using koru_common::unicode_text::iequals_ascii;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct TagName {
  std::string_view suffix;  // after "!" or after the core prefix
  YamlTag tag;
};

// Each member accepts "!name", G "name" and G "!name" (G the core tag prefix).
constexpr TagName kTagNames[] = {
    {"str", YamlTag::Str},       {"int", YamlTag::Int},        {"float", YamlTag::Float},
    {"bool", YamlTag::Bool},     {"null", YamlTag::Null},      {"seq", YamlTag::Seq},
    {"map", YamlTag::Map},       {"time", YamlTag::Timestamp}, {"timestamp", YamlTag::Timestamp},
    {"binary", YamlTag::Binary}, {"merge", YamlTag::Merge},    {"value", YamlTag::Merge},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<YamlTag> classify_tag(std::string_view t) noexcept {
  if (t == "!" || t == "!!") return YamlTag::NonSpecific;
  std::string_view rest;
  if (t.starts_with(kCoreTagPrefix)) {
    rest = t.substr(kCoreTagPrefix.size());
    if (rest.empty()) return YamlTag::NonSpecific;  // "!!" with nothing after it
    if (rest.starts_with('!')) rest.remove_prefix(1);
  } else if (t.starts_with('!')) {
    rest = t.substr(1);
    // "!!merge" and "!!value" are accepted as written; no other "!!" form.
    if (rest.starts_with('!')) {
      rest.remove_prefix(1);
      if (rest != "merge" && rest != "value") return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  for (const auto& n : kTagNames) {
    if (n.suffix == rest) return n.tag;
  }
  return std::nullopt;
}

std::string_view kind_word(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::Null:
      return "null";
    case NodeKind::Bool:
      return "boolean";
    case NodeKind::Int:
      return "integer";
    case NodeKind::Float:
      return "floating point";
    case NodeKind::Str:
      return "string";
    case NodeKind::Seq:
      return "sequence";
    case NodeKind::Map:
      return "mapping";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------

YamlNode YamlNode::null(Location at) { return YamlNode{{}, at, at, std::nullopt}; }
YamlNode YamlNode::boolean(bool b, Location at) { return YamlNode{b, at, at, std::nullopt}; }
YamlNode YamlNode::integer(i128 v, Location at) { return YamlNode{v, at, at, std::nullopt}; }
YamlNode YamlNode::floating(double v, Location at) { return YamlNode{v, at, at, std::nullopt}; }
YamlNode YamlNode::string(std::string s, Location at) {
  return YamlNode{YamlStr::owned(std::move(s)), at, at, std::nullopt};
}
YamlNode YamlNode::sequence(YamlSeq items, Location at) {
  return YamlNode{std::move(items), at, at, std::nullopt};
}
YamlNode YamlNode::mapping(YamlMap entries, Location at) {
  return YamlNode{std::move(entries), at, at, std::nullopt};
}

// ---------------------------------------------------------------------------

SourceMap SourceMap::build(std::string_view text) {
  SourceMap map;
  map.text = text;
  map.line_starts.reserve(std::min<std::size_t>(text.size() / 16 + 1, 1 << 20));
  map.line_starts.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      map.line_starts.push_back(i + 1);
    }
  }
  return map;
}

std::optional<std::string_view> SourceMap::line(std::uint32_t n) const noexcept {
  if (n == 0 || n > line_starts.size()) return std::nullopt;
  std::size_t begin = line_starts[n - 1];
  std::size_t end = n < line_starts.size() ? line_starts[n] : text.size();
  if (begin > text.size()) return std::nullopt;
  return text.substr(begin, end - begin);
}

Location SourceMap::location_of(std::size_t offset) const noexcept {
  if (line_starts.empty()) return {};
  offset = std::min(offset, text.size());
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  if (it == line_starts.begin()) return {1, 1};
  std::size_t line_index = static_cast<std::size_t>(it - line_starts.begin()) - 1;
  std::size_t begin = line_starts[line_index];
  std::uint32_t column =
      1 + static_cast<std::uint32_t>(utf8::count_chars(text.substr(begin, offset - begin)));
  return {static_cast<std::uint32_t>(line_index + 1), column};
}

// ---------------------------------------------------------------------------

std::string TreeError::path_text() const {
  std::string out;
  for (const auto& seg : path) {
    if (!seg.starts_with('[') && !out.empty()) out += '.';
    out += seg;
  }
  return out;
}

std::string TreeError::to_string() const {
  std::string out;
  if (location && location->known())
    out += fmt::format("line {} column {}: ", location->line, location->column);
  if (!path.empty()) {
    out += path_text();
    out += ": ";
  }
  out += msg;
  return out;
}

std::string TreeError::debug_string() const {
  std::string out = "TreeError { location: ";
  if (location) {
    out += fmt::format("Some(line {}, column {})", location->line, location->column);
  } else {
    out += "None";
  }
  out += ", path: [";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", path[i]);
  }
  out += fmt::format("], msg: \"{}\" }}", msg);
  return out;
}

TreeError TreeError::custom(std::string msg) { return TreeError{std::nullopt, {}, std::move(msg)}; }

TreeError TreeError::invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
TreeError TreeError::invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
TreeError TreeError::missing_field(std::string_view field) {
  return custom(fmt::format("missing field `{}`", field));
}
TreeError TreeError::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  return custom(fmt::format("unknown field `{}`, expected {}", field, expected_names(expected)));
}
TreeError TreeError::invalid_length(std::size_t len, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", len, expected));
}
TreeError TreeError::duplicate_field(std::string_view field) {
  return custom(fmt::format("duplicate field `{}`", field));
}
TreeError TreeError::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return custom(fmt::format("unknown variant `{}`, expected {}", variant, expected_names(expected)));
}

TreeError& TreeError::locate(Location at) {
  if (!location && at.known()) location = at;
  return *this;
}

TreeError& TreeError::prepend(std::string segment) {
  path.insert(path.begin(), std::move(segment));
  return *this;
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.empty()) return out;
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  char buf[48];
  char* p = buf + sizeof buf;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

std::string i128_to_string(i128 v) {
  if (v < 0) {
    std::string out(1, '-');
    out += u128_to_string(static_cast<u128>(0) - static_cast<u128>(v));
    return out;
  }
  return u128_to_string(static_cast<u128>(v));
}

std::string unexpected_text(const YamlNode& node) {
  switch (node.kind()) {
    case NodeKind::Null:
      return "unit";
    case NodeKind::Bool:
      return fmt::format("boolean `{}`", node.as_bool() ? "true" : "false");
    case NodeKind::Int: {
      i128 v = node.as_int();
      bool fits = v >= std::numeric_limits<std::int64_t>::min() &&
                  v <= static_cast<i128>(std::numeric_limits<std::uint64_t>::max());
      if (fits) return fmt::format("integer `{}`", i128_to_string(v));
      return fmt::format("integer `{}` as a 128-bit integer", i128_to_string(v));
    }
    case NodeKind::Float:
      return fmt::format("floating point `{}`", float_text(node.as_float()));
    case NodeKind::Str:
      return fmt::format("string \"{}\"", node.as_str());
    case NodeKind::Seq:
      return "sequence";
    case NodeKind::Map:
      return "map";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------

std::optional<std::string> canonical_scalar_text(const YamlNode& node) {
  switch (node.kind()) {
    case NodeKind::Null:
      return std::string("null");
    case NodeKind::Bool:
      return std::string(node.as_bool() ? "true" : "false");
    case NodeKind::Int:
      return i128_to_string(node.as_int());
    case NodeKind::Float:
      return float_text(node.as_float());
    case NodeKind::Str:
      return std::string(node.as_str());
    case NodeKind::Seq:
    case NodeKind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> scalar_source_text(const YamlNode& node, const SourceMap& source) {
  NodeKind kind = node.kind();
  if (kind == NodeKind::Seq || kind == NodeKind::Map) return std::nullopt;
  if (node.tag || (kind != NodeKind::Bool && kind != NodeKind::Int && kind != NodeKind::Float)) {
    return canonical_scalar_text(node);
  }
  const Location at = node.defined;
  if (at.line == 0 || at.column == 0) return canonical_scalar_text(node);
  auto line = source.line(at.line);
  if (!line) return canonical_scalar_text(node);
  std::string_view rest = *line;
  for (std::uint32_t i = 1; i < at.column; ++i) {
    if (rest.empty()) return canonical_scalar_text(node);
    rest.remove_prefix(utf8::char_len(rest));
  }
  std::size_t end = 0;
  while (end < rest.size()) {
    char c = rest[end];
    if (c == '#' || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}') break;
    std::size_t len = utf8::char_len(rest.substr(end));
    if (utf8::is_white_space(rest.substr(end, len))) break;
    end += len;
  }
  std::string_view token = rest.substr(0, end);
  if (token.empty()) return canonical_scalar_text(node);
  char first = token.front();
  bool suits = kind == NodeKind::Bool
                   ? (first == 't' || first == 'T' || first == 'f' || first == 'F')
                   : ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.');
  if (!suits) return canonical_scalar_text(node);
  return std::string(token);
}

std::optional<TreeError> check_string_scalar(const YamlNode& node) {
  auto error = [&](std::string msg) {
    TreeError e = TreeError::custom(std::move(msg));
    e.locate(node.referenced);
    return e;
  };
  NodeKind kind = node.kind();
  if (kind == NodeKind::Seq || kind == NodeKind::Map) return error("expected string scalar");
  if (kind == NodeKind::Null) return error("cannot deserialize null into string");
  if (node.tag) {
    switch (*node.tag) {
      case YamlTag::Int:
      case YamlTag::Float:
      case YamlTag::Bool:
      case YamlTag::Null:
      case YamlTag::Seq:
      case YamlTag::Map:
      case YamlTag::Timestamp:
        return error("cannot deserialize tagged scalar into string");
      default:
        break;
    }
  }
  return std::nullopt;
}

koru_common::Result<std::string, TreeError> str_from_node(const YamlNode& node, const SourceMap& source) {
  if (auto err = check_string_scalar(node)) return koru_common::fail(std::move(*err));
  auto text = scalar_source_text(node, source);
  if (!text) {
    TreeError e = TreeError::custom("expected string scalar");
    e.locate(node.referenced);
    return koru_common::fail(std::move(e));
  }
  return std::move(*text);
}

std::pair<unsigned, std::string_view> split_radix_prefix(std::string_view text) noexcept {
  if (text.size() < 2 || text[0] != '0') return {10, text};
  switch (text[1]) {
    case 'x':
    case 'X':
      return {16, text.substr(2)};
    case 'o':
    case 'O':
      return {8, text.substr(2)};
    case 'b':
    case 'B':
      return {2, text.substr(2)};
    default:
      return {10, text};
  }
}

std::optional<u128> parse_radix_digits(std::string_view text, unsigned radix) noexcept {
  if (text.empty() || text.front() == '_' || radix < 2 || radix > 16) return std::nullopt;
  u128 value = 0;
  const u128 max = ~static_cast<u128>(0);
  bool prev_underscore = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (prev_underscore || i + 1 == text.size()) return std::nullopt;
      prev_underscore = true;
      continue;
    }
    prev_underscore = false;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix > 10 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix > 10 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    if (value > (max - d) / radix) return std::nullopt;
    value = value * radix + d;
  }
  return value;
}

std::optional<bool> parse_strict_bool(std::string_view text) noexcept {
  text = trim_blanks(text);
  if (iequals_ascii(text, "true")) return true;
  if (iequals_ascii(text, "false")) return false;
  return std::nullopt;
}

TreeError de_error_with_location(TreeError err, const YamlNode& key, const YamlNode& value,
                                 const SourceMap& source) {
  err.locate(value.referenced);
  auto text = scalar_source_text(key, source);
  err.prepend(text ? std::move(*text) : std::string(kind_word(key.kind())));
  return err;
}

TreeError de_error_with_index(TreeError err, std::size_t index, const YamlNode& element) {
  err.locate(element.referenced);
  err.prepend(fmt::format("[{}]", index));
  return err;
}

TreeError de_error_custom_string(std::string msg) { return TreeError::custom(std::move(msg)); }

}  // namespace koru_common::yaml_tree
