// Builds the node tree from libyaml's events: node kinds and plain-scalar
// typing, tags, locations (columns in characters), anchors and aliases with an
// expansion budget, and a nesting limit. The builder keeps its own stack of
// open collections, so no recursion depends on the document.

#include "koru_common/yaml_tree.hpp"


#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include <koru_common/unicode_text.hpp>

#include "yaml_tree/utf8.hpp"

namespace koru_common::yaml_tree {

namespace {

using koru_common::unicode_text::iequals_ascii;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_null_spelling(std::string_view s) { return s.empty() || s == "~" || iequals_ascii(s, "null"); }

std::optional<bool> bool_spelling(std::string_view s) {
  s = trim_blanks(s);
  if (iequals_ascii(s, "true")) return true;
  if (iequals_ascii(s, "false")) return false;
  return std::nullopt;
}

// Optional sign, then radix-prefixed digits or decimal digits without a
// leading zero; "_" only between digits; 64 bits (signed when negative).
std::optional<i128> int_spelling(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  auto [radix, digits] = split_radix_prefix(s);
  if (radix == 10 && digits.size() > 1 && digits.front() == '0') return std::nullopt;
  auto value = parse_radix_digits(digits, radix);
  if (!value) return std::nullopt;
  if (negative) {
    if (*value > static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return -static_cast<i128>(*value);
  }
  if (*value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<i128>(*value);
}

// ".inf", "-.inf", ".nan" (three letter cases each), and decimals: an
// optional sign, digits with an optional fraction (or a fraction alone) and
// an optional exponent. A decimal needs a ".", an exponent, or enough digits
// to be beyond 64 bits; leading-zero integers such as "012" stay strings.
std::optional<double> float_spelling(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  bool has_dot = false, has_exp = false;
  if (i < body.size() && body[i] == '.') {
    has_dot = true;
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    has_exp = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  if (!has_dot && !has_exp && (body.front() == '0' && int_digits > 1)) return std::nullopt;
  std::string copy(body);
  double v = std::strtod(copy.c_str(), nullptr);
  return negative ? -v : v;
}

YamlNode::Value resolve_plain(std::string_view s, YamlStr str) {
  if (is_null_spelling(s)) return std::monostate{};
  if (auto b = bool_spelling(s)) return *b;
  if (auto i = int_spelling(s)) return *i;
  if (auto f = float_spelling(s)) return *f;
  return str;
}

std::string short_tag(std::string_view tag) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.starts_with(kCore)) return "!!" + std::string(tag.substr(kCore.size()));
  return std::string(tag);
}

// What anchors and aliases may expand a text to: the nodes copied in for
// aliases and the nodes copied into the anchor table are each bounded by a
// limit that grows with the text's size.
struct ExpansionBudget {
  explicit ExpansionBudget(std::string_view text)
      : limit(std::min(kMaxExpandedNodes, std::max<std::size_t>(text.size(), 1) * kAliasExpansionFactor)) {}

  // Counts an alias copy of `nodes` nodes; false when it goes beyond the limit.
  bool take_alias(std::size_t nodes) noexcept { return take(expanded, nodes); }
  // Counts an anchor's copy of `nodes` nodes; false when it goes beyond the limit.
  bool take_anchor_copy(std::size_t nodes) noexcept { return take(anchor_copies, nodes); }

  std::size_t limit;
  std::size_t expanded = 0;
  std::size_t anchor_copies = 0;

 private:
  bool take(std::size_t& used, std::size_t nodes) const noexcept {
    if (nodes > limit || used > limit - nodes) return false;
    used += nodes;
    return true;
  }
};

// A libyaml parser reading UTF-8 text; deleted with the object.
class EventParser {
 public:
  explicit EventParser(std::string_view text) : ok_(yaml_parser_initialize(&parser_) != 0) {
    if (!ok_) return;
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  bool ok() const noexcept { return ok_; }
  yaml_parser_t& get() noexcept { return parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_;
};

// One parsed event, deleted with the object.
struct EventGuard {
  yaml_event_t* e;
  ~EventGuard() { yaml_event_delete(e); }
};

// The parser's failure; `locate` maps a libyaml mark to a location.
template <class Locate>
TreeError parser_error(const yaml_parser_t& parser, Locate&& locate) {
  if (parser.error == YAML_MEMORY_ERROR) return TreeError::custom("out of memory while parsing YAML");
  std::string problem = parser.problem ? parser.problem : "invalid YAML";
  if (parser.error == YAML_READER_ERROR) {
    return TreeError::custom(fmt::format("invalid YAML text: {} at byte {}", problem, parser.problem_offset));
  }
  TreeError e = TreeError::custom(problem);
  Location at = locate(parser.problem_mark);
  if (parser.context) {
    Location ctx = locate(parser.context_mark);
    e.msg = fmt::format("{} ({} at line {} column {})", problem, parser.context, ctx.line, ctx.column);
  }
  e.location = at;
  return e;
}

TreeError located(TreeError e, Location at) {
  e.locate(at);
  return e;
}

TreeError second_document_error(Location at) {
  return located(TreeError::custom("the text holds more than one YAML document"), at);
}

TreeError budget_error(Location at, std::size_t budget, std::size_t text_size) {
  constexpr const char* kText =
      "YAML anchors and aliases expand the document beyond {} nodes (the limit for a text of {} bytes)";
  return located(TreeError::custom(fmt::format(kText, budget, text_size)), at);
}

TreeError depth_error(Location at) {
  return located(TreeError::custom(fmt::format("YAML document nests deeper than {} levels", kMaxTreeDepth)),
                 at);
}

TreeError unknown_anchor_error(std::string_view name, Location at) {
  return located(TreeError::custom(fmt::format("unknown YAML anchor `{}`", name)), at);
}

TreeError invalid_scalar_error(const yaml_char_t* tag, std::string_view value, Location at) {
  const std::string shown = short_tag(reinterpret_cast<const char*>(tag));
  return located(TreeError::custom(fmt::format("invalid {} scalar `{}`", shown, value)), at);
}

// Reads an event's tag into `out` (none when the event has no tag); an error
// for a tag the tree does not know.
std::optional<TreeError> classify_event_tag(const yaml_char_t* tag, Location at,
                                            std::optional<YamlTag>& out) {
  out.reset();
  if (!tag) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(tag));
  out = classify_tag(text);
  if (!out) {
    if (at.known()) {
      return TreeError::custom(
          fmt::format("unknown YAML tag `{}` (line {}, column {})", text, at.line, at.column));
    }
    return TreeError::custom(fmt::format("unknown YAML tag `{}`", text));
  }
  return std::nullopt;
}

// The value of a scalar with an explicit tag, or none when its spelling does
// not suit the tag. `make_str` gives the string value (for the string tag and
// the tags that keep the text).
template <class MakeStr>
std::optional<YamlNode::Value> tagged_scalar(YamlTag tag, std::string_view value, MakeStr&& make_str) {
  switch (tag) {
    case YamlTag::Int: {
      auto v = int_spelling(value);
      if (!v) return std::nullopt;
      return YamlNode::Value(*v);
    }
    case YamlTag::Float: {
      auto v = float_spelling(value);
      if (!v) {
        auto i = int_spelling(value);
        if (!i) return std::nullopt;
        v = static_cast<double>(*i);
      }
      return YamlNode::Value(*v);
    }
    case YamlTag::Bool: {
      auto v = bool_spelling(value);
      if (!v) return std::nullopt;
      return YamlNode::Value(*v);
    }
    case YamlTag::Null:
      if (!is_null_spelling(value)) return std::nullopt;
      return YamlNode::Value(std::monostate{});
    default:
      return YamlNode::Value(make_str());
  }
}

struct Anchor {
  std::shared_ptr<const YamlNode> node;
  std::size_t size;    // nodes in the subtree
  std::size_t height;  // levels of the subtree (a scalar is 1)
};

struct Frame {
  YamlNode node;
  std::optional<YamlNode> pending_key;
  std::optional<std::string> anchor;
  std::size_t count_at_start = 0;
  std::size_t height = 1;  // of the subtree so far
};

class Builder {
 public:
  explicit Builder(std::string_view text) : text_(text), budget_(text) { source_ = SourceMap::build(text); }

  koru_common::Result<YamlDocument, TreeError> run() {
    EventParser parser(text_);
    if (!parser.ok()) return koru_common::fail(TreeError::custom("out of memory"));

    std::size_t documents = 0;
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser.get(), &event)) {
        return koru_common::fail(parser_error(
            parser.get(), [this](const yaml_mark_t& m) { return location_at(byte_of(m.index)); }));
      }
      EventGuard event_guard{&event};

      std::optional<TreeError> err;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) {
            return koru_common::fail(second_document_error(location_at(byte_of(event.start_mark.index))));
          }
          break;
        case YAML_STREAM_END_EVENT: {
          YamlDocument doc{std::move(source_), root_ ? std::move(*root_) : YamlNode::null()};
          return doc;
        }
        case YAML_SCALAR_EVENT:
          err = on_scalar(event);
          break;
        case YAML_ALIAS_EVENT:
          err = on_alias(event);
          break;
        case YAML_SEQUENCE_START_EVENT:
          err = on_collection_start(event, YamlSeq{}, event.data.sequence_start.anchor,
                                    event.data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          err = on_collection_start(event, YamlMap{}, event.data.mapping_start.anchor,
                                    event.data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          err = on_collection_end();
          break;
      }
      if (err) return koru_common::fail(std::move(*err));
    }
  }

