/*
 * Decodes, validates, trims and lowercases UTF-8 text held in byte strings. Multi-byte sequences
 * go through decode_utf8, which reports a malformed one as length 0, and the callers decide what
 * that means: trim stops there, to_lower_full copies the byte, check_utf8 turns it into an error.
 * Full lowercasing decodes a code point, maps it by a special case or through the shared locale
 * object, and encodes the result again with append_utf8.
 */
#include "koru_trie/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

namespace koru_trie::text {
namespace {

// The C.UTF-8 locale carries the Unicode case tables; without it the process
// locale is asked (which may only know ASCII).
locale_t unicode_locale() {
  // Built on first use and kept for the life of the process; the initialisation of a local static
  // is thread-safe. The result is a null locale when neither spelling exists, and the callers test
  // for that.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

// ASCII is answered by arithmetic, so those letters map the same way under every locale and skip
// the locale lookup.
char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = unicode_locale();
  if (loc != locale_t(0)) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  return static_cast<char32_t>(towlower(static_cast<wint_t>(cp)));
}

char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t loc = unicode_locale();
  if (loc != locale_t(0)) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  return static_cast<char32_t>(towupper(static_cast<wint_t>(cp)));
}

// Cased here means that a one-to-one mapping changes the code point; a letter without such a
// mapping counts as uncased.
bool is_cased(char32_t cp) { return simple_lower(cp) != cp || simple_upper(cp) != cp; }

bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
    case 0xB4: case 0xB7: case 0xB8: case 0x2018: case 0x2019: case 0x2024: case 0x2027:
      return true;
    default:
      break;
  }
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x2B0 && cp <= 0x2FF) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) ||
         (cp >= 0x200B && cp <= 0x200F);
}

// Checks nothing, so cp must already be a valid code point. U+00E4 takes the two-byte branch: 0xC0
// | 3 gives 0xC3 and 0x80 | 0x24 gives 0xA4.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Final-sigma context: a cased letter before (case-ignorable ones skipped) and
// none after.
bool is_final_sigma(std::string_view s, std::size_t pos, std::size_t len) {
  bool before = false;
  std::size_t i = pos;
  while (i > 0) {
    // Back up from the byte before i to the lead byte of its code point.
    std::size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    char32_t cp;
    if (decode_utf8(s, j, cp) == 0) break;
    if (is_case_ignorable(cp)) {
      i = j;
      continue;
    }
    before = is_cased(cp);
    break;
  }
  if (!before) return false;
  std::size_t k = pos + len;
  while (k < s.size()) {
    char32_t cp;
    std::size_t l = decode_utf8(s, k, cp);
    // Malformed bytes end the context just as the end of the text does, so the sigma is then
    // final.
    if (l == 0) break;
    // The full stop (0x2E) is ignorable, so the context crosses label boundaries: for a label
    // ending in sigma and followed by ".gr", the g is the next letter and the sigma is not final.
    if (is_case_ignorable(cp)) {
      k += l;
      continue;
    }
    return !is_cased(cp);
  }
  return true;
}

}  // namespace

// The range from 0x2000 stops at 0x200A, so the zero-width characters after it are not trimmed.
bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Requires i < s.size(). Returns the sequence length, or 0 for a malformed one with cp set to the
// raw byte at i. 0xC3 0x84 gives (0x03 << 6) | 0x04 = 0xC4 and length 2.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  cp = b0;
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would pass U+10FFFF;
  // they join stray continuation bytes in the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    cp = b0;
    return 0;
  }
  if (i + len > s.size()) {
    cp = b0;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = b0;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects what the lead byte alone cannot: 0xE0 0x80 0x80 decodes to 0, below the three-byte
  // minimum 0x800, and surrogates are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = b0;
    return 0;
  }
  return len;
}

std::string_view trim(std::string_view s) noexcept {
  // fast path: printable ASCII at both ends
  if (s.empty()) return s;
  {
    const auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    // Such a byte is neither a space nor part of a longer sequence, so nothing can be trimmed at
    // either end.
    if (f > 0x20 && f < 0x7F && b > 0x20 && b < 0x7F) return s;
  }
  // leading
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    i += len;
  }
  s.remove_prefix(i);
  // trailing: step back over one code point at a time
  while (!s.empty()) {
    std::size_t j = s.size() - 1;
    std::size_t steps = 0;
    while (j > 0 && steps < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j, ++steps;
    char32_t cp;
    std::size_t len = decode_utf8(s, j, cp);
    // The decoded sequence must end exactly at the end of the text. For 0x20 0x80 the step back
    // lands on the space, but its length 1 leaves a byte over, so nothing is removed.
    if (len == 0 || j + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_lower_full(std::string_view s) {
  std::string out;
  // Only a hint: U+0130 grows from two bytes to three.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    // A malformed byte passes through unchanged and decoding resumes at the next one, so no input
    // is lost.
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(ascii_lower(static_cast<char>(cp)));
    } else if (cp == 0x130) {
      out += "i\xCC\x87";  // i + U+0307 COMBINING DOT ABOVE
    } else if (cp == 0x3A3) {
      append_utf8(out, is_final_sigma(s, i, len) ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      append_utf8(out, simple_lower(cp));
    }
    i += len;
  }
  return out;
}

std::optional<Utf8Error> check_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // Length promised by the lead byte; 1 stands for a byte that cannot start a sequence.
      std::size_t need = (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : 1;
      // Tells a cut-off end from a bad byte. With 'a' 0xE2 0x82 the error is at index 1, three
      // bytes are needed, two remain and the second is a continuation byte, so the message says
      // incomplete.
      if (need > 1 && i + need > s.size()) {
        bool prefix_ok = true;
        for (std::size_t k = i + 1; k < s.size(); ++k)
          if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) prefix_ok = false;
        if (prefix_ok)
          return Utf8Error{i, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
      }
      return Utf8Error{i, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i)};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace koru_trie::text
