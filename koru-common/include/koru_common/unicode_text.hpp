#pragma once
// Unicode text helpers of UTF-8 byte strings, shared by every text grammar of
// the core: decoding and validation, lossy decoding, Unicode White_Space
// trimming and splitting, ASCII folding and full Unicode lower-casing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace koru_common::unicode_text {

// True for the code points of the Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes one code point at s[i] (i < s.size()); returns its length in bytes,
// or 0 for an ill-formed sequence (cp is then the lone byte).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// Length of the character starting at s[0] judged by its lead byte alone (1
// for a stray byte), never past the end; 0 for empty text. For stepping
// through text by characters where well-formedness was checked elsewhere.
constexpr std::size_t char_len(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return n > s.size() ? s.size() : n;
}

// Number of characters: the bytes that are not continuation bytes.
constexpr std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The text without Unicode white space at either end. Bytes that are not
// well-formed UTF-8 are never white space.
std::string_view trim(std::string_view s) noexcept;

// The text without ASCII white space at either end (for text that may not be
// UTF-8).
constexpr std::string_view trim_ascii(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f with each piece of the text between runs of Unicode white space; no
// empty pieces.
template <class F>
void for_each_field(std::string_view s, F&& f) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n) {
      char32_t cp;
      const std::size_t len = decode_utf8(s, i, cp);
      if (len == 0 || !is_white_space(cp)) break;
      i += len;
    }
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n) {
      char32_t cp;
      const std::size_t len = decode_utf8(s, i, cp);
      if (len != 0 && is_white_space(cp)) break;
      i += len == 0 ? 1 : len;
    }
    f(s.substr(start, i - start));
  }
}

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
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || b >= 0x80) return true;
  }
  return false;
}

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Equal but for the case of ASCII letters.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// True when the needle occurs in the text, ASCII letters compared without
// regard to case; an empty needle occurs in every text.
constexpr bool icontains_ascii(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (iequals_ascii(text.substr(i, needle.size()), needle)) return true;
  return false;
}

// The value of an optional single "+" followed by one or more ASCII digits,
// if it is at most `max`.
constexpr std::optional<std::uint64_t> parse_ascii_decimal(std::string_view s,
                                                           std::uint64_t max = UINT64_MAX) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// ASCII letters folded to lower case; other bytes kept.
std::string ascii_lowercase(std::string_view s);

// The full Unicode lower-case mapping of the text (U+0130 becomes "i" plus a
// combining dot, a capital sigma at the end of a word becomes a final sigma).
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower_full(std::string_view s);

// Position of the first ill-formed UTF-8 sequence, with a short description of
// it, or none when the whole text is well-formed UTF-8.
struct Utf8Error {
  std::size_t valid_up_to;
  std::string description;
};
std::optional<Utf8Error> check_utf8(std::string_view s);

// True when the text is well-formed UTF-8.
bool is_utf8(std::string_view s) noexcept;

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with
// U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> in);

// `text` in double quotes with quotes, backslashes, \n, \r, \t and NUL
// escaped by a backslash and other control bytes as \u{hex}; every other
// byte is kept as it is.
std::string debug_quoted(std::string_view text);

}  // namespace koru_common::unicode_text
