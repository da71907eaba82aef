#pragma once
// The ground of the JSON record reader and writer (json_record.hpp): a read
// document and its values, the fault a reader reports, and the indented
// writer. Record code normally needs only json_record.hpp; a codec of its own
// (a date-time text, a mode name) reads a `Value` and writes to a `Writer`.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include <koru_common/result.hpp>

namespace tarvo_profile::json_record {

// Where a document came from. Text: JSON text, read in text order, a repeated
// key is seen and every fault carries its line and column. Parsed: a
// `nlohmann::json` value, whose objects hold each key once, in byte order.
enum class Road : std::uint8_t { Text, Parsed };

// The one error of reading: the message as the user sees it (from text it
// ends with " at line L column C").
struct ReadError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// The one error of writing (a text that is not UTF-8).
struct WriteError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// A fault found while reading: the message without its position, and the end
// offset (exclusive) of the bytes read when it was seen; `no_position` on the
// parsed road.
struct Fault {
  static constexpr std::uint32_t no_position = std::numeric_limits<std::uint32_t>::max();
  std::string message;
  std::uint32_t end = no_position;
};

template <class T>
using Read = koru_common::Result<T, Fault>;

namespace detail {
struct Document;
struct Item;
}

// One value of a read document; a cheap handle that lives as long as the
// document it came from (that is, during one `json_record::read` call).
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Cut };

  Kind kind() const noexcept;
  Road road() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_string() const noexcept { return kind() == Kind::String; }

  bool boolean() const noexcept;
  std::uint64_t unsigned_value() const noexcept;
  std::int64_t signed_value() const noexcept;
  double float_value() const noexcept;
  std::string_view string() const noexcept;
  // The key of an object member ("" for anything else).
  std::string_view key() const noexcept;
  // Elements or members held (on the text road: those before a cut).
  std::size_t size() const noexcept;

  // Children in order (text order, or the byte order of the keys on the
  // parsed road); `fn(Value)` returns Read<void>. When the text ended inside
  // this container, the walk ends with that syntax fault after the last
  // child it holds.
  template <class Fn>
  Read<void> each(Fn&& fn) const {
    for (Value c = first_child(); c.valid(); c = c.next_sibling())
      if (auto r = fn(c); !r) return r;
    return complete();
  }
  // The syntax fault when the text broke before this value came (a key whose
  // value never followed), else success.
  Read<void> present() const;
  // Also the syntax fault when the text ended inside this container.
  Read<void> complete() const;

  // What was found, as messages name it: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", sequence, map.
  std::string found() const;

  // Faults at this value.
  Fault invalid_type(std::string_view expecting) const;                          // invalid type: <found>, expected ..
  Fault invalid_type(std::string_view what, std::string_view expecting) const;  // invalid type: <what>, expected ..
  Fault invalid_value(std::string_view expecting) const;                         // invalid value: <found>, expected ..
  Fault invalid_value(std::string_view what, std::string_view expecting) const;
  Fault unknown_variant(std::string_view name, std::string_view expected_names) const;
  Fault custom(std::string message) const;
  // Faults at the key of this member (duplicate field `k`).
  Fault duplicate_field(std::string_view key) const;
  Fault custom_at_key(std::string message) const;
  // Faults at the end of this container (missing field `k`, invalid length).
  Fault missing_field(std::string_view key) const;
  Fault invalid_length(std::size_t count, std::string_view expecting) const;
  Fault custom_at_end(std::string message) const;

  Value() = default;  // no value: `valid()` is false
  bool valid() const noexcept { return doc_ != nullptr; }
  Value first_child() const noexcept;
  Value next_sibling() const noexcept;

 private:
  friend class Document;
  Value(const detail::Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const detail::Item& item() const noexcept;
  const detail::Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

// A read document. `parse_text` never fails by itself: a syntax fault is kept
// and met by the reader where the text breaks (so a fault earlier in the text
// is the one reported), or after the root when the root read well.
class Document {
 public:
  static Document parse_text(std::string_view text);
  static Document from_parsed(const nlohmann::json& value);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const noexcept;
  // The fault kept from parsing the text, when there was one.
  const std::optional<Fault>& syntax_fault() const noexcept;
  // The message of a fault: on the text road with " at line L column C".
  ReadError error(const Fault& fault) const;
  // Reads the root with `read(Value)`; a fault kept from parsing that the
  // reader did not meet (trailing characters after the root) comes last.
  template <class T, class Fn>
  koru_common::Result<T, ReadError> read_root(Fn&& read) const {
    Read<T> r = read(root());
    if (!r) return koru_common::fail(error(r.error()));
    if (syntax_fault()) return koru_common::fail(error(*syntax_fault()));
    return std::move(*r);
  }

 private:
  explicit Document(std::unique_ptr<detail::Document> doc);
  std::unique_ptr<detail::Document> doc_;
};

// How a writer lays its text out.
enum class Layout : std::uint8_t {
  // Two spaces per level, one member or element per line, "key": value, "[]"
  // and "{}" for empty containers, no line break after the last bracket.
  Indented,
  // No white space at all: {"key":value,"list":[1,2]}.
  Compact,
};

// What a writer does with a text that is not UTF-8.
enum class BadUtf8 : std::uint8_t {
  // `finish` fails with the first fault (a record is never written with one).
  Refuse,
  // Each ill-formed sequence is written as U+FFFD: a byte that cannot begin a
  // character, or the longest beginning of one that the next byte (or the end
  // of the text) breaks. The page's answers are written so.
  Replace,
};

// The record layout (Indented unless told otherwise).
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Indented, BadUtf8 bad_utf8 = BadUtf8::Refuse);
  // Room for `bytes` of text, when the caller knows about how long it gets.
  void reserve(std::size_t bytes);
  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);  // a value that is not finite is written as null
  // The shortest text that reads back as the same 32-bit value (0.1f is
  // "0.1"); not finite: null.
  void number(float value);
  void string(std::string_view value);
  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();
  // The text, or the first fault met (a text that is not UTF-8).
  koru_common::Result<std::string, WriteError> finish() &&;

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void quote(std::string_view text);
  void close(char bracket);
  Layout layout_;
  BadUtf8 bad_utf8_;
  std::string out_;
  std::string open_;   // '{' or '[' per open level
  std::string count_;  // 0 = empty so far, 1 = has members (per level)
  bool after_key_ = false;
  std::optional<WriteError> error_;
};

}  // namespace tarvo_profile::json_record