 private:
  // libyaml counts characters (a byte order mark is one); the tree counts
  // bytes for slices and characters for columns. Events arrive in text order,
  // so the cursor moves by short steps.
  std::size_t byte_of(std::size_t char_index) {
    while (char_index < char_index_ && byte_offset_ > 0) {
      --byte_offset_;
      while (byte_offset_ > 0 && (static_cast<unsigned char>(text_[byte_offset_]) & 0xC0) == 0x80) {
        --byte_offset_;
      }
      --char_index_;
    }
    while (char_index_ < char_index && byte_offset_ < text_.size()) {
      byte_offset_ += utf8::char_len(text_.substr(byte_offset_));
      ++char_index_;
    }
    return std::min(byte_offset_, text_.size());
  }

  Location location_at(std::size_t offset) {
    // Same line as the last lookup and further on: continue counting there.
    if (loc_line_ != 0 && offset >= loc_offset_ && offset < loc_line_end_) {
      loc_column_ +=
          static_cast<std::uint32_t>(utf8::count_chars(text_.substr(loc_offset_, offset - loc_offset_)));
      loc_offset_ = offset;
      return {loc_line_, loc_column_};
    }
    Location at = source_.location_of(offset);
    loc_line_ = at.line;
    loc_column_ = at.column;
    loc_offset_ = offset;
    loc_line_end_ = at.line < source_.line_starts.size() ? source_.line_starts[at.line] : text_.size() + 1;
    return at;
  }

