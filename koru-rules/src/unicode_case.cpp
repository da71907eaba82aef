/*
 * Maps UTF-8 text to lower or upper case one code point at a time, with a compile-time flag
 * choosing the direction. ASCII is handled by arithmetic and never reaches the locale, which is
 * consulted only for decoded code points from U+00C0 up. Malformed bytes are copied through one by
 * one.
 */
#include "unicode_case.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <koru_common/unicode_text.hpp>

#include "koru_trie/text.hpp"

namespace koru_rules::detail {
namespace {

// Created once and kept for the life of the process. If newlocale fails it returns 0, and map_case
// then changes ASCII letters only.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

using koru_common::unicode_text::append_utf8;

template <bool kLower>
std::string map_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      char c = s[i];
      if constexpr (kLower) {
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
      } else {
        if (c >= 'a' && c <= 'z') c = char(c - 32);
      }
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = koru_trie::text::decode_utf8(s, i, cp);
    if (len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    char32_t mapped = cp;
    // The lower bound keeps U+00B5, the micro sign, as it is, though its upper-case form would be
    // U+039C.
    if (cp >= 0xC0 && loc != locale_t(0)) {
      mapped = kLower ? char32_t(towlower_l(wint_t(cp), loc)) : char32_t(towupper_l(wint_t(cp), loc));
    }
    if (mapped == cp) {
      out.append(s.substr(i, len));
    } else {
      append_utf8(out, mapped);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string simple_lower(std::string_view s) { return map_case<true>(s); }
std::string simple_upper(std::string_view s) { return map_case<false>(s); }

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  return koru_common::unicode_text::iequals_ascii(a, b);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

std::string ascii_lower(std::string_view s) { return koru_common::unicode_text::ascii_lowercase(s); }

}  // namespace koru_rules::detail
