// Golden tests of the configuration tree: YAML text in, a dump of the tree
// (or of a reader's value) or the exact error text out.

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/yaml.hpp>
#include "document/yaml_parse.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace {

using namespace koru_config::yaml_tree;

// ---------------------------------------------------------------------------
// Dump of a tree: null, true, int:31, float:1.5, "str", [a, b], {k: v};
// a tag is written before the value as !Tag; with `locations` every node is
// followed by @line:col (and by <line:col when `defined` differs).

const char* tag_name(YamlTag t) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point here when a tag is added. The question mark after it is reached by a value that matches
  // no case, and it keeps the function from running off its end.
  switch (t) {
    case YamlTag::Str:
      return "Str";
    case YamlTag::Int:
      return "Int";
    case YamlTag::Float:
      return "Float";
    case YamlTag::Bool:
      return "Bool";
    case YamlTag::Null:
      return "Null";
    case YamlTag::Seq:
      return "Seq";
    case YamlTag::Map:
      return "Map";
    case YamlTag::Timestamp:
      return "Timestamp";
    case YamlTag::Binary:
      return "Binary";
    case YamlTag::NonSpecific:
      return "NonSpecific";
    case YamlTag::Merge:
      return "Merge";
  }
  return "?";
}

// Recurses depth first and appends to the caller's string, so nothing is returned or joined on the
// way. The tag goes out before the value and the location after it, which puts a collection's
// location behind its closing bracket: in ["x"@3:5]@3:3 the second location belongs to the list.
void dump(const YamlNode& n, bool locations, std::string& out) {
  if (n.tag) out += fmt::format("!{} ", tag_name(*n.tag));
  switch (n.kind()) {
    case NodeKind::Null:
      out += "null";
      break;
    case NodeKind::Bool:
      out += n.as_bool() ? "true" : "false";
      break;
    case NodeKind::Int:
      out += "int:" + i128_to_string(n.as_int());
      break;
    case NodeKind::Float:
      // Canonical text drops a trailing fraction, so 1e3 comes out as 1000. The float: prefix is
      // what keeps it apart from int:1000. The result is optional and is dereferenced unchecked,
      // which holds because a float node has a canonical text; sequences and mappings are the
      // kinds that give none.
      out += "float:" + *canonical_scalar_text(n);
      break;
    case NodeKind::Str:
      // Dumping through Json adds quotes and escapes. That separates the string "null" from a null
      // node and "0x1F" from int:31, and it keeps a line break inside a block scalar visible as \n
      // in the expected text.
      out += Json(std::string(n.as_str())).dump();
      break;
    case NodeKind::Seq: {
      out += "[";
      bool first = true;
      for (const auto& item : n.as_seq()) {
        if (!first) out += ", ";
        first = false;
        dump(item, locations, out);
      }
      out += "]";
      break;
    }
    case NodeKind::Map: {
      out += "{";
      bool first = true;
      // Pairs are walked in the order the node stores them, and a repeated key appears twice, as
      // in {"a": int:1, "a": int:2}. Keys are whole nodes rather than strings, so they go through
      // the same recursion and a list or mapping can stand before the colon.
      for (const auto& [k, v] : n.as_map()) {
        if (!first) out += ", ";
        first = false;
        dump(k, locations, out);
        out += ": ";
        dump(v, locations, out);
      }
      out += "}";
      break;
    }
  }
  if (locations) {
    out += fmt::format("@{}:{}", n.referenced.line, n.referenced.column);
    if (n.defined != n.referenced) out += fmt::format("<{}:{}", n.defined.line, n.defined.column);
  }
}

// A failed parse becomes a string with an error: prefix, so one expected column can hold either a
// tree or an error, and the table needs no separate flag for which outcome is meant.
std::string parse_dump(std::string_view text, bool locations = false) {
  auto doc = parse_tree(text);
  if (!doc) return "error: " + doc.error().to_string();
  std::string out;
  dump(doc->root, locations, out);
  return out;
}

// The name becomes part of the generated test name, so it must be unique in its table and use just
// letters, digits and underscores; GoogleTest rejects other names when it registers the tests.
struct TreeCase {
  const char* name;
  std::string yaml;
  std::string expected;
};

class TreeGolden : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeGolden, Dump) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_dump(c.yaml), c.expected) << c.yaml;
}

// Integers are kept up to 2^64-1 and down to -2^63, and a number one step outside becomes a float.
// That is why -9223372036854775809 dumps as ...808: the nearest double is -2^63. A leading zero
// (012) or a misplaced underscore (1__0) leaves a string. In refused tagged scalars the column is
// that of the content after the tag, so a: !!int x reports column 10, not 4.
const TreeCase kTreeCases[] = {
    {"plain_typing",
     "a: 0x1F\nb: 1_000\nc: -0b101\nd: +7\ne: 012\nf: 1.5\ng: .inf\nh: -.INF\ni: .NaN\nj: 1e3\n",
     R"({"a": int:31, "b": int:1000, "c": int:-5, "d": int:7, "e": "012", "f": float:1.5, "g": float:.inf, )"
     R"("h": float:-.inf, "i": float:.nan, "j": float:1000})"},
    {"booleans_only_true_false", "a: yes\nb: TRUE\nc: False\nd: on\ne: tRuE\n",
     R"({"a": "yes", "b": true, "c": false, "d": "on", "e": true})"},
    {"nulls", "a:\nb: ~\nc: NULL\nd: nUll\ne: 'null'\n",
     R"({"a": null, "b": null, "c": null, "d": null, "e": "null"})"},
    {"int_limits",
     "a: 18446744073709551615\nb: 18446744073709551616\nc: -9223372036854775808\nd: -9223372036854775809\n",
     R"({"a": int:18446744073709551615, "b": float:18446744073709551616, "c": int:-9223372036854775808, )"
     R"("d": float:-9223372036854775808})"},
    {"bad_underscores_are_strings", "a: 1__0\nb: _1\nc: 1_\nd: 0x\ne: 0x_1F\n",
     R"({"a": "1__0", "b": "_1", "c": "1_", "d": "0x", "e": "0x_1F"})"},
    {"quoted_and_block_are_strings", "a: \"0x1F\"\nb: 'true'\nc: |\n  x\n  y\nd: >-\n  p\n  q\n",
     R"({"a": "0x1F", "b": "true", "c": "x\ny\n", "d": "p q"})"},
    {"duplicate_keys_kept", "a: 1\na: 2\n", R"({"a": int:1, "a": int:2})"},
    {"tags",
     "a: !!str 0x1F\nb: !!int 0x10\nc: !!float 2\nd: !!bool TRUE\ne: !!null ~\nf: ! 5\ng: !!binary aGk=\n",
     R"({"a": !Str "0x1F", "b": !Int int:16, "c": !Float float:2, "d": !Bool true, "e": !Null null, )"
     R"("f": !NonSpecific "5", "g": !Binary "aGk="})"},
    {"collection_tags", "a: !!map {k: v}\nb: !!seq [1]\n", R"({"a": !Map {"k": "v"}, "b": !Seq [int:1]})"},
    {"anchors_and_aliases", "base: &b {x: 1, y: [a, b]}\ncopy: *b\n",
     R"({"base": {"x": int:1, "y": ["a", "b"]}, "copy": {"x": int:1, "y": ["a", "b"]}})"},
    {"merge_key_is_a_plain_key", "b: &b {x: 1}\nc:\n  <<: *b\n",
     R"({"b": {"x": int:1}, "c": {"<<": {"x": int:1}}})"},
    {"complex_keys", "? [a, b]\n: 1\n? {k: v}\n: 2\n", R"({["a", "b"]: int:1, {"k": "v"}: int:2})"},
    {"empty_text", "", "null"},
    {"only_comments", "# nothing\n  # here\n", "null"},
    {"explicit_document", "---\na: 1\n...\n", R"({"a": int:1})"},
    {"root_scalar", "hello\n", R"("hello")"},
    {"unicode_content", "name: \"h\u00e9llo \u2603\"\n", R"({"name": "héllo ☃"})"},
    {"tagged_int_refused", "a: !!int x\n", "error: line 1 column 10: invalid !!int scalar `x`"},
    {"tagged_bool_refused", "a: !!bool yes\n", "error: line 1 column 11: invalid !!bool scalar `yes`"},
    {"tagged_null_refused", "a: !!null x\n", "error: line 1 column 11: invalid !!null scalar `x`"},
    {"unknown_tag", "a: !custom x\n", "error: unknown YAML tag `!custom` (line 1, column 12)"},
    {"unknown_tag_on_mapping", "a: !thing {k: v}\n", "error: unknown YAML tag `!thing` (line 1, column 11)"},
    {"second_document", "a: 1\n---\nb: 2\n",
     "error: line 2 column 1: the text holds more than one YAML document"},
    {"empty_second_document", "a: 1\n---\n",
     "error: line 2 column 1: the text holds more than one YAML document"},
    {"unknown_anchor", "a: *nope\n", "error: line 1 column 4: unknown YAML anchor `nope`"},
    {"self_reference", "a: &x [*x]\n", "error: line 1 column 8: unknown YAML anchor `x`"},
    {"syntax_error", "a: [1, 2\nb: 3\n",
     "error: line 2 column 2: did not find expected ',' or ']' (while parsing a flow sequence at line 1 "
     "column 4)"},
    {"bad_indentation", "a: 1\n b: 2\n",
     "error: line 2 column 3: mapping values are not allowed in this context"},
    {"invalid_utf8", "a: \xff\n", "error: invalid YAML text: invalid leading UTF-8 octet at byte 3"},
};