  // The node's content: past its anchor and tag (and the blanks after them),
  // never past the event's end.
  std::size_t content_offset(const yaml_event_t& event, bool has_properties) {
    std::size_t p = byte_of(event.start_mark.index);
    if (!has_properties) return p;
    std::size_t end = byte_of(event.end_mark.index);
    while (p < end && (text_[p] == '&' || text_[p] == '!')) {
      while (p < end && text_[p] != ' ' && text_[p] != '\t' && text_[p] != '\r' && text_[p] != '\n') ++p;
      while (p < end) {
        char c = text_[p];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          ++p;
        } else if (c == '#') {
          while (p < end && text_[p] != '\n') ++p;
        } else {
          break;
        }
      }
    }
    return p;
  }

  TreeError budget_error(Location at) const {
    return yaml_tree::budget_error(at, budget_.limit, text_.size());
  }

  std::optional<TreeError> on_scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    bool has_properties = s.anchor != nullptr || s.tag != nullptr;
    std::size_t offset = content_offset(event, has_properties);
    Location at = location_at(offset);
    ++count_;  // nodes written in the text are bounded by its length

    YamlNode node;
    node.referenced = at;
    node.defined = at;
    if (auto e = classify_event_tag(s.tag, at, node.tag)) return e;

    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    // Hand out a slice of the source when the scalar is written there as is.
    std::size_t start =
        offset +
        ((s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) ? 1 : 0);
    auto make_str = [&] {
      if (start <= text_.size() && text_.size() - start >= value.size() &&
          text_.compare(start, value.size(), value) == 0) {
        return YamlStr::borrowed(text_.substr(start, value.size()));
      }
      return YamlStr::owned(std::string(value));
    };

