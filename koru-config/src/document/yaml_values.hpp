#pragma once
// Value readers of the configuration tree: the map access that every block
// reader walks its mapping with, and the node readers that turn one node into
// a field (strict booleans, texts in their source spelling, unsigned numbers
// with radix prefixes, lists, JSON values, buffered content for untagged
// choices and unknown keys).
//
// A block reader:
//
//   YamlMapAccess map(node.as_map(), source);
//   while (true) {
//     auto key = map.next_key_string();
//     if (!key) return fail(key.error());
//     if (!*key) break;                       // end of the mapping
//     if (**key == "mtu") { auto v = map.next_value_opt_u16(); ... }
//     else { auto e = map.next_value_extra(extra, std::move(**key)); ... }
//   }
//
// Every value reader takes the pending value (and clears it); its errors
// carry the value's location and the key in front of the path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include "document/yaml_tree.hpp"

namespace koru_config::yaml_tree {

using Json = nlohmann::json;
// The catch-all `extra` of every section record: unknown key text to JSON
// value, ordered by key (byte order).
using Extra = nlohmann::json::object_t;

// Buffered content: the self-describing value that untagged choices are tried
// against. Strings borrow from the tree; content never outlives it.
struct Content;
struct ContentEntry;
using ContentSeq = std::vector<Content>;
using ContentMap = std::vector<ContentEntry>;  // document order
struct Content {
  enum class Kind : std::uint8_t { Unit, Bool, U64, I64, F64, Str, Seq, Map };
  using Value = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string_view,
                             ContentSeq, ContentMap>;
  Value value;
  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};
// One key and its value, read like a pair. (A std::pair of Content would be
// instantiated while Content is still incomplete, which not every compiler
// accepts.)
struct ContentEntry {
  Content first;
  Content second;
};

// Unit -> null, numbers as their JSON kinds (non-finite floats -> null),
// sequences -> arrays, mappings -> objects; a key that is not a string is
// named by its scalar text (a collection key by its compact JSON text).
// A repeated key keeps the later value.
Json content_to_json(const Content& content);

// One text or a list of texts (header values).
struct StringOrList {
  std::variant<std::string, std::vector<std::string>> value;
  bool is_one() const noexcept { return value.index() == 0; }
  const std::string& one() const { return std::get<0>(value); }
  const std::vector<std::string>& many() const { return std::get<1>(value); }
  friend bool operator==(const StringOrList&, const StringOrList&) = default;

  // A string (One), a sequence of strings (Many), otherwise
  // "data did not match any variant of StringOrList".
  static koru_common::Result<StringOrList, TreeError> deserialize(const Content& content);
};
using HeaderMap = std::unordered_map<std::string, StringOrList>;

// ---------------------------------------------------------------------------
// Node readers.

// Booleans only: "true"/"false" in any letter case; "yes", 1 and null are refused.
koru_common::Result<bool, TreeError> strict_bool_from_node(const YamlNode& node);
// Owned text in the source spelling (plain 0x1F stays "0x1F").
koru_common::Result<std::string, TreeError> string_from_node(const YamlNode& node, const SourceMap& source);
// Any scalar as text by its value (0x1F gives "31"); null gives none.
koru_common::Result<std::optional<std::string>, TreeError> coerce_to_string(const YamlNode& node);
// Unsigned numbers: integer nodes and texts with "+", radix prefixes and "_".
// Failures: "expected string scalar" for collections, else "invalid u64".
koru_common::Result<std::uint64_t, TreeError> u64_from_node(const YamlNode& node);
koru_common::Result<std::uint32_t, TreeError> u32_from_node(const YamlNode& node);
koru_common::Result<std::uint16_t, TreeError> u16_from_node(const YamlNode& node);
// Null gives an empty list; a sequence of strings; else "expected sequence start".
koru_common::Result<std::vector<std::string>, TreeError> seq_from_node(const YamlNode& node,
                                                                       const SourceMap& source);
// Null gives none; one string gives a list of one; a sequence of strings.
koru_common::Result<std::optional<std::vector<std::string>>, TreeError> string_or_list_from_node(
    const YamlNode& node, const SourceMap& source);
// HTTP status codes and ranges: null gives none, integers their digits, strings themselves.
koru_common::Result<std::optional<std::string>, TreeError> status_text_from_node(const YamlNode& node);
// A free-form value as JSON: integers keep their kind (unsigned for >= 0),
// non-finite floats are null, objects are ordered by key.
koru_common::Result<Json, TreeError> json_value_from_node(const YamlNode& node, const SourceMap& source);
koru_common::Result<Content, TreeError> content_from_node(const YamlNode& node, const SourceMap& source);

// ---------------------------------------------------------------------------
// Map access.

class YamlMapAccess {
 public:
  // Over the pairs of one mapping (which must outlive the access).
  YamlMapAccess(const YamlMap& pairs, const SourceMap& source);
  // Over a null node (no pairs) or a mapping node; other kinds give no pairs.
  YamlMapAccess(const YamlNode& node, const SourceMap& source);