INSTANTIATE_TEST_SUITE_P(Tree, TreeGolden, ::testing::ValuesIn(kTreeCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Locations: columns in characters, alias nodes used at the alias and defined
// at the anchor, content after anchors and tags.
TEST(TreeLocations, ReferencedAndDefined) {
  // Columns count from 1. In the last line the dash is at 3, the inner bracket at 5, y at 6, the
  // brace at 9, z at 10 and 2 at 13. The outer list takes the place of its first dash, 3:3, and
  // the root mapping that of its first key.
  EXPECT_EQ(parse_dump("a: 1\nb:\n  - x\n  - [y, {z: 2}]\n", true),
            R"({"a"@1:1: int:1@1:4, "b"@2:1: ["x"@3:5, ["y"@4:6, {"z"@4:10: int:2@4:13}@4:9]@4:5]@3:3}@1:1)");
  // Each é takes two bytes but counts as one column, so the value starts at column 5 although its
  // byte offset is 6.
  EXPECT_EQ(parse_dump("\xc3\xa9\xc3\xa9: \xe2\x98\x83 5\nk: v\n", true),
            R"({"éé"@1:1: "☃ 5"@1:5, "k"@2:1: "v"@2:4}@1:1)");
  // Content after an anchor is located past it: 0x1F is at 1:7, and the mapping under &m starts at
  // its first key, 4:3. In the copy made for *m just the top node carries the alias place 5:4; its
  // key and value keep 4:3 and 4:6 from the anchored text, so they print no second location.
  EXPECT_EQ(parse_dump("a: &p 0x1F\nb: *p\nc: &m\n  k: 1\nd: *m\n", true),
            R"({"a"@1:1: int:31@1:7, "b"@2:1: int:31@2:4<1:7, "c"@3:1: {"k"@4:3: int:1@4:6}@4:3, )"
            R"("d"@5:1: {"k"@4:3: int:1@4:6}@5:4<4:3}@1:1)");
  // A byte order mark: column 1 is the first character after it.
  EXPECT_EQ(parse_dump("\xef\xbb\xbf"
                       "a: 1\n",
                       true),
            R"({"a"@1:1: int:1@1:4}@1:1)");
  // CR LF line ends.
  EXPECT_EQ(parse_dump("a: 1\r\nb: 2\r\n", true), R"({"a"@1:1: int:1@1:4, "b"@2:1: int:2@2:4}@1:1)");
}

TEST(TreeStrings, SlicesOfTheSource) {
  // The text is a named local because borrowed strings point into it, and it has to live as long
  // as the tree. Plain and single-quoted scalars without escapes can be slices of the source. The
  // double-quoted one contains a backslash escape, so its value differs from the source bytes and
  // has to be stored separately.
  std::string text = "a: plain text\nb: 'quoted'\nc: \"esc\\taped\"\n";
  auto doc = parse_tree(text);
  ASSERT_TRUE(doc);
  const auto& m = doc->root.as_map();
  EXPECT_TRUE(std::get<YamlStr>(m[0].second.value).is_borrowed());
  EXPECT_TRUE(std::get<YamlStr>(m[1].second.value).is_borrowed());
  EXPECT_FALSE(std::get<YamlStr>(m[2].second.value).is_borrowed());
  EXPECT_EQ(m[2].second.as_str(), "esc\taped");
  // Comparing pointers, not contents, shows that the value is the source itself and not an equal
  // copy. The key, colon and blank take three bytes, hence the offset of 3.
  EXPECT_EQ(m[0].second.as_str().data(), text.data() + 3);
}

// ---------------------------------------------------------------------------
// Source map, radix digits, strict booleans, canonical texts.

TEST(SourceMapTest, LineStarts) {
  struct Case {
    std::string text;
    std::vector<std::size_t> starts;
  };
  // Starts are byte offsets, and CR LF, a lone CR and a lone LF each end one line. In the first
  // text the CR LF covers bytes 1 and 2, so the next line starts at 3; the CR at 4 gives 5 and the
  // LF at 6 gives 7, an empty last line. A byte order mark moves the first start to 3, and empty
  // text still has one line.
  const Case cases[] = {
      {"a\r\nb\rc\n", {0, 3, 5, 7}}, {"\xef\xbb\xbfx\ny", {3, 5}}, {"", {0}}, {"abc", {0}}, {"\r", {0, 1}},
      {"\n\n", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceMap::build(c.text).line_starts, c.starts) << Json(c.text).dump();
  }
  auto map = SourceMap::build("ab\r\ncd");
  // Line numbers start at 1 and the returned text includes its line end. Zero and numbers past the
  // last line give no value, so a caller can pass an unset or foreign location without checking it
  // first.
  EXPECT_EQ(map.line(1), "ab\r\n");
  EXPECT_EQ(map.line(2), "cd");
  EXPECT_EQ(map.line(3), std::nullopt);
  EXPECT_EQ(map.line(0), std::nullopt);
}

TEST(ScalarReaders, RadixAndDigits) {
  struct Case {
    std::string text;
    unsigned radix;
    std::string rest;
    std::optional<std::string> value;  // parse_radix_digits(rest, radix)
  };
  // Splitting the prefix and reading the digits are separate steps: x is handed on unchanged with
  // radix 10 and refused by the digit reader, and 0x leaves an empty rest, which is refused too.
  // An underscore must stand between two digits. The largest value is 2^128-1, written as a run of
  // F digits; a larger one is refused instead of wrapping, while a long run of leading zeros still
  // reads as 1.
  const Case cases[] = {
      {"0x1F", 16, "1F", "31"},
      {"0XfF", 16, "fF", "255"},
      {"0o17", 8, "17", "15"},
      {"0B101", 2, "101", "5"},
      {"0x", 16, "", std::nullopt},
      {"0", 10, "0", "0"},
      {"x", 10, "x", std::nullopt},
      {"1_0", 10, "1_0", "10"},
      {"1__0", 10, "1__0", std::nullopt},
      {"_1", 10, "_1", std::nullopt},
      {"1_", 10, "1_", std::nullopt},
      {"0b2", 2, "2", std::nullopt},
      {"0o8", 8, "8", std::nullopt},
      {"12a", 10, "12a", std::nullopt},
      {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 16, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "340282366920938463463374607431768211455"},
      {"0x100000000000000000000000000000000", 16, "100000000000000000000000000000000", std::nullopt},
      {"0x000000000000000000000000000000001", 16, "000000000000000000000000000000001", "1"},
  };
  for (const auto& c : cases) {
    auto [radix, rest] = split_radix_prefix(c.text);
    EXPECT_EQ(radix, c.radix) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
    // The digit reader is fed what the splitter returned, not the expected column, so each case
    // runs the pair as it is chained in use. The 128-bit result is compared as decimal text.
    auto v = parse_radix_digits(rest, radix);
    std::optional<std::string> got;
    if (v) got = u128_to_string(*v);
    EXPECT_EQ(got, c.value) << c.text;
  }
}

TEST(ScalarReaders, StrictBoolSpelling) {
  // Letter case is ignored and surrounding blanks, tabs and line ends are trimmed, so "
  // True\t\r\n" passes. Nothing else counts as a boolean: yes, on, 1, the abbreviation t and the
  // empty string yield no value instead of false.
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"true", true},      {"FALSE", false},     {" True\t\r\n", true}, {"yes", std::nullopt},
      {"1", std::nullopt}, {"on", std::nullopt}, {"", std::nullopt},    {"t", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_strict_bool(text), want) << text;
}

TEST(ScalarReaders, CanonicalTexts) {
  // Floats are written out without an exponent, however large or small: 1e21 becomes a 1 with 21
  // zeros and 1e-7 becomes 0.0000001. A whole float loses its fraction, so the float 3.0 and the
  // integer 3 share the text 3. Infinity and NaN use the YAML spellings, not the C++ ones.
  const std::pair<YamlNode, std::string> cases[] = {
      {YamlNode::null(), "null"},
      {YamlNode::boolean(true), "true"},
      {YamlNode::integer(-42), "-42"},
      {YamlNode::integer(static_cast<i128>(1) << 100), "1267650600228229401496703205376"},
      {YamlNode::floating(1.5), "1.5"},
      {YamlNode::floating(3.0), "3"},
      {YamlNode::floating(1e21), "1000000000000000000000"},
      {YamlNode::floating(1e-7), "0.0000001"},
      {YamlNode::floating(0.1), "0.1"},
      {YamlNode::floating(std::numeric_limits<double>::quiet_NaN()), ".nan"},
      {YamlNode::floating(-std::numeric_limits<double>::infinity()), "-.inf"},
      {YamlNode::string("x y"), "x y"},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(canonical_scalar_text(node), want);
  // Collections have no scalar text, even when empty. The absent result lets a caller tell them
  // from a string that happens to be empty.
  EXPECT_EQ(canonical_scalar_text(YamlNode::sequence({})), std::nullopt);
  EXPECT_EQ(canonical_scalar_text(YamlNode::mapping({})), std::nullopt);
  // No usable location: the canonical text.
  SourceMap empty = SourceMap::build("");
  EXPECT_EQ(scalar_source_text(YamlNode::floating(3.0), empty), "3");
  EXPECT_EQ(scalar_source_text(YamlNode::integer(31, {5, 1}), empty), "31");
}

TEST(TreeErrorTest, Display) {
  // Path parts are joined with a dot before a name and nothing before a bracketed index, so dns,
  // nameserver, [1] reads dns.nameserver[1]. An index at the front gets no dot, but a name
  // following it does: [2].name. Location and path are each left out together with their colon
  // when absent.
  TreeError e{Location{3, 5}, {"dns", "nameserver", "[1]"}, "m"};
  EXPECT_EQ(e.to_string(), "line 3 column 5: dns.nameserver[1]: m");
  EXPECT_EQ(TreeError::custom("only").to_string(), "only");
  EXPECT_EQ((TreeError{std::nullopt, {"[2]", "name"}, "m"}).to_string(), "[2].name: m");
  EXPECT_EQ((TreeError{Location{12, 9}, {"listeners", "[0]", "port"}, "m"}).to_string(),
            "line 12 column 9: listeners[0].port: m");
  // The debug form keeps the path as a list of parts, so a key that itself contains a dot can
  // still be told from two nested keys.
  EXPECT_EQ(
      e.debug_string(),
      R"(TreeError { location: Some(line 3, column 5), path: ["dns", "nameserver", "[1]"], msg: "m" })");

  // The wording depends on how many names are allowed: one is given alone, two are joined with or,
  // and a longer list is introduced by one of and separated by commas. One array of each length
  // covers the branches.
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view actions[] = {"nodata", "refused", "address", "fake-ip", "forward"};
  EXPECT_EQ(TreeError::unknown_variant("x", one).msg, "unknown variant `x`, expected `a`");
  EXPECT_EQ(TreeError::unknown_field("x", two).msg, "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(TreeError::unknown_variant("drop", actions).msg,
            "unknown variant `drop`, expected one of `nodata`, `refused`, `address`, `fake-ip`, `forward`");
  EXPECT_EQ(TreeError::missing_field("name").msg, "missing field `name`");
  EXPECT_EQ(TreeError::duplicate_field("name").msg, "duplicate field `name`");
  EXPECT_EQ(TreeError::invalid_length(3, "2 elements").msg, "invalid length 3, expected 2 elements");
  EXPECT_EQ(TreeError::invalid_value("`x`", "a port").msg, "invalid value: `x`, expected a port");
  EXPECT_EQ(de_error_custom("bad {} here", 7).to_string(), "bad 7 here");
}

// ---------------------------------------------------------------------------
// Readers through the map access: the document's first key is read with the
// named reader; the result is dumped, an error is rendered in full.

std::string show(const std::string& s) { return Json(s).dump(); }
std::string show(const std::vector<std::string>& v) { return Json(v).dump(); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(std::uint64_t v) { return std::to_string(v); }
std::string show(std::uint32_t v) { return std::to_string(v); }
std::string show(std::uint16_t v) { return std::to_string(v); }
std::string show(const Json& j) { return j.dump(); }
std::string show(const Content& c) { return "content:" + content_to_json(c).dump(); }
// Entries are copied into an ordered map first, so the dump does not depend on the iteration order
// of the header map. The one: and many: labels keep a single string apart from a list, which
// matters for a list of one, and an empty list shows as many:[].
std::string show(const HeaderMap& h) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : h) sorted[k] = v.is_one() ? "one:" + v.one() : "many:" + Json(v.many()).dump();
  return Json(sorted).dump();
}
// The calls inside this template and the one below are resolved by ordinary lookup where the
// templates are written, because argument-dependent lookup does not search this namespace for
// standard types or plain numbers. An overload for a new reader result therefore has to be
// declared above them.
template <class T>
std::string show(const std::optional<T>& v) {
  // An absent value prints as none, which cannot be confused with the null that a JSON reader
  // returns for the same YAML. The rows json_null and optjson_null rely on this difference.
  return v ? show(*v) : "none";
}
template <class T>
std::string render(const koru_common::Result<T, TreeError>& r) {
  return r ? show(*r) : "error: " + r.error().to_string();
}

// Runs a single reader on the value of the first key. The key has to be taken before the value,
// since the map access refuses a value request without one. A failure to parse is prefixed parse
// error: and a failure of the key or the reader error:, so an expected text also fixes the stage
// that refused the input.
std::string read_first(std::string_view yaml, std::string_view reader) {
  auto doc = parse_tree(yaml);
  if (!doc) return "parse error: " + doc.error().to_string();
  YamlMapAccess map(doc->root, doc->source);
  auto key = map.next_key_string();
  if (!key) return "error: " + key.error().to_string();
  if (!*key) return "no key";
  auto node_reader = [&](auto f) { return render(map.next_value_with(f)); };
  // The result types differ from branch to branch, so each one renders its own result to text, and
  // a lookup table of readers with one signature would not fit.
  if (reader == "str") return render(map.next_value_opt_string());
  if (reader == "u16") return render(map.next_value_opt_u16());
  if (reader == "u32") return render(map.next_value_opt_u32());
  if (reader == "u64") return render(map.next_value_opt_u64());
  if (reader == "bool") return render(map.next_value_opt_bool());
  if (reader == "list") return render(map.next_value_list());
  if (reader == "optlist") return render(map.next_value_opt_list());
  if (reader == "json") return render(map.next_value_json());
  if (reader == "optjson") return render(map.next_value_opt_json());
  if (reader == "content") return render(map.next_value_content());
  if (reader == "headers") return render(map.next_value_string_or_list_map());
  if (reader == "strict")
    return node_reader([](const YamlNode& n, const SourceMap&) { return strict_bool_from_node(n); });
  // This reader takes the source map because it returns the scalar as written: 0x10 stays 0x10.
  // The lenient reader below gets the node alone and returns the value's canonical form, so 0x1F
  // becomes 31 and 1.0 becomes 1.
  if (reader == "string")
    return node_reader([](const YamlNode& n, const SourceMap& s) { return string_from_node(n, s); });
  if (reader == "lenient")
    return node_reader([](const YamlNode& n, const SourceMap&) { return coerce_to_string(n); });
  if (reader == "sol")
    return node_reader([](const YamlNode& n, const SourceMap& s) { return string_or_list_from_node(n, s); });
  if (reader == "status")
    return node_reader([](const YamlNode& n, const SourceMap&) { return status_text_from_node(n); });
  // No expected text in the table equals this one, so a misspelt reader name in a case makes that
  // case fail rather than pass unnoticed.
  return "unknown reader";
}

// The reader field must be one of the names compared in read_first. The expected text is either
// the rendered value or the complete error with its prefix.
struct ReadCase {
  const char* name;
  const char* reader;
  std::string yaml;
  std::string expected;
};

class ReaderGolden : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderGolden, Read) {
  const auto& c = GetParam();
  EXPECT_EQ(read_first(c.yaml, c.reader), c.expected) << c.yaml;
}

