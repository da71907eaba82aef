#pragma once
// The node tree of a configuration document.
//
// The document text is parsed (libyaml, at the event level) into YamlNode
// values that keep their kind, the tag written on them and where they stand in
// the text, so that every reader can report an error as
// "line 12 column 9: listeners[0].port: invalid u16" and can recover the
// exact spelling of a plain scalar ("0x1F" stays "0x1F" in a text field).
//
// Plain scalars are typed here: null ("", "~", "null"), booleans ("true" and
// "false" in any letter case; "yes"/"on" stay strings), 64-bit integers with
// radix prefixes and "_" between digits, floats; anything else is a string.
//
// The scalar readers below never fail on their own (except the string checks);
// koru-config's value readers and map access walk it for the core's
// configuration; other readers walk it directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

namespace koru_common::yaml_tree {

using i128 = __int128;
using u128 = unsigned __int128;

// Line and column, both counted from 1; the column counts characters, not
// bytes. (0, 0) means "unknown".
struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const noexcept { return line != 0 || column != 0; }
  friend bool operator==(const Location&, const Location&) = default;
};

// The tag written on a node, classified. Any other tag text is refused while
// the tree is built ("unknown YAML tag `...`").
enum class YamlTag : std::uint8_t {
  Str,
  Int,
  Float,
  Bool,
  Null,
  Seq,
  Map,
  Timestamp,
  Binary,
  NonSpecific,
  Merge,
};

// Classifies a tag text as libyaml reports it ("!str", "tag:yaml.org,2002:str", ...).
std::optional<YamlTag> classify_tag(std::string_view tag_text) noexcept;

enum class NodeKind : std::uint8_t { Null, Bool, Int, Float, Str, Seq, Map };

// "null", "boolean", "integer", "floating point", "string", "sequence", "mapping".
std::string_view kind_word(NodeKind kind) noexcept;

// Text of a string node: a slice of the source text where the parser can hand
// one out, otherwise owned.
class YamlStr {
 public:
  YamlStr() = default;
  static YamlStr borrowed(std::string_view s) {
    YamlStr r;
    r.v_ = s;
    return r;
  }
  static YamlStr owned(std::string s) {
    YamlStr r;
    r.v_ = std::move(s);
    return r;
  }
  std::string_view view() const noexcept {
    return v_.index() == 0 ? std::get<0>(v_) : std::string_view(std::get<1>(v_));
  }
  bool is_borrowed() const noexcept { return v_.index() == 0; }
  friend bool operator==(const YamlStr& a, const YamlStr& b) { return a.view() == b.view(); }

 private:
  std::variant<std::string_view, std::string> v_;
};

struct YamlNode;
struct YamlEntry;
using YamlSeq = std::vector<YamlNode>;
using YamlMap = std::vector<YamlEntry>;  // document order, duplicates kept

struct YamlNode {
  using Value = std::variant<std::monostate, bool, i128, double, YamlStr, YamlSeq, YamlMap>;

  Value value;          // index order matches NodeKind
  Location referenced;  // where the value is used (for an alias: the alias)
  Location defined;     // where the value is written (for an alias: the anchored node)
  std::optional<YamlTag> tag;

  NodeKind kind() const noexcept { return static_cast<NodeKind>(value.index()); }
  bool is_null() const noexcept { return kind() == NodeKind::Null; }
  bool is_scalar() const noexcept { return kind() != NodeKind::Seq && kind() != NodeKind::Map; }

  // Accessors; call only for the matching kind.
  bool as_bool() const { return std::get<bool>(value); }
  i128 as_int() const { return std::get<i128>(value); }
  double as_float() const { return std::get<double>(value); }
  std::string_view as_str() const { return std::get<YamlStr>(value).view(); }
  const YamlSeq& as_seq() const { return std::get<YamlSeq>(value); }
  const YamlMap& as_map() const { return std::get<YamlMap>(value); }

  // Convenience constructors (tests and readers that synthesise nodes).
  static YamlNode null(Location at = {});
  static YamlNode boolean(bool b, Location at = {});
  static YamlNode integer(i128 v, Location at = {});
  static YamlNode floating(double v, Location at = {});
  static YamlNode string(std::string s, Location at = {});
  static YamlNode sequence(YamlSeq items, Location at = {});
  static YamlNode mapping(YamlMap entries, Location at = {});
};

// One key and its value, read like a pair. (A std::pair of YamlNode would be
// instantiated while YamlNode is still incomplete, which not every compiler
// accepts.)
struct YamlEntry {
  YamlNode first;
  YamlNode second;
};

// The source text and the byte offset at which every line begins. Lines end
// at "\n", at "\r\n" and at a lone "\r"; a leading UTF-8 byte order mark is
// skipped (the first entry is then 3).
struct SourceMap {
  std::string_view text;
  std::vector<std::size_t> line_starts;

  static SourceMap build(std::string_view text);
  // Line n (from 1), its end characters included; none when out of range.
  std::optional<std::string_view> line(std::uint32_t n) const noexcept;
  // Line and column (characters) of a byte offset.
  Location location_of(std::size_t offset) const noexcept;
};

// The error of every reader that works on the tree.
struct TreeError {
  std::optional<Location> location;  // set once, by the innermost reader that knows one
  std::vector<std::string> path;     // outermost first: key texts and "[n]"
  std::string msg;

