#pragma once
// The texts of document values as the load reads and shows them: Unicode
// trimming, the set-text test of a JSON value and the debug form of a JSON
// value in the build's messages.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace koru_config::value_text {

// Unicode white space trimmed at both ends of a UTF-8 text (ASCII 9 to 13,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text) noexcept;

// True when the JSON value is a string that is not empty once trimmed.
bool is_set_text(const nlohmann::json& value) noexcept;

// A JSON value as the build's messages show it: Null, Bool(true), Number(8),
// String("text"), Array [..], Object {"key": ..}.
std::string json_debug_form(const nlohmann::json& value);

}  // namespace koru_config::value_text