// Number readers accept a quoted text like a plain one: '0o17620' is 4096+3584+384+16 = 8080. A
// leading zero, a fraction or a !!str tag is refused. The optional readers give none for null,
// while the plain string and strict readers refuse it. Keys differ as well: the JSON reader keeps
// 0x10 and 16 as two keys by their spelling, while buffered content turns the key 0x1F into 31.
// Infinity has no JSON form and becomes null.
const ReadCase kReadCases[] = {
    // Unsigned integers.
    {"u16_hex", "u16", "port: 0x1F90\n", "8080"},
    {"u16_quoted_underscore", "u16", "port: '8_080'\n", "8080"},
    {"u16_blanks", "u16", "port: ' 8080 '\n", "8080"},
    {"u16_plus", "u16", "port: +8080\n", "8080"},
    {"u16_octal_text", "u16", "port: '0o17620'\n", "8080"},
    {"u16_binary", "u16", "port: 0b1111110010000\n", "8080"},
    {"u16_max", "u16", "port: 0xFFFF\n", "65535"},
    {"u16_over", "u16", "port: 65536\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_hex_over", "u16", "port: 0x10000\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_negative", "u16", "port: -1\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_leading_zero", "u16", "port: '08080'\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_float", "u16", "port: 80.0\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_bare_prefix", "u16", "port: 0x\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_double_underscore", "u16", "port: 1__0\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_str_tag", "u16", "port: !!str 80\n", "error: line 1 column 13: port: invalid u16"},
    {"u16_bool", "u16", "port: true\n", "error: line 1 column 7: port: invalid u16"},
    {"u16_null", "u16", "port: ~\n", "none"},
    {"u16_seq", "u16", "port: [80]\n", "error: line 1 column 7: port: expected string scalar"},
    {"u16_int_tag", "u16", "port: !!int 80\n", "80"},
    {"u32_max", "u32", "v: 4294967295\n", "4294967295"},
    {"u32_over", "u32", "v: 4294967296\n", "error: line 1 column 4: v: invalid u32"},
    {"u64_max", "u64", "v: 18446744073709551615\n", "18446744073709551615"},
    {"u64_over", "u64", "v: 18446744073709551616\n", "error: line 1 column 4: v: invalid u64"},
    {"u64_quoted_over", "u64", "v: '18446744073709551616'\n", "error: line 1 column 4: v: invalid u64"},
    {"u64_underscore", "u64", "timeout: 1_000\n", "1000"},
    // Strict booleans.
    {"bool_node", "bool", "lazy: true\n", "true"},
    {"bool_upper", "bool", "flag: TRUE\n", "true"},
    {"bool_quoted_blank", "bool", "flag: 'FALSE '\n", "false"},
    {"bool_yes", "bool", "lazy: yes\n",
     "error: line 1 column 7: lazy: invalid boolean (strict mode expects true/false)"},
    {"bool_one", "bool", "lazy: 1\n",
     "error: line 1 column 7: lazy: invalid boolean (strict mode expects true/false)"},
    {"bool_str_tag", "bool", "flag: !!str true\n", "error: line 1 column 13: flag: invalid boolean"},
    {"bool_bool_tag", "bool", "flag: !!bool True\n", "true"},
    {"bool_seq", "bool", "flag: [true]\n", "error: line 1 column 7: flag: expected string scalar"},
    {"bool_null_optional", "bool", "flag:\n", "none"},
    {"strict_null_direct", "strict", "flag: ~\n",
     "error: line 1 column 7: flag: invalid boolean (strict mode expects true/false)"},
    // Strings keep their source spelling.
    {"str_hex", "str", "name: 0x10\n", "\"0x10\""},
    {"str_underscore", "str", "timeout: 1_000\n", "\"1_000\""},
    {"str_plus", "str", "v: +5\n", "\"+5\""},
    {"str_upper_bool", "str", "v: TRUE\n", "\"TRUE\""},
    {"str_float_inf", "str", "name: .inf\n", "\".inf\""},
    {"str_float_dot", "str", "v: .5\n", "\".5\""},
    {"str_quoted", "str", "v: '007'\n", "\"007\""},
    {"str_strtag", "str", "v: !!str 0x1F\n", "\"0x1F\""},
    {"str_in_flow", "str", "{v: 0x1F, w: 2}\n", "\"0x1F\""},
    {"str_alias_spelling", "str", "v: *a\n", "parse error: line 1 column 4: unknown YAML anchor `a`"},
    {"str_inttag", "str", "v: !!int 0x1F\n",
     "error: line 1 column 10: v: cannot deserialize tagged scalar into string"},
    {"str_null_optional", "str", "name: ~\n", "none"},
    {"string_null_required", "string", "name: ~\n",
     "error: line 1 column 7: name: cannot deserialize null into string"},
    {"string_seq", "string", "name: [a]\n", "error: line 1 column 7: name: expected string scalar"},
    {"string_map", "string", "name: {a: 1}\n", "error: line 1 column 7: name: expected string scalar"},
    {"string_unicode_before", "string", "\xc3\xa9: 0x1F\n", "\"0x1F\""},
    // Lenient strings.
    {"lenient_hex", "lenient", "v: 0x1F\n", "\"31\""},
    {"lenient_float", "lenient", "v: 1.0\n", "\"1\""},
    {"lenient_big_float", "lenient", "v: 1e21\n", "\"1000000000000000000000\""},
    {"lenient_nan", "lenient", "v: .nan\n", "\"NaN\""},
    {"lenient_neg_inf", "lenient", "v: -.inf\n", "\"-inf\""},
    {"lenient_map", "lenient", "v: {a: 1}\n",
     "error: line 1 column 4: v: cannot unmarshal mapping into string"},
    {"lenient_seq", "lenient", "v: [1]\n",
     "error: line 1 column 4: v: cannot unmarshal sequence into string"},
    {"lenient_null", "lenient", "v: ~\n", "none"},
    // Lists.
    {"list_null", "list", "v: ~\n", "[]"},
    {"optlist_null", "optlist", "v: ~\n", "none"},
    {"list_spelling", "list", "v: [0x1F, 'a', TRUE]\n", R"(["0x1F","a","TRUE"])"},
    {"list_single_string", "list", "v: a\n", "error: line 1 column 4: v: expected sequence start"},
    {"list_nested", "list", "dns-hijack:\n  - a\n  - [b]\n",
     "error: line 3 column 5: dns-hijack[1]: expected string scalar"},
    {"list_null_element", "list", "v: [a, ~]\n",
     "error: line 1 column 8: v[1]: cannot deserialize null into string"},
    // String or list.
    {"sol_one", "sol", "v: a\n", R"(["a"])"},
    {"sol_many", "sol", "v: [a, b]\n", R"(["a","b"])"},
    {"sol_int", "sol", "v: 5\n",
     "error: line 1 column 4: v: invalid type: integer `5`, expected a string or list of strings"},
    {"sol_float", "sol", "v: 1.5\n",
     "error: line 1 column 4: v: invalid type: floating point `1.5`, expected a string or list of strings"},
    {"sol_map", "sol", "v: {}\n",
     "error: line 1 column 4: v: invalid type: map, expected a string or list of strings"},
    {"sol_null", "sol", "v:\n", "none"},
    // Status texts.
    {"status_int", "status", "v: 204\n", "\"204\""},
    {"status_range", "status", "v: 2xx\n", "\"2xx\""},
    {"status_range_dash", "status", "v: 200-299\n", "\"200-299\""},
    {"status_bool", "status", "v: true\n",
     "error: line 1 column 4: v: invalid type: boolean `true`, expected an HTTP status code (integer) or "
     "status-range string"},
    {"status_seq", "status", "v: [1]\n",
     "error: line 1 column 4: v: invalid type: sequence, expected an HTTP status code (integer) or "
     "status-range string"},
    // JSON values.
    {"json_kinds", "json", "v: {b: 1, a: -1, c: 1.5, d: .inf, e: ~, f: [x, true], 5: k}\n",
     R"({"5":"k","a":-1,"b":1,"c":1.5,"d":null,"e":null,"f":["x",true]})"},
    {"json_min_i64", "json", "v: -9223372036854775808\n", "-9223372036854775808"},
    {"json_null", "json", "v:\n", "null"},
    {"optjson_null", "optjson", "v:\n", "none"},
    {"json_key_spelling", "json", "v: {0x10: a, 16: b}\n", R"({"0x10":"a","16":"b"})"},
    {"json_null_key", "json", "v: {~: a}\n",
     "error: line 1 column 5: v: cannot deserialize null into string"},
    {"json_dup_key", "json", "v: {1: a, '1': b}\n",
     "error: line 1 column 11: v: duplicate mapping key `1` \u2014 distinct YAML scalars read as the same "
     "string"},
    {"json_nested_error_path", "json", "v:\n  a:\n    - {k: 1}\n    - {~: 2}\n",
     "error: line 4 column 8: v.a[1]: cannot deserialize null into string"},
    // Buffered content.
    {"content_kinds", "content", "v: {a: [1, -2, 2.5, x, ~, true], 0x1F: k}\n",
     R"(content:{"31":"k","a":[1,-2,2.5,"x",null,true]})"},
    {"content_tag_ignored", "content", "v: !!str x\n", R"(content:"x")"},
    {"content_map_key", "content", "v: {? {k: v} : 1}\n", R"(content:{"{\"k\":\"v\"}":1})"},
    {"content_dup_null_key", "content", "v: {~: 1, null: 2}\n",
     "error: line 1 column 11: v: duplicate mapping key `null` \u2014 distinct YAML scalars read as the same "
     "string"},
    {"content_dup_key", "content", "v: {a: 1, a: 2}\n",
     "error: line 1 column 11: v: duplicate mapping key `a` \u2014 distinct YAML scalars read as the same "
     "string"},
    // Header maps.
    {"headers", "headers", "header:\n  User-Agent: [a, b]\n  X: one\n  Empty: []\n",
     R"({"Empty":"many:[]","User-Agent":"many:[\"a\",\"b\"]","X":"one:one"})"},
    {"headers_number", "headers", "header:\n  X: 5\n",
     "error: line 2 column 6: header.X: data did not match any variant of StringOrList"},
    {"headers_not_map", "headers", "header: [a]\n", "error: line 1 column 9: header: expected mapping start"},
    {"headers_null", "headers", "header: ~\n", "none"},
    // Keys.
    {"dup_key_quoted_plain", "str", "1: a\n'1': b\n", "\"a\""},
    {"key_is_mapping", "str", "? {a: 1}\n: v\n", "error: line 1 column 3: expected string scalar"},
    {"key_is_null", "str", "~: v\n", "error: line 1 column 1: cannot deserialize null into string"},
    {"key_tagged", "str", "!!int 1: v\n",
     "error: line 1 column 7: cannot deserialize tagged scalar into string"},
};