  // "line {} column {}: " (when located), then "a.b[1].c: " (when the path is
  // not empty), then the message.
  std::string to_string() const;
  std::string path_text() const;
  // TreeError { location: ..., path: [...], msg: "..." }
  std::string debug_string() const;

  // A message of the reader's own: no location, empty path.
  static TreeError custom(std::string msg);
  // "invalid type: {unexpected}, expected {expected}"
  static TreeError invalid_type(std::string_view unexpected, std::string_view expected);
  // "invalid value: {unexpected}, expected {expected}"
  static TreeError invalid_value(std::string_view unexpected, std::string_view expected);
  // "missing field `{}`"
  static TreeError missing_field(std::string_view field);
  // "unknown field `{}`, expected {}" (names listed by expected_names)
  static TreeError unknown_field(std::string_view field, std::span<const std::string_view> expected);
  // "invalid length {}, expected {}"
  static TreeError invalid_length(std::size_t len, std::string_view expected);
  // "duplicate field `{}`"
  static TreeError duplicate_field(std::string_view field);
  // "unknown variant `{}`, expected {}" (names listed by expected_names)
  static TreeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

  // Sets the location unless one is already set or `at` is unknown.
  TreeError& locate(Location at);
  TreeError& prepend(std::string segment);
};

// The allowed names of an error message: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`" (declared order).
std::string expected_names(std::span<const std::string_view> names);

// How a node is described in an "invalid type" message: "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "unit", "sequence",
// "map"; an integer beyond 64 bits is "integer `{}` as a 128-bit integer".
std::string unexpected_text(const YamlNode& node);

std::string i128_to_string(i128 v);
std::string u128_to_string(u128 v);

// ---------------------------------------------------------------------------
// Building the tree.

// A parsed document: the root node and the source map of the text. Nodes may
// refer into the text, which must outlive the document.
struct YamlDocument {
  SourceMap source;
  YamlNode root;
};

// Aliases may not add more than this many nodes to the document, nor more
// than kAliasExpansionFactor times the text's length in bytes (the smaller
// wins); the copies that anchors keep are held to the same budget.
inline constexpr std::size_t kMaxExpandedNodes = 1'000'000;
inline constexpr std::size_t kAliasExpansionFactor = 100;
// Hard limit of collection nesting in the tree (the text pre-check keeps
// ordinary documents far below it; aliases and compact "- - -" forms are
// caught here).
inline constexpr std::size_t kMaxTreeDepth = 512;

// Parses the text into the node tree. Errors (syntax, unknown tags, tagged
// scalars that do not read as their tag, a second document, unknown anchors,
// alias expansion over budget, nesting over kMaxTreeDepth) are TreeErrors
// whose display text is the final message.
koru_common::Result<YamlDocument, TreeError> parse_tree(std::string_view text);

// A payload document (provider and rule-set files) straight into a JSON value,
// with no tree and no source map: keys are the scalars as written, a repeated
// key keeps the later value; tags, aliases, the budget and the nesting limit
// work as for the tree.
using Json = nlohmann::json;
koru_common::Result<Json, TreeError> parse_payload_json(std::string_view text);

// ---------------------------------------------------------------------------
// Scalar readers.

// "null", "true"/"false", decimal digits, ".nan"/".inf"/"-.inf" or the
// shortest round-trip decimal without exponent, the string itself; none for
// sequences and mappings.
std::optional<std::string> canonical_scalar_text(const YamlNode& node);

// The scalar as written: untagged plain booleans and numbers are re-read from
// the source at their `defined` location; everything else is the canonical
// text. None for sequences and mappings.
std::optional<std::string> scalar_source_text(const YamlNode& node, const SourceMap& source);

// Refuses sequences and mappings ("expected string scalar"), null ("cannot
// deserialize null into string") and scalars tagged as another type ("cannot
// deserialize tagged scalar into string"), located at the node.
std::optional<TreeError> check_string_scalar(const YamlNode& node);

// The string reader of keys and string fields: check_string_scalar, then
// scalar_source_text.
koru_common::Result<std::string, TreeError> str_from_node(const YamlNode& node, const SourceMap& source);

// "0x"/"0X" -> 16, "0o"/"0O" -> 8, "0b"/"0B" -> 2 (prefix removed); else 10.
std::pair<unsigned, std::string_view> split_radix_prefix(std::string_view text) noexcept;

// Digits of the radix with "_" only between two digits; none on an empty
// text, a bad character or an overflow of 128 bits.
std::optional<u128> parse_radix_digits(std::string_view text, unsigned radix) noexcept;

// "true"/"false" in any letter case, surrounding blanks, tabs, CR and LF ignored.
std::optional<bool> parse_strict_bool(std::string_view text) noexcept;

// Error attachment: the value (or element) node's location when the error has
// none yet, then the key's source text ("sequence"/"mapping" for a collection
// key) or "[index]" in front of the path.
TreeError de_error_with_location(TreeError err, const YamlNode& key, const YamlNode& value,
                                 const SourceMap& source);
TreeError de_error_with_index(TreeError err, std::size_t index, const YamlNode& element);

// A reader's own message: no location, empty path.
TreeError de_error_custom_string(std::string msg);
template <class... Args>
TreeError de_error_custom(fmt::format_string<Args...> f, Args&&... args) {
  return de_error_custom_string(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace koru_common::yaml_tree
