// A read document: every value of the input in one flat table (children
// linked in order), built from JSON text through the parser's SAX interface,
// which tells where each value ended, or copied from a parsed value.
#include "json_record/document.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tarvo_profile::json_record {
namespace detail {
namespace {

using Kind = Value::Kind;

// The bytes the parser has taken: a char iterator that notes the last one read
// and whether the end was reached.
struct Cursor {
  const char* begin = nullptr;
  // Null until the first byte is read. With the byte at offset 4 read last, taken() is 5: an
  // offset just past that byte.
  const char* last = nullptr;
  bool at_end = false;
  std::uint32_t taken() const noexcept { return last ? static_cast<std::uint32_t>(last - begin + 1) : 0; }
};

// The parser copies its iterators freely, so the progress lives in a Cursor that the copies share
// by pointer.
struct TrackedChar {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  Cursor* cursor = nullptr;

  reference operator*() const {
    // Reading, not advancing, counts as taking a byte.
    cursor->last = p;
    return *p;
  }
  TrackedChar& operator++() {
    ++p;
    return *this;
  }
  TrackedChar operator++(int) {
    TrackedChar old = *this;
    ++p;
    return old;
  }
  bool operator==(const TrackedChar& other) const {
    if (p != other.p) return false;
    // Relies on comparisons being made against the end iterator: equality is taken to mean that
    // the input is used up. In C++20 `!=` goes through this operator too.
    cursor->at_end = true;
    return true;
  }
};

// The parser's complaint in our words.
std::string syntax_message(const std::string& what, bool at_eof) {
  auto has = [&](std::string_view s) { return what.find(s) != std::string::npos; };
  // The part behind the first dash names the bad token; the part before it names what was being
  // parsed.
  const std::size_t dash = what.find(" - ");
  const std::string_view problem = dash == std::string::npos ? std::string_view(what)
                                                             : std::string_view(what).substr(dash + 3);
  // Tested before the token problems, so whatever follows a finished root counts as trailing
  // characters, even if it is no valid token itself.
  if (has("; expected end of input")) return "trailing characters";
  if (problem.starts_with("invalid string: control character"))
    return "control character (\\u0000-\\u001F) found while parsing a string";
  if (problem.starts_with("invalid string: missing closing quote")) return "EOF while parsing a string";
  if (problem.starts_with("invalid string: ill-formed UTF-8")) return "invalid unicode code point";
  if (problem.starts_with("invalid string: surrogate")) return "lone leading surrogate in hex escape";
  // Catches the string problems left over, so it has to stay below the more specific prefixes.
  if (problem.starts_with("invalid string")) return "invalid escape";
  if (problem.starts_with("invalid number")) return "invalid number";
  if (has("number overflow")) return "number out of range";
  if (problem.starts_with("invalid literal")) return "expected value";
  // The longer phrases go first, because "while parsing object" is also the beginning of the key
  // and separator phrases.
  const char* context = has("while parsing object key")         ? "key must be a string"
                        : has("while parsing object separator") ? "expected `:`"
                        : has("while parsing object")           ? "expected `,` or `}`"
                        : has("while parsing array")            ? "expected `,` or `]`"
                                                                : "expected value";
  if (at_eof || has("unexpected end of input")) {
    // Matches the key and separator phrases too, so `{"a"` ends as an unfinished object.
    if (has("while parsing object")) return "EOF while parsing an object";
    if (has("while parsing array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }
  return context;
}

// Receives the parser's events and fills the item table as they come. Returning true lets the
// parse go on and false stops it. Items are addressed by index, since the table may move while it
// grows.
class Builder {
 public:
  Builder(Document& doc, Cursor& cursor) : doc_(doc), cursor_(cursor) {}

  bool null() { return scalar(Kind::Null, cursor_.taken()); }
  bool boolean(bool b) {
    Item& it = place(Kind::Bool, cursor_.taken());
    it.num.b = b;
    return true;
  }
  bool number_integer(std::int64_t i) {
    // The sign decides the kind, not the callback: -0 arrives here as 0 and is stored as Unsigned.
    Item& it = place(i < 0 ? Kind::Signed : Kind::Unsigned, number_end());
    if (i < 0)
      it.num.i = i;
    else
      it.num.u = static_cast<std::uint64_t>(i);
    return true;
  }
  bool number_unsigned(std::uint64_t u) {
    Item& it = place(Kind::Unsigned, number_end());
    it.num.u = u;
    return true;
  }
  bool number_float(double f, const std::string&) {
    Item& it = place(Kind::Float, number_end());
    it.num.f = f;
    return true;
  }
  bool string(std::string& s) {
    // Copied into the pool, because the string belongs to the parser.
    const auto [off, len] = doc_.keep(s);
    Item& it = place(Kind::String, cursor_.taken());
    it.str_off = off;
    it.str_len = len;
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not produced from JSON text
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    const auto [off, len] = doc_.keep(k);
    const std::uint32_t parent = open_.back();
    // The member is added as Cut before its value is known, and place() fills it when the value
    // arrives. If the text breaks off in between, it stays Cut and readers can tell.
    const std::uint32_t member = doc_.add_child(parent, Kind::Cut);
    Item& it = doc_.items[member];
    it.key_off = off;
    it.key_len = len;
    it.key_at = cursor_.taken();
    it.at = it.key_at;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    const auto size = static_cast<std::uint32_t>(doc_.text.size());
    // At the end of input the parser's position may lie one past the text, so it is limited to the
    // text's size.
    const std::uint32_t end = std::min<std::uint64_t>(position, size);
    doc_.syntax = Fault{syntax_message(ex.what(), position > size || cursor_.at_end), end};
    // Containers still open are marked as incomplete, while the items read so far stay usable.
    // After `{"a":1,"b":` a reader can still take a, finds b Cut, and sees the object marked.
    for (std::uint32_t open : open_) doc_.items[open].cut = true;
    return false;
  }

 private:
  // A number's end shows only once the byte after it is read. In `[12,3]` four bytes are taken
  // when 12 is reported, the comma included, so it ends at 3. Where the text itself ends there is
  // no extra byte to subtract.
  std::uint32_t number_end() const { return cursor_.at_end ? cursor_.taken() : cursor_.taken() - 1; }
  bool scalar(Kind kind, std::uint32_t at) {
    place(kind, at);
    return true;
  }
  // The item a value fills: the root, the member its key opened, or a new
  // element of the open array.
  Item& place(Kind kind, std::uint32_t at) {
    // With nothing open the value is the root, which the table holds at index 0 from the start.
    std::uint32_t index = 0;
    if (!open_.empty()) {
      const std::uint32_t parent = open_.back();
      // In an object the newest child is the member that key() has just added; an array gets a new
      // child here.
      index = doc_.items[parent].kind == Kind::Object ? doc_.items[parent].last : doc_.add_child(parent, Kind::Cut);
    }
    // Taken after add_child, which may move the table.
    Item& it = doc_.items[index];
    it.kind = kind;
    it.at = at;
    return it;
  }
  bool open(Kind kind) {
    place(kind, cursor_.taken());
    // Pushed after place(), which still needs the enclosing container on top of the stack. The new
    // container is then that parent's newest child, or item 0 if it is the root.
    open_.push_back(open_.empty() ? 0 : last_placed());
    return true;
  }
  std::uint32_t last_placed() const {
    const std::uint32_t parent = open_.back();
    return doc_.items[parent].last;
  }
  bool close() {
    // Remembers the offset just past the closing bracket, where faults such as a missing field are
    // reported.
    doc_.items[open_.back()].close_at = cursor_.taken();
    open_.pop_back();
    return true;
  }

  Document& doc_;
  Cursor& cursor_;
  // Indices of the containers not yet closed, outermost first.
  std::vector<std::uint32_t> open_;
};

}  // namespace

// Gives an offset and a length rather than a view, since the pool may move when it grows.
std::pair<std::uint32_t, std::uint32_t> Document::keep(std::string_view s) {
  const auto off = static_cast<std::uint32_t>(pool.size());
  pool.append(s);
  return {off, static_cast<std::uint32_t>(s.size())};
}

std::uint32_t Document::add_child(std::uint32_t parent, Value::Kind kind) {
  const auto index = static_cast<std::uint32_t>(items.size());
  items.push_back(Item{});
  items.back().kind = kind;
  // Taken after the push, which would invalidate an earlier reference; this is also why `parent`
  // is an index.
  Item& p = items[parent];
  if (p.first == Item::none)
    p.first = index;
  else
    items[p.last].next = index;
  p.last = index;
  ++p.size;
  return index;
}

}  // namespace detail

namespace {
// Offsets are 32 bits wide: larger texts are refused whole.
constexpr std::size_t max_text = Fault::no_position - 1;
}  // namespace

Document::Document(std::unique_ptr<detail::Document> doc) : doc_(std::move(doc)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse_text(std::string_view text) {
  auto doc = std::make_unique<detail::Document>();
  doc->road = Road::Text;
  doc->text = text;
  doc->items.push_back(detail::Item{});  // the root, until a value fills it
  if (text.size() > max_text) {
    // Set without parsing, and reported at offset 0.
    doc->syntax = Fault{"document too large", 0};
    return Document(std::move(doc));
  }
  // About one value per 32 bytes of indented text, and less text in strings.
  doc->items.reserve(text.size() / 32 + 1);
  doc->pool.reserve(text.size() / 4);
  detail::Cursor cursor{text.data()};
  detail::Builder builder(*doc, cursor);
  const detail::TrackedChar first{text.data(), &cursor};
  const detail::TrackedChar last{text.data() + text.size(), &cursor};
  // The last two arguments demand that the whole input be used and refuse comments. The result is
  // not needed, as parse_error has already put a failure into the document.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  return Document(std::move(doc));
}

Document Document::from_parsed(const nlohmann::json& value) {
  using Kind = Value::Kind;
  auto doc = std::make_unique<detail::Document>();
  doc->road = Road::Parsed;
  doc->items.push_back(detail::Item{});
  struct Pending {
    const nlohmann::json* value;
    const std::string* key;
    std::uint32_t parent;  // Item::none for the root
  };
  // A stack of our own instead of recursion, so deep nesting does not use up the call stack.
  std::vector<Pending> todo{{&value, nullptr, detail::Item::none}};
  while (!todo.empty()) {
    const Pending p = todo.back();
    todo.pop_back();
    // The parent entered the table before its children were pushed, so its index is valid here.
    const std::uint32_t index = p.parent == detail::Item::none ? 0 : doc->add_child(p.parent, Kind::Null);
    if (p.key) {
      const auto [off, len] = doc->keep(*p.key);
      doc->items[index].key_off = off;
      doc->items[index].key_len = len;
    }
    detail::Item& it = doc->items[index];
    // There is no text to point into; with these offsets error() gives the message without line
    // and column.
    it.at = it.key_at = it.close_at = Fault::no_position;
    const nlohmann::json& j = *p.value;
    switch (j.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        it.kind = Kind::Null;
        break;
      case nlohmann::json::value_t::boolean:
        it.kind = Kind::Bool;
        it.num.b = j.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer: {
        const auto i = j.get<std::int64_t>();
        // Sorted by sign as on the text road: a 5 built in memory from a signed integer becomes
        // Unsigned.
        it.kind = i < 0 ? Kind::Signed : Kind::Unsigned;
        if (i < 0)
          it.num.i = i;
        else
          it.num.u = static_cast<std::uint64_t>(i);
        break;
      }
      case nlohmann::json::value_t::number_unsigned:
        it.kind = Kind::Unsigned;
        it.num.u = j.get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        it.kind = Kind::Float;
        it.num.f = j.get<double>();
        break;
      case nlohmann::json::value_t::string: {
        const auto [off, len] = doc->keep(j.get_ref<const std::string&>());
        doc->items[index].kind = Kind::String;
        doc->items[index].str_off = off;
        doc->items[index].str_len = len;
        break;
      }
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::array: {
        it.kind = Kind::Array;
        // A binary value has no array to walk and becomes an array without elements.
        if (j.is_array()) {
          const auto& a = j.get_ref<const nlohmann::json::array_t&>();
          // Pushed last to first, so that the first element is popped first and the children are
          // linked in their own order.
          for (auto e = a.rbegin(); e != a.rend(); ++e) todo.push_back({&*e, nullptr, index});
        }
        break;
      }
      case nlohmann::json::value_t::object: {
        it.kind = Kind::Object;
        const auto& o = j.get_ref<const nlohmann::json::object_t&>();
        for (auto m = o.rbegin(); m != o.rend(); ++m) todo.push_back({&m->second, &m->first, index});
        break;
      }
    }
  }
  return Document(std::move(doc));
}

// Both builders put the root at index 0. The Value points at the document on the heap, so it
// survives a move of this object but not its destruction.
Value Document::root() const noexcept { return Value(doc_.get(), 0); }

const std::optional<Fault>& Document::syntax_fault() const noexcept { return doc_->syntax; }

ReadError Document::error(const Fault& fault) const {
  if (doc_->road != Road::Text || fault.end == Fault::no_position) return ReadError{fault.message};
  const std::string_view before = doc_->text.substr(0, fault.end);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return ReadError{fmt::format("{} at line {} column {}", fault.message, line, before.size() - line_start)};
}

// ---- values --------------------------------------------------------------

namespace {

// The shortest text that reads back as the same double, with a decimal point
// or an exponent: 1.5, 1000.0, 1e300, 1.8446744073709552e19.
std::string float_text(double f) {
  if (!std::isfinite(f)) return std::isnan(f) ? "NaN" : (f < 0 ? "-inf" : "inf");
  char buf[64];
  // Without a precision to_chars yields the fewest digits that read back the same; the code below
  // takes them apart and places the point anew.
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view ex = s.substr(e + 1);
  // from_chars accepts a minus but no plus.
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Whole numbers: 1000.0 comes as 1e+03, so one digit and a `point` of 4 add three zeros and
  // ".0". A `point` of 17, as in 1e16, falls through to the exponent form.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// A text between double quotes with its control characters, quotes and
// backslashes escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 sequences do not turn negative and pass for control
  // characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

const detail::Item& Value::item() const noexcept { return doc_->items[index_]; }
Value::Kind Value::kind() const noexcept { return item().kind; }
Road Value::road() const noexcept { return doc_->road; }
// This and the next three readers do not check the kind. The builders fill just the member of
// `num` that matches it, so callers look at kind() first.
bool Value::boolean() const noexcept { return item().num.b; }
std::uint64_t Value::unsigned_value() const noexcept { return item().num.u; }
std::int64_t Value::signed_value() const noexcept { return item().num.i; }
double Value::float_value() const noexcept { return item().num.f; }
std::string_view Value::string() const noexcept {
  const detail::Item& it = item();
  return std::string_view(doc_->pool).substr(it.str_off, it.str_len);
}
std::string_view Value::key() const noexcept {
  const detail::Item& it = item();
  return std::string_view(doc_->pool).substr(it.key_off, it.key_len);
}
std::size_t Value::size() const noexcept { return item().size; }

Value Value::first_child() const noexcept {
  const std::uint32_t c = item().first;
  // A default Value stands for "no such child" and must be tested with valid() before use.
  return c == detail::Item::none ? Value() : Value(doc_, c);
}
Value Value::next_sibling() const noexcept {
  const std::uint32_t c = item().next;
  return c == detail::Item::none ? Value() : Value(doc_, c);
}

// Tells whether the value itself was read. A member is Cut if the text broke off behind its key,
// and the document's syntax fault is then set.
Read<void> Value::present() const {
  if (kind() == Kind::Cut) return koru_common::fail(*doc_->syntax);
  return {};
}
Read<void> Value::complete() const {
  // Stricter than present(): also fails for a container that was begun but not closed. Readers ask
  // after the children, so that faults inside come first.
  if (kind() == Kind::Cut || item().cut) return koru_common::fail(*doc_->syntax);
  return {};
}

std::string Value::found() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value());
    case Kind::Signed: return fmt::format("integer `{}`", signed_value());
    case Kind::Float: return fmt::format("floating point `{}`", float_text(float_value()));
    case Kind::String: return "string " + quoted(string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Cut: break;
  }
  return "nothing";
}

// The three variants differ in where the fault points: just past a scalar or an opening bracket,
// past the key, or past the closing bracket.
Fault Value::custom(std::string message) const { return Fault{std::move(message), item().at}; }
Fault Value::custom_at_key(std::string message) const { return Fault{std::move(message), item().key_at}; }
Fault Value::custom_at_end(std::string message) const { return Fault{std::move(message), item().close_at}; }
Fault Value::invalid_type(std::string_view expecting) const { return invalid_type(found(), expecting); }
// For a value of the wrong kind; invalid_value below is for one of an acceptable kind whose
// content does not fit.
Fault Value::invalid_type(std::string_view what, std::string_view expecting) const {
  return custom(fmt::format("invalid type: {}, expected {}", what, expecting));
}
Fault Value::invalid_value(std::string_view expecting) const { return invalid_value(found(), expecting); }
Fault Value::invalid_value(std::string_view what, std::string_view expecting) const {
  return custom(fmt::format("invalid value: {}, expected {}", what, expecting));
}
Fault Value::unknown_variant(std::string_view name, std::string_view expected) const {
  return custom(fmt::format("unknown variant `{}`, expected {}", name, expected));
}
Fault Value::duplicate_field(std::string_view key) const {
  return custom_at_key(fmt::format("duplicate field `{}`", key));
}
Fault Value::missing_field(std::string_view key) const {
  // Known to be missing only when the object ends: for {"a":1} without a required b, that is
  // column 7.
  return custom_at_end(fmt::format("missing field `{}`", key));
}
Fault Value::invalid_length(std::size_t count, std::string_view expecting) const {
  return custom_at_end(fmt::format("invalid length {}, expected {}", count, expecting));
}

}  // namespace tarvo_profile::json_record