// The lambda turns the name field into the suffix of the test name, so a single case can be
// selected with a filter instead of by its index.
INSTANTIATE_TEST_SUITE_P(Readers, ReaderGolden, ::testing::ValuesIn(kReadCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The other key paths: the duplicate check runs per mapping on source texts.
TEST(MapAccess, DuplicateKeysBySourceText) {
  struct Case {
    std::string yaml;
    std::string expected;  // the keys read, or the error
  };
  // Keys are compared by their source text with quotes removed, not by value. 1 and '1' collide;
  // 0x10 and 16 are the same number but different texts and pass, and so does '8080 ' with its
  // trailing blank. The last text uses k in two sibling mappings, which is allowed because each
  // mapping has its own set of keys.
  const Case cases[] = {
      {"1: a\n'1': b\n",
       "error: line 2 column 1: duplicate mapping key `1` \u2014 distinct YAML scalars read as the same "
       "string"},
      {"true: a\n'true': b\n",
       "error: line 2 column 1: duplicate mapping key `true` \u2014 distinct YAML scalars read as the same "
       "string"},
      {"~: a\n", "error: line 1 column 1: cannot deserialize null into string"},
      {"8080: a\n\"8080\": b\n",
       "error: line 2 column 1: duplicate mapping key `8080` \u2014 distinct YAML scalars read as the same "
       "string"},
      {"0x10: a\n16: b\n", "0x10,16"},
      {"8080: a\n'8080 ': b\n", "8080,8080 "},
      {"a: {k: 1}\nb: {k: 2}\n", "a,b"},
  };
  for (const auto& c : cases) {
    auto doc = parse_tree(c.yaml);
    ASSERT_TRUE(doc) << c.yaml;
    YamlMapAccess map(doc->root, doc->source);
    std::string got;
    while (true) {
      auto key = map.next_key_string();
      if (!key) {
        // The error replaces the keys collected so far. For 1: a followed by '1': b the first key
        // has already been stored, and the expected text still holds just the error.
        got = "error: " + key.error().to_string();
        break;
      }
      if (!*key) break;
      if (!got.empty()) got += ",";
      got += **key;
      // Each value is consumed before the next key is asked for, which also reads nested mappings
      // and so runs their duplicate checks.
      ASSERT_TRUE(map.next_value_json());
    }
    EXPECT_EQ(got, c.expected) << c.yaml;
  }
}

TEST(MapAccess, ValueBeforeKeyAndSkipping) {
  auto doc = parse_tree("a: 1\n? {x: 1, x: 2}\n: 2\nc: 3\n");
  ASSERT_TRUE(doc);
  YamlMapAccess map(doc->root, doc->source);
  // No key has been taken yet, so there is no entry the error could be tied to, and it shows
  // neither path nor location.
  auto none = map.next_value_json();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "value requested before key");
  ASSERT_TRUE(map.next_key_string());
  ASSERT_TRUE(map.next_value_opt_u16());
  // The first read used up the pending key, so a second read fails instead of returning the value
  // again or moving on to the next entry. Just the message is compared here.
  auto twice = map.next_value_opt_u16();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().msg, "value requested before key");
  // The next key is a mapping with a repeated key inside.
  auto skipped = map.skip_nested_entries();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(
      skipped.error().to_string(),
      "line 2 column 10: duplicate mapping key `x` \u2014 distinct YAML scalars read as the same string");

  auto doc2 = parse_tree("a: 1\nb: {c: 2}\n");
  ASSERT_TRUE(doc2);
  YamlMapAccess walk(doc2->root, doc2->source);
  int count = 0;
  while (true) {
    // A call takes one whole entry and returns true, then false once the entries run out. The c
    // inside b belongs to the second entry and is not counted on its own, hence 2 and not 3.
    auto taken = walk.skip_nested_entries();
    ASSERT_TRUE(taken);
    if (!*taken) break;
    ++count;
  }
  EXPECT_EQ(count, 2);
}