    if (!node.tag) {
      if (s.style == YAML_PLAIN_SCALAR_STYLE) {
        node.value = resolve_plain(value, make_str());
      } else {
        node.value = make_str();
      }
    } else {
      auto typed = tagged_scalar(*node.tag, value, make_str);
      if (!typed) return invalid_scalar_error(s.tag, value, at);
      node.value = std::move(*typed);
    }
    std::optional<std::string> anchor;
    if (s.anchor) anchor = std::string(reinterpret_cast<const char*>(s.anchor));
    return add_completed(std::move(node), anchor, 1, 1);
  }

  std::optional<TreeError> on_alias(const yaml_event_t& event) {
    std::size_t offset = byte_of(event.start_mark.index);
    Location at = location_at(offset);
    std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return unknown_anchor_error(name, at);
    const Anchor& anchor = it->second;
    if (!budget_.take_alias(anchor.size)) return budget_error(at);
    if (stack_.size() + anchor.height > kMaxTreeDepth) return depth_error(at);
    count_ += anchor.size;
    YamlNode copy = *anchor.node;
    copy.referenced = at;
    return add_completed(std::move(copy), std::nullopt, anchor.height, 0);
  }

  template <class Collection>
  std::optional<TreeError> on_collection_start(const yaml_event_t& event, Collection empty,
                                               const yaml_char_t* anchor, const yaml_char_t* tag) {
    std::size_t offset = content_offset(event, anchor != nullptr || tag != nullptr);
    Location at = location_at(offset);
    if (stack_.size() + 1 > kMaxTreeDepth) return depth_error(at);
    ++count_;  // nodes written in the text are bounded by its length
    Frame frame;
    frame.node.value = std::move(empty);
    frame.node.referenced = at;
    frame.node.defined = at;
    if (auto e = classify_event_tag(tag, at, frame.node.tag)) return e;
    if (anchor) frame.anchor = reinterpret_cast<const char*>(anchor);
    frame.count_at_start = count_;
    stack_.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<TreeError> on_collection_end() {
    if (stack_.empty()) return TreeError::custom("unbalanced YAML collection end");
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    std::size_t size = count_ - frame.count_at_start + 1;
    return add_completed(std::move(frame.node), frame.anchor, frame.height, size);
  }

  // Puts a finished node into its parent (or makes it the root) and records
  // its anchor. `size` is the subtree's node count (0: already counted copy).
  std::optional<TreeError> add_completed(YamlNode node, const std::optional<std::string>& anchor,
                                         std::size_t height, std::size_t size) {
    if (anchor) {
      // The anchor keeps a copy of its node; copies count against the same
      // budget, so nested anchors cannot multiply the work either.
      std::size_t subtree = size == 0 ? 1 : size;
      if (!budget_.take_anchor_copy(subtree)) return budget_error(node.referenced);
      anchors_[*anchor] = Anchor{std::make_shared<const YamlNode>(node), subtree, height};
    }
    if (stack_.empty()) {
      root_ = std::move(node);
      return std::nullopt;
    }
    Frame& parent = stack_.back();
    parent.height = std::max(parent.height, height + 1);
    if (auto* seq = std::get_if<YamlSeq>(&parent.node.value)) {
      seq->push_back(std::move(node));
    } else {
      auto& map = std::get<YamlMap>(parent.node.value);
      if (!parent.pending_key) {
        parent.pending_key = std::move(node);
      } else {
        map.emplace_back(std::move(*parent.pending_key), std::move(node));
        parent.pending_key.reset();
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  ExpansionBudget budget_;
  SourceMap source_;
  std::size_t char_index_ = 0;
  std::size_t byte_offset_ = 0;
  std::uint32_t loc_line_ = 0;
  std::uint32_t loc_column_ = 0;
  std::size_t loc_offset_ = 0;
  std::size_t loc_line_end_ = 0;
  std::size_t count_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::optional<YamlNode> root_;
};

// ---------------------------------------------------------------------------
// Payload documents (provider and rule-set files) go straight from the events
// into a JSON value: no node tree and no source map. Keys are the scalars as
// written; a repeated key keeps the later value. Tags, aliases, the budget and
// the nesting limit work as for the tree.

struct PayloadAnchor {
  std::shared_ptr<const Json> value;
  std::string key_text;  // the text it gives as a mapping key
  std::size_t size;
  std::size_t height;
};

struct PayloadFrame {
  Json value;
  Location at;
  std::optional<std::string> pending_key;
  std::optional<std::string> anchor;
  std::size_t count_at_start = 0;
  std::size_t height = 1;
};

class PayloadBuilder {
 public:
  explicit PayloadBuilder(std::string_view text) : text_(text), budget_(text) {}

  koru_common::Result<Json, TreeError> run() {
    EventParser parser(text_);
    if (!parser.ok()) return koru_common::fail(TreeError::custom("out of memory"));
    std::size_t documents = 0;
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser.get(), &event)) {
        return koru_common::fail(parser_error(parser.get(), mark));
      }
      EventGuard event_guard{&event};
      Location at = mark(event.start_mark);
      std::optional<TreeError> err;
      switch (event.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return koru_common::fail(second_document_error(at));
          break;
        case YAML_STREAM_END_EVENT:
          return root_ ? std::move(*root_) : Json(nullptr);
        case YAML_SCALAR_EVENT:
          err = on_scalar(event, at);
          break;
        case YAML_ALIAS_EVENT:
          err = on_alias(event, at);
          break;
        case YAML_SEQUENCE_START_EVENT:
          err = on_start(Json::array(), event.data.sequence_start.anchor, event.data.sequence_start.tag, at);
          break;
        case YAML_MAPPING_START_EVENT:
          err = on_start(Json::object(), event.data.mapping_start.anchor, event.data.mapping_start.tag, at);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          err = on_end();
          break;
      }
      if (err) return koru_common::fail(std::move(*err));
    }
  }

 private:
  static Location mark(const yaml_mark_t& m) {
    return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
  }

  TreeError budget_error(Location at) const {
    return yaml_tree::budget_error(at, budget_.limit, text_.size());
  }

  std::optional<TreeError> on_scalar(const yaml_event_t& event, Location at) {
    const auto& s = event.data.scalar;
    std::optional<YamlTag> tag;
    if (auto e = classify_event_tag(s.tag, at, tag)) return e;
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    YamlNode::Value v;
    if (!tag) {
      v = s.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(value, YamlStr::borrowed(value))
                                             : YamlNode::Value(YamlStr::borrowed(value));
    } else {
      auto typed = tagged_scalar(*tag, value, [&] { return YamlStr::borrowed(value); });
      if (!typed) return invalid_scalar_error(s.tag, value, at);
      v = std::move(*typed);
    }
    Json json;
    std::string key_text;  // as a mapping key: strings and plain spellings as written
    NodeKind kind = static_cast<NodeKind>(v.index());
    switch (kind) {
      case NodeKind::Null:
        json = nullptr;
        break;
      case NodeKind::Bool:
        json = std::get<bool>(v);
        break;
      case NodeKind::Int: {
        i128 i = std::get<i128>(v);
        json = i >= 0 ? Json(static_cast<std::uint64_t>(i)) : Json(static_cast<std::int64_t>(i));
        break;
      }
      case NodeKind::Float: {
        double f = std::get<double>(v);
        json = std::isfinite(f) ? Json(f) : Json(nullptr);
        break;
      }
      default:
        json = std::string(value);
        break;
    }
    if (kind == NodeKind::Str || (!tag && kind != NodeKind::Null)) {
      key_text = std::string(value);
    } else {
      YamlNode n;
      n.value = v;
      key_text = *canonical_scalar_text(n);
    }
    ++count_;
    std::optional<std::string> anchor;
    if (s.anchor) anchor = std::string(reinterpret_cast<const char*>(s.anchor));
    return add(std::move(json), std::move(key_text), anchor, 1, 1, at);
  }

  std::optional<TreeError> on_alias(const yaml_event_t& event, Location at) {
    std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return unknown_anchor_error(name, at);
    const PayloadAnchor& a = it->second;
    if (!budget_.take_alias(a.size)) return budget_error(at);
    if (stack_.size() + a.height > kMaxTreeDepth) return depth_error(at);
    count_ += a.size;
    return add(Json(*a.value), a.key_text, std::nullopt, a.height, 0, at);
  }

  std::optional<TreeError> on_start(Json empty, const yaml_char_t* anchor, const yaml_char_t* tag,
                                    Location at) {
    if (stack_.size() + 1 > kMaxTreeDepth) return depth_error(at);
    std::optional<YamlTag> classified;
    if (auto e = classify_event_tag(tag, at, classified)) return e;
    ++count_;
    PayloadFrame frame;
    frame.value = std::move(empty);
    frame.at = at;
    if (anchor) frame.anchor = reinterpret_cast<const char*>(anchor);
    frame.count_at_start = count_;
    stack_.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<TreeError> on_end() {
    if (stack_.empty()) return TreeError::custom("unbalanced YAML collection end");
    PayloadFrame frame = std::move(stack_.back());
    stack_.pop_back();
    std::size_t size = count_ - frame.count_at_start + 1;
    // The key text of a collection is needed only where it becomes a mapping
    // key, now or later through its anchor. Rendering every collection would
    // render each node once per level above it: quadratic in deep documents.
    const bool as_key = !stack_.empty() && stack_.back().value.is_object() && !stack_.back().pending_key;
    std::string key_text;
    if (as_key || frame.anchor)
      key_text = frame.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return add(std::move(frame.value), std::move(key_text), frame.anchor, frame.height, size, frame.at);
  }

  std::optional<TreeError> add(Json value, std::string key_text, const std::optional<std::string>& anchor,
                               std::size_t height, std::size_t size, Location at) {
    if (anchor) {
      std::size_t subtree = size == 0 ? 1 : size;
      if (!budget_.take_anchor_copy(subtree)) return budget_error(at);
      anchors_[*anchor] = PayloadAnchor{std::make_shared<const Json>(value), key_text, subtree, height};
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return std::nullopt;
    }
    PayloadFrame& parent = stack_.back();
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(key_text);
    } else {
      parent.value[std::move(*parent.pending_key)] = std::move(value);
      parent.pending_key.reset();
    }
    return std::nullopt;
  }

  std::string_view text_;
  ExpansionBudget budget_;
  std::size_t count_ = 0;
  std::vector<PayloadFrame> stack_;
  std::unordered_map<std::string, PayloadAnchor> anchors_;
  std::optional<Json> root_;
};

}  // namespace

koru_common::Result<Json, TreeError> parse_payload_json(std::string_view text) {
  PayloadBuilder builder(text);
  return builder.run();
}

koru_common::Result<YamlDocument, TreeError> parse_tree(std::string_view text) {
  Builder builder(text);
  return builder.run();
}

}  // namespace koru_common::yaml_tree
