#pragma once
// Small text helpers shared by the domain trie and the readers above it:
// Unicode white-space trimming, full Unicode lower-casing of UTF-8 text, ASCII
// folding and UTF-8 validation. Everything works on UTF-8 byte strings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace koru_trie::text {

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t cp) noexcept;

// The text without Unicode white space at either end. Invalid UTF-8 bytes are
// never white space.
std::string_view trim(std::string_view s) noexcept;

// Splits at runs of Unicode white space; no empty pieces.
template <class F>
void for_each_field(std::string_view s, F&& f);

// The text without any trailing '.'.
constexpr std::string_view strip_trailing_dots(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

constexpr bool has_ascii_upper(std::string_view s) noexcept {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// True when the text holds an ASCII capital or any byte of 0x80 or above: the
// texts that full lower-casing may change.
constexpr bool may_change_under_lowercase(std::string_view s) noexcept {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || b >= 0x80) return true;
  }
  return false;
}

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// ASCII letters folded to lower case; other bytes kept.
std::string ascii_lowercase(std::string_view s);

// The full Unicode lower-case mapping of the text (U+0130 becomes "i" plus a
// combining dot, a capital sigma at the end of a word becomes a final sigma).
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower_full(std::string_view s);

// Position of the first invalid UTF-8 sequence, with a short description of
// it, or none when the whole text is valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to;
  std::string description;
};
std::optional<Utf8Error> check_utf8(std::string_view s);
inline bool is_utf8(std::string_view s) { return !check_utf8(s).has_value(); }

// Decodes one code point at s[i]; returns its length in bytes, or 0 for an
// invalid sequence (cp is then the lone byte).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

template <class F>
void for_each_field(std::string_view s, F&& f) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // skip white space
    while (i < n) {
      char32_t cp;
      std::size_t len = decode_utf8(s, i, cp);
      if (len == 0 || !is_unicode_space(cp)) break;
      i += len;
    }
    if (i >= n) break;
    std::size_t start = i;
    while (i < n) {
      char32_t cp;
      std::size_t len = decode_utf8(s, i, cp);
      if (len != 0 && is_unicode_space(cp)) break;
      i += len == 0 ? 1 : len;
    }
    f(s.substr(start, i - start));
  }
}

}  // namespace koru_trie::text