TEST(MapAccess, ExtraIsOrderedJson) {
  auto doc = parse_tree("zeta: 1\nAlpha: [a, {k: 0x1F}]\nmid: ~\n");
  ASSERT_TRUE(doc);
  YamlMapAccess map(doc->root, doc->source);
  Extra extra;
  while (true) {
    auto key = map.next_key_string();
    ASSERT_TRUE(key);
    if (!*key) break;
    // The key string is moved into the call because it is not needed afterwards; the next turn of
    // the loop fetches a fresh one. The call also consumes the value, so the loop can go on to the
    // next key.
    ASSERT_TRUE(map.next_value_extra(extra, std::move(**key)));
  }
  // The dump is ordered by key bytes, not by document order: the capital in Alpha sorts before mid
  // and zeta. The nested 0x1F has become the number 31, so spelling is not kept for values here.
  EXPECT_EQ(Json(extra).dump(), R"({"Alpha":["a",{"k":31}],"mid":null,"zeta":1})");
  EXPECT_TRUE(Json(extra)["zeta"].is_number_unsigned());
}

// Readers handed nodes that the parser never makes (values beyond 64 bits,
// unknown locations) keep to their rules.
TEST(NodeReaders, WideIntegers) {
  SourceMap src = SourceMap::build("");
  // This is 2^64, one more than the largest unsigned 64-bit value. The cast to the 128-bit type
  // has to come before the addition, since adding 1 to the 64-bit maximum would wrap to 0. The
  // location is set by hand and is what the errors below report, as the source map is empty.
  YamlNode big = YamlNode::integer(static_cast<i128>(std::numeric_limits<std::uint64_t>::max()) + 1, {2, 3});
  auto j = json_value_from_node(big, src);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().to_string(), "line 2 column 3: JSON number out of range");
  auto c = content_from_node(big, src);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "line 2 column 3: invalid type: integer `18446744073709551616` as a 128-bit integer, expected "
            "any value");
  auto s = status_text_from_node(big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg,
            "invalid type: integer `18446744073709551616` as a 128-bit integer, expected an HTTP status code "
            "(integer) or status-range string");
  // Turning the integer into text needs no 64-bit range, so this reader accepts a value that the
  // JSON, content, status and u64 readers refuse.
  EXPECT_EQ(coerce_to_string(big).value(), "18446744073709551616");
  auto u = u64_from_node(big);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "invalid u64");
  // An error on a node without a location shows none.
  auto n = string_from_node(YamlNode::null(), src);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "cannot deserialize null into string");
}

