// Value readers and the map access of the configuration tree.

#include "document/yaml_values.hpp"

#include <cmath>
#include <limits>

namespace koru_config::yaml_tree {

namespace {

using koru_common::fail;
using koru_common::Result;

// Space reserved up front for a collection never exceeds 1 MiB.
template <class T>
std::size_t capped_reserve(std::size_t n) {
  constexpr std::size_t kMaxBytes = 1 << 20;
  // The cap counts bytes, not elements: with a 16-byte T it allows 65,536 elements. A longer
  // collection is still read whole, because the vector grows past the reservation as items are
  // pushed.
  return std::min(n, kMaxBytes / sizeof(T));
}

TreeError located(std::string msg, const YamlNode& node) {
  TreeError e = TreeError::custom(std::move(msg));
  e.locate(node.referenced);
  return e;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into `s`, so it lives only as long as that text. A text of blanks alone
// gives an empty view. Unlike the trimming in value_text, only the four ASCII blanks above count.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Together the two bounds span -2^63 to 2^64-1. No single 64-bit type holds that range, so the
// comparisons are made in 128 bits.
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kU64Max = static_cast<i128>(std::numeric_limits<std::uint64_t>::max());

bool fits_64(i128 v) { return v >= kI64Min && v <= kU64Max; }

// The unsigned integer rules shared by the u16, u32 and u64 readers.
Result<std::uint64_t, TreeError> unsigned_from_node(const YamlNode& node, std::uint64_t bound,
                                                    std::string_view width) {
  // One message serves every refusal except that of a collection, for example "invalid u16";
  // `width` is only used for this text.
  auto range_error = [&] { return fail(located(fmt::format("invalid {}", width), node)); };
  NodeKind kind = node.kind();
  // Collections leave first, whatever their tag, so the code below may rely on having a scalar.
  if (kind == NodeKind::Seq || kind == NodeKind::Map) return fail(located("expected string scalar", node));
  // An explicit tag of another kind refuses the value even when its text is all digits, so !!str
  // 80 is no number. An integer tag, or one not listed, goes on to the value itself.
  if (node.tag) {
    switch (*node.tag) {
      case YamlTag::Str:
      case YamlTag::Float:
      case YamlTag::Bool:
      case YamlTag::Null:
      case YamlTag::Seq:
      case YamlTag::Map:
        return range_error();
      default:
        break;
    }
  }
  if (kind == NodeKind::Int) {
    i128 v = node.as_int();
    // `bound` is widened to 128 bits so that the largest u64 compares correctly. For u16, 65535
    // passes and 65536 fails.
    if (v < 0 || v > static_cast<i128>(bound)) return range_error();
    return static_cast<std::uint64_t>(v);
  }
  // Floats are refused even when they are whole numbers, such as 8.0.
  if (kind == NodeKind::Float) return range_error();
  // Null, boolean and string nodes reach this point and are judged by their text alone.
  std::string text = *canonical_scalar_text(node);
  std::string_view t = trim_blanks(text);
  // A minus sign refuses the text before any digit is read, so the string "-0" fails too.
  if (t.starts_with('-')) return range_error();
  // The plus sign must go before the radix prefix is split off: "+0x10" becomes "0x10", then radix
  // 16 with digits "10", which is 16.
  if (t.starts_with('+')) t.remove_prefix(1);
  auto [radix, digits] = split_radix_prefix(t);
  // A decimal text may not start with a zero unless it is just "0": "007" fails and "0" passes.
  // Digits behind a radix prefix may have leading zeros, as in "0x0F".
  if (radix == 10 && digits.size() > 1 && digits.front() == '0') return range_error();
  auto value = parse_radix_digits(digits, radix);
  // The bound test covers texts as the earlier one covers integer nodes, so the cast below keeps
  // the value.
  if (!value || *value > bound) return range_error();
  return static_cast<std::uint64_t>(*value);
}

Result<Json, TreeError> json_from_node(const YamlNode& node, const SourceMap& source);

// Non-finite values get fixed spellings here, and the sign of a NaN is dropped. Finite ones go
// through a temporary float node, so they are spelled like any other canonical scalar.
std::string lenient_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return *canonical_scalar_text(YamlNode::floating(v));
}

}  // namespace

std::string duplicate_key_message(std::string_view key) {
  return fmt::format("duplicate mapping key `{}` \u2014 distinct YAML scalars read as the same string", key);
}

// ---------------------------------------------------------------------------
// Node readers.

Result<bool, TreeError> strict_bool_from_node(const YamlNode& node) {
  NodeKind kind = node.kind();
  if (kind == NodeKind::Seq || kind == NodeKind::Map) return fail(located("expected string scalar", node));
  // Only a boolean tag, or one not listed here, lets the value go on to the text test; !!str true
  // is refused.
  if (node.tag) {
    switch (*node.tag) {
      case YamlTag::Str:
      case YamlTag::Int:
      case YamlTag::Float:
      case YamlTag::Null:
      case YamlTag::Seq:
      case YamlTag::Map:
        return fail(located("invalid boolean", node));
      default:
        break;
    }
  }
  // The decision rests on the scalar's text and not on the node's kind, so a string node is not
  // refused for being a string. Collections have returned already, which is why the optional is
  // read without a test.
  auto text = canonical_scalar_text(node);
  auto b = parse_strict_bool(*text);
  if (!b) return fail(located("invalid boolean (strict mode expects true/false)", node));
  return *b;
}

Result<std::string, TreeError> string_from_node(const YamlNode& node, const SourceMap& source) {
  return str_from_node(node, source);
}

// Works from the parsed value and therefore needs no source map, unlike string_from_node, which
// keeps the spelling. The empty optional for null stays distinct from an empty string.
Result<std::optional<std::string>, TreeError> coerce_to_string(const YamlNode& node) {
  switch (node.kind()) {
    case NodeKind::Null:
      return std::optional<std::string>{};
    case NodeKind::Bool:
      return std::optional<std::string>(node.as_bool() ? "true" : "false");
    case NodeKind::Int:
      return std::optional<std::string>(i128_to_string(node.as_int()));
    case NodeKind::Float:
      return std::optional<std::string>(lenient_float_text(node.as_float()));
    case NodeKind::Str:
      return std::optional<std::string>(std::string(node.as_str()));
    case NodeKind::Seq:
      return fail(located("cannot unmarshal sequence into string", node));
    case NodeKind::Map:
      return fail(located("cannot unmarshal mapping into string", node));
  }
  return std::optional<std::string>{};
}

Result<std::uint64_t, TreeError> u64_from_node(const YamlNode& node) {
  return unsigned_from_node(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t, TreeError> u32_from_node(const YamlNode& node) {
  // The bound is the largest value of the target type, so the cast at the end loses nothing: 70000
  // is refused by the u16 reader instead of wrapping to 4464.
  auto v = unsigned_from_node(node, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint16_t, TreeError> u16_from_node(const YamlNode& node) {
  auto v = unsigned_from_node(node, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!v) return fail(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}

namespace {
Result<std::vector<std::string>, TreeError> strings_of(const YamlSeq& items, const SourceMap& source) {
  std::vector<std::string> out;
  // The items are in memory already, so their count is no guess: reserving
  // it whole spares a long list (a rule list of 300,000 lines) the copies of
  // its growth.
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto s = string_from_node(items[i], source);
    // The first bad item ends the read and drops the texts gathered so far. Its zero-based index
    // goes into the error, so the third item is reported as 2.
    if (!s) return fail(de_error_with_index(std::move(s.error()), i, items[i]));
    out.push_back(std::move(*s));
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>, TreeError> seq_from_node(const YamlNode& node, const SourceMap& source) {
  // This null rule shows through next_value_list. next_value_opt_list tests for null before it
  // calls this reader and gives none instead of an empty list.
  if (node.is_null()) return std::vector<std::string>{};
  if (node.kind() != NodeKind::Seq) return fail(located("expected sequence start", node));
  return strings_of(node.as_seq(), source);
}

Result<std::optional<std::vector<std::string>>, TreeError> string_or_list_from_node(const YamlNode& node,
                                                                                    const SourceMap& source) {
  using Out = std::optional<std::vector<std::string>>;
  switch (node.kind()) {
    case NodeKind::Null:
      return Out{};
    case NodeKind::Str:
      // Only a string node becomes a list of one. A bare number ends in the type error below,
      // while numbers inside a sequence go through string_from_node and keep their spelling.
      return Out(std::vector<std::string>{std::string(node.as_str())});
    case NodeKind::Seq: {
      auto list = strings_of(node.as_seq(), source);
      if (!list) return fail(std::move(list.error()));
      return Out(std::move(*list));
    }
    default: {
      TreeError e = TreeError::invalid_type(unexpected_text(node), "a string or list of strings");
      e.locate(node.referenced);
      return fail(std::move(e));
    }
  }
}

Result<std::optional<std::string>, TreeError> status_text_from_node(const YamlNode& node) {
  using Out = std::optional<std::string>;
  constexpr std::string_view kExpected = "an HTTP status code (integer) or status-range string";
  switch (node.kind()) {
    case NodeKind::Null:
      return Out{};
    case NodeKind::Int:
      // The digits come from the value, so 0xC8 gives "200". An integer outside the 64-bit ranges
      // falls to the type error. Whether the number is a known status code is not decided here.
      if (fits_64(node.as_int())) return Out(i128_to_string(node.as_int()));
      break;
    case NodeKind::Str:
      return Out(std::string(node.as_str()));
    default:
      break;
  }
  TreeError e = TreeError::invalid_type(unexpected_text(node), kExpected);
  e.locate(node.referenced);
  return fail(std::move(e));
}

namespace {

// Calls itself for each nesting level, directly for sequences and through next_entry_json for
// mappings, so its stack use follows the depth of the document.
Result<Json, TreeError> json_from_node(const YamlNode& node, const SourceMap& source) {
  switch (node.kind()) {
    case NodeKind::Null:
      return Json(nullptr);
    case NodeKind::Bool:
      return Json(node.as_bool());
    case NodeKind::Int: {
      i128 v = node.as_int();
      // The two tests split the range so that 5 is stored unsigned and -5 signed. 2^64-1 is the
      // last value accepted; 2^64 reaches the error.
      if (v >= 0 && v <= kU64Max) return Json(static_cast<std::uint64_t>(v));
      if (v < 0 && v >= kI64Min) return Json(static_cast<std::int64_t>(v));
      return fail(located("JSON number out of range", node));
    }
    case NodeKind::Float: {
      double v = node.as_float();
      // JSON has no spelling for NaN or the infinities, so they become null instead of failing the
      // whole value.
      if (!std::isfinite(v)) return Json(nullptr);
      return Json(v);
    }
    case NodeKind::Str:
      return Json(std::string(node.as_str()));
    case NodeKind::Seq: {
      Json arr = Json::array();
      const auto& items = node.as_seq();
      // The JSON type has no reserve of its own, so the space is reserved on the array vector
      // inside it.
      arr.get_ref<Json::array_t&>().reserve(capped_reserve<Json>(items.size()));
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto v = json_from_node(items[i], source);
        if (!v) {
          // The index is added before the sequence offers its own location, which serves an error
          // that has none yet; a more exact location from the item is kept.
          TreeError e = de_error_with_index(std::move(v.error()), i, items[i]);
          e.locate(node.referenced);
          return fail(std::move(e));
        }
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case NodeKind::Map: {
      Json obj = Json::object();
      // Going through the map access instead of the bare pairs brings in the duplicate-key test
      // and puts the key into the path of a failing value.
      YamlMapAccess map(node.as_map(), source);
      while (true) {
        auto entry = map.next_entry_json();
        if (!entry) {
          TreeError e = std::move(entry.error());
          e.locate(node.referenced);
          return fail(std::move(e));
        }
        if (!*entry) break;
        obj[std::move((*entry)->first)] = std::move((*entry)->second);
      }
      return obj;
    }
  }
  return Json(nullptr);
}

Result<Content, TreeError> content_of(const YamlNode& node, const SourceMap& source) {
  switch (node.kind()) {
    case NodeKind::Null:
      return Content{std::monostate{}};
    case NodeKind::Bool:
      return Content{node.as_bool()};
    case NodeKind::Float:
      return Content{node.as_float()};
    case NodeKind::Str:
      return Content{node.as_str()};
    case NodeKind::Int: {
      i128 v = node.as_int();
      if (v >= 0 && v <= kU64Max) return Content{static_cast<std::uint64_t>(v)};
      if (v < 0 && v >= kI64Min) return Content{static_cast<std::int64_t>(v)};
      // Content has no 128-bit kind, so a wider integer is a type error here, whereas
      // json_from_node calls it out of range.
      TreeError e = TreeError::invalid_type(unexpected_text(node), "any value");
      e.locate(node.referenced);
      return fail(std::move(e));
    }
    case NodeKind::Seq: {
      ContentSeq out;
      const auto& items = node.as_seq();
      out.reserve(capped_reserve<Content>(items.size()));
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto c = content_of(items[i], source);
        if (!c) return fail(de_error_with_index(std::move(c.error()), i, items[i]));
        out.push_back(std::move(*c));
      }
      return Content{std::move(out)};
    }
    case NodeKind::Map: {
      ContentMap out;
      const auto& pairs = node.as_map();
      out.reserve(capped_reserve<ContentEntry>(pairs.size()));
      YamlMapAccess map(pairs, source);
      // The index and the map access must move in step: each round takes exactly one pair, so
      // pairs[i] is the pair whose value next_value_content reads. Taking a pair anywhere else in
      // the loop would join a key to the wrong value.
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        auto taken = map.skip_nested_entries();  // duplicate check of the key
        if (!taken) return fail(std::move(taken.error()));
        // The key is buffered with its own kind, so a number stays a number until content_key_text
        // names it. Its errors do not pass through attach, so they get no key in the path.
        auto key = content_of(pairs[i].first, source);
        if (!key) return fail(std::move(key.error()));
        auto value = map.next_value_content();
        if (!value) return fail(std::move(value.error()));
        out.emplace_back(std::move(*key), std::move(*value));
      }
      return Content{std::move(out)};
    }
  }
  return Content{std::monostate{}};
}

// JSON objects need text keys, so each kind is named by its value, not its spelling: a plain 0x10
// key becomes "16" here, while next_key_string gives "0x10".
std::string content_key_text(const Content& key) {
  switch (key.kind()) {
    case Content::Kind::Unit:
      return "null";
    case Content::Kind::Bool:
      return std::get<bool>(key.value) ? "true" : "false";
    case Content::Kind::U64:
      return std::to_string(std::get<std::uint64_t>(key.value));
    case Content::Kind::I64:
      return std::to_string(std::get<std::int64_t>(key.value));
    case Content::Kind::F64:
      return *canonical_scalar_text(YamlNode::floating(std::get<double>(key.value)));
    case Content::Kind::Str:
      return std::string(std::get<std::string_view>(key.value));
    case Content::Kind::Seq:
    case Content::Kind::Map:
      // Indent -1 selects the compact form, so a key [1, 2] is named "[1,2]". The replace handler
      // substitutes invalid UTF-8; the library's default handler would throw.
      return content_to_json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return {};
}

}  // namespace

Result<Json, TreeError> json_value_from_node(const YamlNode& node, const SourceMap& source) {
  return json_from_node(node, source);
}

Result<Content, TreeError> content_from_node(const YamlNode& node, const SourceMap& source) {
  return content_of(node, source);
}

// Returns no Result because content_of has already refused the integers that JSON could not hold,
// which leaves a JSON form for every kind.
Json content_to_json(const Content& content) {
  switch (content.kind()) {
    case Content::Kind::Unit:
      return Json(nullptr);
    case Content::Kind::Bool:
      return Json(std::get<bool>(content.value));
    case Content::Kind::U64:
      return Json(std::get<std::uint64_t>(content.value));
    case Content::Kind::I64:
      return Json(std::get<std::int64_t>(content.value));
    case Content::Kind::F64: {
      double v = std::get<double>(content.value);
      return std::isfinite(v) ? Json(v) : Json(nullptr);
    }
    case Content::Kind::Str:
      // The text is copied out of the borrowed view, so the JSON value may outlive the tree.
      return Json(std::string(std::get<std::string_view>(content.value)));
    case Content::Kind::Seq: {
      Json arr = Json::array();
      for (const auto& c : std::get<ContentSeq>(content.value)) arr.push_back(content_to_json(c));
      return arr;
    }
    case Content::Kind::Map: {
      Json obj = Json::object();
      // Keys that differ in the source can meet here: 16 and 0x10 pass the duplicate test, both
      // are named "16", and the later pair in document order wins.
      for (const auto& [k, v] : std::get<ContentMap>(content.value))
        obj[content_key_text(k)] = content_to_json(v);
      return obj;
    }
  }
  return Json(nullptr);
}

// Numbers and booleans are not turned into text, so a header value of 5 matches neither form. The
// error has no location of its own; next_value_with adds it.
Result<StringOrList, TreeError> StringOrList::deserialize(const Content& content) {
  if (content.kind() == Content::Kind::Str) {
    return StringOrList{std::string(std::get<std::string_view>(content.value))};
  }
  if (content.kind() == Content::Kind::Seq) {
    std::vector<std::string> out;
    for (const auto& c : std::get<ContentSeq>(content.value)) {
      // Stopping at the first item that is no string leaves `out` shorter than the sequence, and
      // the size test below detects that: [a, 5, b] gives 1 against 3 and fails. An empty sequence
      // gives 0 against 0 and is an empty list.
      if (c.kind() != Content::Kind::Str) break;
      out.emplace_back(std::get<std::string_view>(c.value));
    }
    if (out.size() == std::get<ContentSeq>(content.value).size()) return StringOrList{std::move(out)};
  }
  return fail(TreeError::custom("data did not match any variant of StringOrList"));
}

// ---------------------------------------------------------------------------
// Map access.

YamlMapAccess::YamlMapAccess(const YamlMap& pairs, const SourceMap& source)
    : pairs_(pairs), source_(&source) {}

YamlMapAccess::YamlMapAccess(const YamlNode& node, const SourceMap& source) : source_(&source) {
  // Any other kind leaves the span empty, so the walk ends at once without an error. A caller that
  // must refuse a wrong kind has to test it first.
  if (node.kind() == NodeKind::Map) pairs_ = node.as_map();
}

Result<bool, TreeError> YamlMapAccess::advance() {
  // At the end the last key stays in place, so current_key() still returns it.
  if (next_ >= pairs_.size()) return false;
  // The position moves on before the key is tested, so a pair refused as a duplicate is used up.
  // The names are references into the mapping, and their addresses are kept below; this is why the
  // mapping must outlive the access.
  const auto& [key, value] = pairs_[next_++];
  // Scalars are compared by source text: a plain 1 and a quoted "1" collide, while 16 and 0x10 do
  // not. Collection keys are not compared with each other.
  if (key.is_scalar()) {
    auto text = scalar_source_text(key, *source_);
    if (!seen_.insert(*text).second) return fail(located(duplicate_key_message(*text), key));
  }
  // This replaces a value that was never taken, so a block reader may pass over a value simply by
  // asking for the next key.
  pending_ = &value;
  key_ = &key;
  return true;
}

Result<std::optional<std::string>, TreeError> YamlMapAccess::next_key_string() {
  auto taken = advance();
  if (!taken) return fail(std::move(taken.error()));
  // An empty optional means the end of the mapping; a key with empty text comes back as a set
  // optional.
  if (!*taken) return std::optional<std::string>{};
  auto text = str_from_node(*key_, *source_);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<bool, TreeError> YamlMapAccess::skip_nested_entries() {
  auto taken = advance();
  // Hands on both a failure and the end of the mapping unchanged.
  if (!taken || !*taken) return taken;
  if (key_->kind() == NodeKind::Map) {
    // Walk the key mapping for repeated keys; each nested mapping has its own set.
    std::vector<std::unique_ptr<YamlMapAccess>> walkers;
    // Walkers on an explicit stack keep deeply nested keys off the call stack. Each is held by
    // pointer, so it stays in place when the vector grows.
    walkers.push_back(std::make_unique<YamlMapAccess>(key_->as_map(), *source_));
    while (!walkers.empty()) {
      YamlMapAccess& top = *walkers.back();
      auto inner = top.advance();
      if (!inner) return fail(std::move(inner.error()));
      // A finished mapping is removed, and its parent goes on with its own next key in the
      // following round.
      if (!*inner) {
        walkers.pop_back();
        continue;
      }
      const YamlNode* inner_key = top.key_;
      // Only keys are followed in this walk, so the inner pair's value is dropped unread.
      top.pending_ = nullptr;
      if (inner_key->kind() == NodeKind::Map) {
        walkers.push_back(std::make_unique<YamlMapAccess>(inner_key->as_map(), *source_));
      }
    }
  }
  // The walkers had their own state, so the outer pair's value is still pending and the caller can
  // read it next.
  return true;
}

Result<const YamlNode*, TreeError> YamlMapAccess::take_value() {
  const YamlNode* value = pending_;
  // Clearing makes each value readable once: a second read without a new key fails with the error
  // below.
  pending_ = nullptr;
  if (!value) return fail(TreeError::custom("value requested before key"));
  return value;
}

TreeError YamlMapAccess::attach(TreeError err, const YamlNode& value) const {
  // Through next_value_with a key is always set, since take_value succeeds only after advance. The
  // test serves a direct call made before the first key, where only a location can be added.
  if (!key_) {
    err.locate(value.referenced);
    return err;
  }
  return de_error_with_location(std::move(err), *key_, value, *source_);
}

namespace {
// Wraps a node reader into the optional form: null gives none.
template <class T, class F>
auto optional_of(F&& reader) {
  return [reader = std::forward<F>(reader)](const YamlNode& node,
                                            const SourceMap& source) -> Result<std::optional<T>, TreeError> {
    // Null is caught before the wrapped reader runs, so that reader's own null rule never applies:
    // a null list gives none here, not an empty list.
    if (node.is_null()) return std::optional<T>{};
    auto v = reader(node, source);
    if (!v) return fail(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  };
}
}  // namespace

Result<std::optional<bool>, TreeError> YamlMapAccess::next_value_opt_bool() {
  return next_value_with(
      optional_of<bool>([](const YamlNode& n, const SourceMap&) { return strict_bool_from_node(n); }));
}

Result<std::optional<std::string>, TreeError> YamlMapAccess::next_value_opt_string() {
  return next_value_with(
      optional_of<std::string>([](const YamlNode& n, const SourceMap& s) { return string_from_node(n, s); }));
}

Result<std::optional<std::uint16_t>, TreeError> YamlMapAccess::next_value_opt_u16() {
  return next_value_with(
      optional_of<std::uint16_t>([](const YamlNode& n, const SourceMap&) { return u16_from_node(n); }));
}

Result<std::optional<std::uint32_t>, TreeError> YamlMapAccess::next_value_opt_u32() {
  return next_value_with(
      optional_of<std::uint32_t>([](const YamlNode& n, const SourceMap&) { return u32_from_node(n); }));
}

Result<std::optional<std::uint64_t>, TreeError> YamlMapAccess::next_value_opt_u64() {
  return next_value_with(
      optional_of<std::uint64_t>([](const YamlNode& n, const SourceMap&) { return u64_from_node(n); }));
}

Result<std::optional<std::vector<std::string>>, TreeError> YamlMapAccess::next_value_opt_list() {
  return next_value_with(optional_of<std::vector<std::string>>(
      [](const YamlNode& n, const SourceMap& s) { return seq_from_node(n, s); }));
}

Result<std::vector<std::string>, TreeError> YamlMapAccess::next_value_list() {
  return next_value_with([](const YamlNode& n, const SourceMap& s) { return seq_from_node(n, s); });
}

Result<std::optional<Json>, TreeError> YamlMapAccess::next_value_opt_json() {
  // A null value gives none here, while next_value_json returns it as a JSON null.
  return next_value_with(
      optional_of<Json>([](const YamlNode& n, const SourceMap& s) { return json_value_from_node(n, s); }));
}

Result<Json, TreeError> YamlMapAccess::next_value_json() {
  return next_value_with([](const YamlNode& n, const SourceMap& s) { return json_value_from_node(n, s); });
}

Result<Content, TreeError> YamlMapAccess::next_value_content() {
  return next_value_with([](const YamlNode& n, const SourceMap& s) { return content_from_node(n, s); });
}

Result<std::optional<HeaderMap>, TreeError> YamlMapAccess::next_value_string_or_list_map() {
  return next_value_with(
      [](const YamlNode& n, const SourceMap& s) -> Result<std::optional<HeaderMap>, TreeError> {
        if (n.is_null()) return std::optional<HeaderMap>{};
        if (n.kind() != NodeKind::Map) return fail(located("expected mapping start", n));
        YamlMapAccess inner(n.as_map(), s);
        // An error from the inner mapping already names the header; the surrounding
        // next_value_with then puts the key of the whole mapping in front of it.
        auto headers = deserialize_header_map(inner);
        if (!headers) return fail(std::move(headers.error()));
        return std::optional<HeaderMap>(std::move(*headers));
      });
}

Result<std::optional<std::pair<std::string, Json>>, TreeError> YamlMapAccess::next_entry_json() {
  using Out = std::optional<std::pair<std::string, Json>>;
  auto key = next_key_string();
  if (!key) return fail(std::move(key.error()));
  if (!*key) return Out{};
  auto value = next_value_json();
  if (!value) return fail(std::move(value.error()));
  return Out(std::pair<std::string, Json>(std::move(**key), std::move(*value)));
}

Result<void, TreeError> YamlMapAccess::next_value_extra(Extra& extra, std::string key) {
  auto content = next_value_content();
  if (!content) return fail(std::move(content.error()));
  // Stored only after the value was read whole, so a failure leaves `extra` as it was. An entry
  // already under `key` is replaced. Going through content also names nested keys by value, unlike
  // next_value_json.
  extra[std::move(key)] = content_to_json(*content);
  return {};
}

// Reads from the map's current position to its end; pairs already taken are not seen again. The
// first failure drops the headers gathered so far.
Result<HeaderMap, TreeError> deserialize_header_map(YamlMapAccess& map) {
  HeaderMap out;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    auto value =
        map.next_value_with([](const YamlNode& n, const SourceMap& s) -> Result<StringOrList, TreeError> {
          // The buffered content lives only inside this reader. That is enough, because
          // StringOrList holds its own copies of the texts.
          auto content = content_from_node(n, s);
          if (!content) return fail(std::move(content.error()));
          return StringOrList::deserialize(*content);
        });
    if (!value) return fail(std::move(value.error()));
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
  return out;
}

}  // namespace koru_config::yaml_tree
