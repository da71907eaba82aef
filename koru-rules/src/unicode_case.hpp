#pragma once
// Unicode simple case mappings (one code point to one code point) of UTF-8
// text, from the C.UTF-8 locale's tables.

#include <string>
#include <string_view>

namespace koru_rules::detail {

// Each code point from U+00C0 upward mapped by the simple lower-case mapping;
// ASCII letters folded; other bytes (also invalid UTF-8) kept.
std::string simple_lower(std::string_view s);
// The same with the upper-case mapping.
std::string simple_upper(std::string_view s);

// ASCII-only case-insensitive comparisons.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace koru_rules::detail