TEST(NodeReaders, ErrorAttachmentKeepsInnermostLocation) {
  auto doc = parse_tree("listeners:\n  - name: a\n  - name: b\n  - name: c\n    port: 70000\n");
  ASSERT_TRUE(doc);
  // The pair is kept whole because its key is needed later to name the path and its value to reach
  // the items.
  const auto& listeners = doc->root.as_map()[0];
  const auto& third = listeners.second.as_seq()[2];
  YamlMapAccess entry(third, doc->source);
  TreeError err;
  while (true) {
    auto key = entry.next_key_string();
    ASSERT_TRUE(key);
    if (!*key) break;
    if (**key == "port") {
      auto port = entry.next_value_opt_u16();
      ASSERT_FALSE(port);
      err = port.error();
    } else {
      ASSERT_TRUE(entry.next_value_opt_string());
    }
  }
  err = de_error_with_index(std::move(err), 2, third);
  err = de_error_with_location(std::move(err), listeners.first, listeners.second, doc->source);
  EXPECT_EQ(err.to_string(), "line 5 column 11: listeners[2].port: invalid u16");

  // A missing-field error made by a block reader gets the entry's location.
  TreeError missing = de_error_with_index(TreeError::missing_field("type"), 0, listeners.second.as_seq()[0]);
  EXPECT_EQ(missing.to_string(), "line 2 column 5: [0]: missing field `type`");

  // A key that is a mapping names its kind in the path.
  auto doc2 = parse_tree("? {a: 1}\n: x\n");
  ASSERT_TRUE(doc2);
  const auto& [k, v] = doc2->root.as_map()[0];
  // A mapping has no scalar text to use as a path part, so the word mapping stands in for it. The
  // location is that of the value x, not of the key.
  EXPECT_EQ(de_error_with_location(TreeError::custom("m"), k, v, doc2->source).to_string(),
            "line 2 column 3: mapping: m");
}

// ---------------------------------------------------------------------------
// Safety: alias expansion and nesting are bounded.

std::string billion_laughs() {
  // Each level lists the one before it ten times, so the number of strings grows tenfold per line:
  // 10 in a0, 100 in a1 and 10^10 in a9, from 590 bytes of text. Expanding it in full would
  // exhaust memory, so the parser has to stop while copying.
  std::string s = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    s += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) s += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    s += "]\n";
  }
  return s;
}

TEST(Safety, AliasBombIsRefused) {
  std::string text = billion_laughs();
  auto doc = parse_tree(text);
  ASSERT_FALSE(doc);
  // Searching backwards from position 0 can match at the very start and nowhere else, which makes
  // this a prefix check. The limit printed after the prefix is left open, so a change of the
  // budget does not break the test.
  EXPECT_EQ(doc.error().msg.rfind("YAML anchors and aliases expand the document beyond ", 0), 0u)
      << doc.error().to_string();
  EXPECT_TRUE(doc.error().location.has_value());
  // The reader would succeed, so a failure has to come from the parse before it. The message is
  // searched rather than compared from the start because the rendered error may begin with a
  // location.
  auto parsed = koru_config::yaml::parse_with_big_stack<int>(
      text, [](const YamlMap&, const SourceMap&) -> koru_common::Result<int, TreeError> { return 0; });
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("YAML anchors and aliases expand the document beyond"),
            std::string::npos);
}

TEST(Safety, BudgetScalesWithTheText) {
  // A small text may not grow a hundredfold through aliases.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
  EXPECT_TRUE(parse_tree(text)) << "130 nodes from 80 bytes";
  std::string bomb = text;
  // Adds c, d, e and f, each holding ten aliases of the level before. b is passed over: it is
  // already a key and has no anchor, so c refers to a. The strings go from 10 in a to 100 in c and
  // 100000 in f. The cast back to char makes the formatter print a letter and not a number.
  for (char level : std::string("cdef")) {
    char prev = level == 'c' ? 'a' : static_cast<char>(level - 1);
    bomb +=
        fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", level, prev);
  }
  auto doc = parse_tree(bomb);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().msg.rfind("YAML anchors and aliases expand the document beyond ", 0), 0u);
}

