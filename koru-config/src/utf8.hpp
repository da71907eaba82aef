#pragma once
// Small UTF-8 helpers of the tree: character lengths, counts and the white
// space test used when cutting a scalar's spelling out of the source.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace koru_config::yaml_tree::utf8 {

// Length of the character starting at s[0] (1 for a stray byte), never past the end.
inline std::size_t char_len(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return n > s.size() ? s.size() : n;
}

inline std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

inline char32_t decode(std::string_view s) noexcept {
  std::size_t n = char_len(s);
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return n == 0 ? 0 : b(0);
  }
}

// Unicode white space: ASCII 9 to 13, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline bool is_white_space(std::string_view one_char) noexcept {
  char32_t c = decode(one_char);
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace koru_config::yaml_tree::utf8