  const SourceMap& source() const noexcept { return *source_; }
  // The key of the pending (or last taken) value; null before the first key.
  const YamlNode* current_key() const noexcept { return key_; }
  std::size_t remaining() const noexcept { return pairs_.size() - next_; }

  // The next key's text (source spelling; duplicate text refused), or none at
  // the end of the mapping.
  koru_common::Result<std::optional<std::string>, TreeError> next_key_string();
  // Takes the next pair without reading the key as text; a mapping key is
  // walked for duplicate keys. False at the end of the mapping.
  koru_common::Result<bool, TreeError> skip_nested_entries();

  koru_common::Result<std::optional<bool>, TreeError> next_value_opt_bool();
  koru_common::Result<std::optional<std::string>, TreeError> next_value_opt_string();
  koru_common::Result<std::optional<std::uint16_t>, TreeError> next_value_opt_u16();
  koru_common::Result<std::optional<std::uint32_t>, TreeError> next_value_opt_u32();
  koru_common::Result<std::optional<std::uint64_t>, TreeError> next_value_opt_u64();
  koru_common::Result<std::optional<std::vector<std::string>>, TreeError> next_value_opt_list();
  koru_common::Result<std::vector<std::string>, TreeError> next_value_list();
  koru_common::Result<std::optional<Json>, TreeError> next_value_opt_json();
  koru_common::Result<Json, TreeError> next_value_json();
  koru_common::Result<Content, TreeError> next_value_content();
  koru_common::Result<std::optional<HeaderMap>, TreeError> next_value_string_or_list_map();
  // The next (key text, JSON value) pair, or none at the end of the mapping.
  koru_common::Result<std::optional<std::pair<std::string, Json>>, TreeError> next_entry_json();

  // An unknown key: its value as buffered content, converted to JSON and kept
  // in `extra` under `key`.
  koru_common::Result<void, TreeError> next_value_extra(Extra& extra, std::string key);

  // The value reader frame for readers of the block's own: takes the pending
  // value ("value requested before key" when there is none) and hands it to
  // `reader(const YamlNode&, const SourceMap&)`, which returns a Result<T,
  // TreeError>; a failure gets the value's location and the key in its path.
  template <class F>
  auto next_value_with(F&& reader)
      -> decltype(reader(std::declval<const YamlNode&>(), std::declval<const SourceMap&>())) {
    auto value = take_value();
    if (!value) return koru_common::fail(std::move(value.error()));
    auto result = reader(**value, *source_);
    if (!result) return koru_common::fail(attach(std::move(result.error()), **value));
    return result;
  }

  // The pending value, cleared; "value requested before key" when none.
  koru_common::Result<const YamlNode*, TreeError> take_value();
  // de_error_with_location with the current key and the given value node.
  TreeError attach(TreeError err, const YamlNode& value) const;

 private:
  koru_common::Result<bool, TreeError> advance();  // steps (1)-(4) of the key walk

  std::span<const YamlEntry> pairs_;
  std::size_t next_ = 0;
  const SourceMap* source_;
  std::unordered_set<std::string> seen_;
  const YamlNode* pending_ = nullptr;
  const YamlNode* key_ = nullptr;
};

// Header maps: every pair of the mapping, value read as StringOrList; a bad
// value fails with the header name in the path.
koru_common::Result<HeaderMap, TreeError> deserialize_header_map(YamlMapAccess& map);

// The text of the duplicate-key error for a key text.
std::string duplicate_key_message(std::string_view key);

}  // namespace koru_config::yaml_tree