TEST(Safety, LargeDocumentsWithoutAliasesAreNotLimited) {
  // More nodes than the alias budget, all written out.
  std::string text = "[x";
  // The text already holds one element, so counting from 1 up to the bound gives exactly
  // kMaxExpandedNodes + 10 elements. Without aliases the budget does not apply, and the size check
  // below also shows that nothing was cut off.
  for (std::size_t i = 1; i < kMaxExpandedNodes + 10; ++i) text += ",x";
  text += "]";
  auto doc = parse_tree(text);
  // The streamed message is evaluated only when the assertion fails, so the error is not touched
  // on a successful parse.
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->root.as_seq().size(), kMaxExpandedNodes + 10);
}

TEST(Safety, NestedAnchorsCountTheirCopies) {
  // Every anchor keeps a copy of its node: a hundred anchors nested around one
  // large alias would copy it a hundred times.
  std::string text =
      "l1: &l1 [x, x, x, x, x, x, x, x, x, x]\n"
      "l2: &l2 [*l1, *l1, *l1, *l1, *l1, *l1, *l1, *l1, *l1, *l1]\n"
      "l3: &l3 [*l2, *l2, *l2, *l2, *l2, *l2, *l2, *l2, *l2, *l2]\n";
  // One wrapping list around the alias is within the budget, so the refusal below comes from the
  // anchors and not from the size of l3, which is 1111 nodes: 11 in l1, 1 + 10 * 11 = 111 in l2
  // and 1 + 10 * 111 in l3.
  EXPECT_TRUE(parse_tree(text + "n: [*l3]\n"));
  std::string nested = "n: ";
  // Opens a hundred lists, each with its own anchor and all around the same alias. Every anchored
  // list contains the 1111 nodes of l3, so the copies come to more than 111100 nodes. A hundred
  // brackets stay below the nesting limits, which leaves the budget as the reason for the refusal.
  for (int i = 0; i < 100; ++i) nested += fmt::format("&n{} [", i);
  nested += "*l3" + std::string(100, ']') + "\n";
  auto doc = parse_tree(text + nested);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().msg.rfind("YAML anchors and aliases expand the document beyond ", 0), 0u);
}

TEST(Safety, DeepNestingIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Two limits are at work. Brackets and indentation are refused at 128 levels, without a
  // location. Compact dashes use neither, so they reach the limit of 512 in the tree: each takes
  // two columns and the 513th stands at 512 * 2 + 1 = 1025. With aliases each line has just 100
  // brackets, but the depths add up to 500 in e, and f would reach 600; its alias follows three
  // characters and 100 brackets, at column 104.
  const Case cases[] = {
      {"flow_brackets", std::string(10000, '[') + std::string(10000, ']'),
       "YAML document exceeds 128 levels of nesting"},
      {"flow_braces", "a: " + std::string(10000, '{'), "YAML document exceeds 128 levels of nesting"},
      {"indentation",
       [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
         return s;
       }(),
       "YAML document exceeds 128 levels of nesting"},
      {"compact_sequences",
       [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "- ";
         return s + "x\n";
       }(),
       "line 1 column 1025: YAML document nests deeper than 512 levels"},
      {"aliases_deepen",
       [] {
         std::string s = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\n";
         s += "b: &b " + std::string(100, '[') + "*a" + std::string(100, ']') + "\n";
         s += "c: &c " + std::string(100, '[') + "*b" + std::string(100, ']') + "\n";
         s += "d: &d " + std::string(100, '[') + "*c" + std::string(100, ']') + "\n";
         s += "e: &e " + std::string(100, '[') + "*d" + std::string(100, ']') + "\n";
         s += "f: " + std::string(100, '[') + "*e" + std::string(100, ']') + "\n";
         return s;
       }(),
       "line 6 column 104: YAML document nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // The reader ignores its input and returns a value, so a failure in this loop can come from
    // nothing but the limits on the document.
    auto parsed = koru_config::yaml::parse_with_big_stack<int>(
        c.text, [](const YamlMap&, const SourceMap&) -> koru_common::Result<int, TreeError> { return 1; });
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message, c.expected) << c.name;
  }
  // The tree itself refuses compact nesting even on an ordinary thread.
  std::string compact;
  for (int i = 0; i < 10000; ++i) compact += "- ";
  auto doc = parse_tree(compact + "x");
  ASSERT_FALSE(doc);
  // The bare message is compared, without the line and column that the rendered error puts in
  // front of it.
  EXPECT_EQ(doc.error().msg, "YAML document nests deeper than 512 levels");
}

// ---------------------------------------------------------------------------
// The pre-check and the parse thread.

TEST(BigStack, NestingPreCheck) {
  using koru_common::yaml::fits_default_stack;
  // Both bracket kinds share one count, so 128 braces and one bracket are too many. Leading spaces
  // pass up to 256, and a line of 257 blanks fails even with nothing after them; tabs do not
  // count. Closing brackets with no opener do not harm the count. The check knows no YAML syntax:
  // brackets inside quotes or a comment count too, so a harmless text can be judged too deep but
  // need not be parsed to find out.
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, '['), true},
      {std::string(129, '['), false},
      {std::string(128, '{') + "[", false},
      {std::string(256, ' ') + "a", true},
      {std::string(257, ' ') + "a", false},
      {"a\n" + std::string(257, ' '), false},
      {"a\r\n" + std::string(256, ' ') + "\r\n", true},
      {std::string(300, '\t') + "a", true},
      {"]]][[", true},
      {std::string(200, ']') + std::string(128, '['), true},
      {"'" + std::string(129, '[') + "'", false},
      {"# " + std::string(129, '{'), false},
      {"", true},
  };
  // The size is printed on failure instead of the text, which would be hundreds of brackets or
  // blanks.
  for (const auto& [text, want] : cases) EXPECT_EQ(fits_default_stack(text), want) << text.size();
}

TEST(BigStack, RootForms) {
  struct Case {
    std::string text;
    std::string expected;  // keys seen by the root reader, or the error
  };
  const Case cases[] = {
      {"~\n", "0 keys"},
      {"", "0 keys"},
      {"# only a comment\n", "0 keys"},
      {"a: 1\nb: 2\n", "2 keys"},
      {"- a\n- b\n", "line 1 column 1: expected mapping start"},
      {"just text\n", "line 1 column 1: expected mapping start"},
      {"\n\nkey: [1, 2\n",
       "line 4 column 1: did not find expected ',' or ']' (while parsing a flow sequence at line "
       "3 column 6)"},
      {"bad: x\n", "line 1 column 1: reader says no"},
      {"port: 70000\n", "line 1 column 7: port: invalid u16"},
  };
  for (const auto& c : cases) {
    auto parsed = koru_config::yaml::parse_with_big_stack<std::string>(
        c.text,
        [](const YamlMap& pairs, const SourceMap& source) -> koru_common::Result<std::string, TreeError> {
          // Here the map access is built from the pairs and not from a node, since the root reader
          // receives the mapping already unwrapped.
          YamlMapAccess map(pairs, source);
          std::size_t n = 0;
          while (true) {
            auto key = map.next_key_string();
            // Reader errors are moved out and returned unchanged, so their path and location
            // survive up to the caller, which turns them into the message.
            if (!key) return koru_common::fail(std::move(key.error()));
            if (!*key) break;
            ++n;
            if (**key == "bad") return koru_common::fail(TreeError::custom("reader says no"));
            if (**key == "port") {
              auto v = map.next_value_opt_u16();
              if (!v) return koru_common::fail(std::move(v.error()));
            } else {
              auto v = map.next_value_json();
              if (!v) return koru_common::fail(std::move(v.error()));
            }
          }
          return fmt::format("{} keys", n);
        });
    EXPECT_EQ(parsed ? *parsed : parsed.error().message, c.expected) << c.text;
  }
}

