#pragma once
// Reading raw proxy entries: key lookup, value kinds, the debug and JSON forms
// of values in messages, the integer reader with its reasons, and the
// parser's warning event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_config::proxy_parser::raw {

using Json = nlohmann::json;

// The value of `key`, or nullptr (absent, or the entry is no object).
const Json* find(const Json& entry, std::string_view key);
// As find, with null counted as absent.
const Json* find_set(const Json& entry, std::string_view key);
inline bool has(const Json& entry, std::string_view key) { return find(entry, key) != nullptr; }

// A non-negative integer (either integer kind holding a value >= 0).
std::optional<std::uint64_t> as_u64(const Json& value);
inline std::optional<std::uint64_t> as_u64(const Json* value) {
  return value ? as_u64(*value) : std::nullopt;
}
// An integer of either sign.
bool is_integer(const Json& value);
// A negative integer.
bool is_negative_integer(const Json& value);

std::optional<std::string_view> as_str(const Json* value);
inline std::optional<std::string_view> str_at(const Json& entry, std::string_view key) {
  return as_str(find(entry, key));
}
// `key` as a boolean, `fallback` for every other kind and for absent.
bool bool_at(const Json& entry, std::string_view key, bool fallback = false);
// `key` when it is a non-empty string.
std::optional<std::string_view> nonempty_str_at(const Json& entry, std::string_view key);

// "Null", "Bool(true)", "Number(5)", "String(\"x\")", "Array [...]", "Object {...}".
std::string debug_form(const Json& value);
// Compact JSON text.
std::string compact(const Json& value);
// Double-quoted with backslash escapes.
std::string quoted(std::string_view text);

// Unsigned decimal with an optional leading "+"; the reasons of a failure are
// "cannot parse integer from empty string", "invalid digit found in string"
// and "number too large to fit in target type" (above `max`).
koru_common::Result<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                               std::uint64_t max = UINT64_MAX);

// Unicode white space trimmed at both ends.
std::string_view trim(std::string_view text) noexcept;
std::string ascii_lower(std::string_view text);
using koru_common::unicode_text::iequals_ascii;

// How a secret is shown: its length only.
std::string withheld(std::size_t bytes);

// A WARN event of the parser with a "proxy" field naming the entry.
void warn(std::string_view message, std::string_view proxy);
// A WARN event of the parser without fields.
void warn_plain(std::string_view message);

}  // namespace koru_config::proxy_parser::raw