TEST(BigStack, ThreadNameStackAndFaults) {
  std::string name;
  std::size_t stack = 0;
  // The lambda writes to the locals by reference. This works because the call returns after the
  // function has run, so name and stack can be read below without further locking.
  auto ran = koru_common::yaml::run_on_parse_thread([&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    // Fills the attributes from the running thread, so the size read next is the one in effect and
    // not a default. It allocates inside the object, which is why the destroy call follows.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(name, "yaml-parse");
  // The system may round a requested stack size up, so the check is for at least the constant and
  // not for equality.
  EXPECT_GE(stack, koru_common::yaml::kParseStackSize);
  // At this level an exception from the function crosses back to the calling thread with its type
  // intact. The parse functions built above it turn exceptions into errors instead, as the next
  // test shows.
  EXPECT_THROW((void)koru_common::yaml::run_on_parse_thread([] { throw std::runtime_error("fault"); }),
               std::runtime_error);
}

// Whatever the root reader throws on the parse thread ends the parse as its
// error; nothing is raised again on the waiting thread.
TEST(BigStack, ThrowingReaderEndsTheParse) {
  // The lambdas have different types, and std::function gives them a common one so that they fit
  // in a table. An exception derived from std::exception contributes its text; a thrown int has
  // none and gets a fixed wording.
  const std::pair<std::function<void()>, std::string> throws[] = {
      {[] { throw std::runtime_error("boom"); }, "YAML parse failed: boom"},
      {[] { throw 7; }, "YAML parse failed: unknown failure"},
  };
  for (const auto& [raise, expected] : throws) {
    auto parsed = koru_config::yaml::parse_with_big_stack<int>(
        "a: 1\n", [&](const YamlMap&, const SourceMap&) -> koru_common::Result<int, TreeError> {
          raise();
          return 0;
        });
    ASSERT_FALSE(parsed) << expected;
    EXPECT_EQ(parsed.error().message, expected);
    // The failure did not start as a tree error, so there is no path or location to pass on, and
    // the structured part stays empty.
    EXPECT_FALSE(parsed.error().tree.has_value());
  }
}

struct PayloadCase {
  const char* name;
  std::string yaml;
  std::string expected;  // compact JSON, or "error: " and the message
};

// Named in test listings by its name, not by its bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadGolden : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadGolden, Json) {
  const auto& c = GetParam();
  // The payload route turns YAML text directly into JSON without a root reader, so any root kind
  // is accepted here, a list or an empty text included.
  auto v = koru_config::yaml::parse_with_big_stack_provider(c.yaml);
  EXPECT_EQ(v ? v->dump() : "error: " + v.error().message, c.expected) << c.yaml;
}

// Some rules differ from the tree above. A repeated key keeps the later value instead of being an
// error, and a null key becomes the text null. Plain keys keep their spelling (0x10, TRUE), a
// tagged one takes its value (!!int 0x20 gives 32), and a collection becomes its compact JSON
// text. Errors about tags point at the tag, column 4, where the tree reports the content after it.
const PayloadCase kPayloadCases[] = {
    {"rule_set", "payload:\n  - DOMAIN-SUFFIX,example.com\n  - '+.example.org'\n  - 10.0.0.0/8\n",
     R"({"payload":["DOMAIN-SUFFIX,example.com","+.example.org","10.0.0.0/8"]})"},
    {"scalar_kinds", "[0x1F, -3, 1.5, .inf, ~, TRUE, yes, '5', !!str 6, !!int '7']",
     R"([31,-3,1.5,null,null,true,"yes","5","6",7])"},
    {"keys_as_written", "{0x10: a, 16: b, TRUE: c, ~: d, '1': e, !!int 0x20: f, [k]: g}",
     R"({"0x10":"a","1":"e","16":"b","32":"f","TRUE":"c","[\"k\"]":"g","null":"d"})"},
    // A collection reached as a key only through its anchor still has its text.
    {"collection_keys_through_anchors", "a: &s [1, {b: c}]\n? *s\n: x\n? [*s]\n: y\n",
     R"({"[1,{\"b\":\"c\"}]":"x","[[1,{\"b\":\"c\"}]]":"y","a":[1,{"b":"c"}]})"},
    {"repeated_key_keeps_later", "a: 1\na: 2\n", R"({"a":2})"},
    {"aliases", "x: &x {k: [1, 2]}\ny: *x\n&n n: *n\n", R"({"n":"n","x":{"k":[1,2]},"y":{"k":[1,2]}})"},
    {"empty", "", "null"},
    {"unknown_tag", "a: !nope 1\n", "error: unknown YAML tag `!nope` (line 1, column 4)"},
    {"bad_tagged_scalar", "a: !!int x\n", "error: line 1 column 4: invalid !!int scalar `x`"},
    {"second_document", "a: 1\n---\nb: 2\n",
     "error: line 2 column 1: the text holds more than one YAML document"},
    {"unknown_anchor", "a: *x\n", "error: line 1 column 4: unknown YAML anchor `x`"},
    {"syntax", "a: [1\n",
     "error: line 2 column 1: did not find expected ',' or ']' (while parsing a flow sequence at "
     "line 1 column 4)"},
};

INSTANTIATE_TEST_SUITE_P(Payload, PayloadGolden, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(BigStack, PayloadLimits) {
  // The alias budget also holds on this route, although it builds JSON and is reached through a
  // different entry point.
  auto bomb = koru_config::yaml::parse_with_big_stack_provider(billion_laughs());
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().message.find("YAML anchors and aliases expand the document beyond"),
            std::string::npos)
      << bomb.error().message;
  std::string compact;
  for (int i = 0; i < 10000; ++i) compact += "- ";
  auto deep = koru_config::yaml::parse_with_big_stack_provider(compact + "x\n");
  ASSERT_FALSE(deep);
  // Same text and same place as for the tree: the 513th dash, at column 1025, is the first one
  // beyond the limit.
  EXPECT_EQ(deep.error().message, "line 1 column 1025: YAML document nests deeper than 512 levels");
}

TEST(BigStack, ProviderPayload) {
  auto v = koru_config::yaml::parse_with_big_stack_provider(
      "payload:\n  - DOMAIN,example.com\n  - 0x1F\nproxies:\n  - {name: a, port: 443, udp: true, ratio: "
      ".inf}\n");
  ASSERT_TRUE(v) << v.error().message;
  // Object keys come out sorted, so ratio moves before udp. The unquoted 0x1F becomes the number
  // 31 and infinity becomes null, as JSON can write neither form.
  EXPECT_EQ(
      v->dump(),
      R"({"payload":["DOMAIN,example.com",31],"proxies":[{"name":"a","port":443,"ratio":null,"udp":true}]})");
  auto bad = koru_config::yaml::parse_with_big_stack_provider("a: [\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("line 2 column 1"), std::string::npos) << bad.error().message;
}

TEST(BigStack, FakeIpStoreDisagreement) {
  using koru_common::log::Capture;
  using koru_common::log::Level;
  struct Case {
    std::optional<bool> profile, dns;
    std::size_t warnings;
  };
  // A warning needs both settings to be present and different. An unset one has nothing to
  // contradict, so true with an absent value stays silent, and so does an absent value with false.
  const Case cases[] = {
      {true, false, 1}, {false, true, 1}, {true, true, 0}, {true, std::nullopt, 0}, {std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    // A new capture is made for each case and ends with it, so the warnings counted belong to that
    // case alone.
    Capture capture;
    koru_config::yaml::warn_fake_ip_store_disagreement(c.profile, c.dns);
    EXPECT_EQ(capture.count(Level::Warn, "disagree"), c.warnings);
  }
  Capture capture;
  koru_config::yaml::warn_fake_ip_store_disagreement(true, false);
  auto records = capture.records();
  // This has to stop the test on a mismatch, because the lines below index the first record. It
  // also shows that the call logs nothing besides the one warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "koru_config::validation");
  EXPECT_EQ(
      records[0].message,
      "profile.store-fake-ip (true) and dns.store-fake-ip (false) disagree \u2014 the profile value wins");
}

}  // namespace
