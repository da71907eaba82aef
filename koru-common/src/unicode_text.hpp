#pragma once
// UTF-8 helpers of this library's text grammars: lossy decoding, validation
// and trimming of Unicode White_Space.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace koru_common::unicode_text {

// Lead-byte table of well-formed UTF-8: sequence length and the allowed range
// of the second byte.
struct Lead {
  int len;
  unsigned char lo, hi;
};

inline Lead lead_of(unsigned char b) noexcept {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Replaces each maximal ill-formed subsequence with U+FFFD.
inline std::string utf8_lossy(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const Lead lead = lead_of(in[i]);
    if (lead.len == 1) {
      out.push_back(static_cast<char>(in[i++]));
      continue;
    }
    std::size_t good = lead.len == 0 ? 0 : 1;
    if (good == 1) {
      for (int k = 1; k < lead.len && i + k < in.size(); ++k) {
        const unsigned char c = in[i + k];
        const unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
        if (c < lo || c > hi) break;
        ++good;
      }
    }
    if (lead.len != 0 && good == static_cast<std::size_t>(lead.len)) {
      out.append(reinterpret_cast<const char*>(in.data() + i), good);
      i += good;
    } else {
      out += "\xEF\xBF\xBD";
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

inline bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point of well-formed UTF-8 starting at s[i]; sets len.
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  len = 4;
  return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
}

// Trims Unicode White_Space from both ends of well-formed UTF-8.
inline std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Trims ASCII white space only (for text that may not be UTF-8).
inline std::string_view trim_ascii(std::string_view s) noexcept {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// True when `s` is well-formed UTF-8.
inline bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    if (lead.len == 0 || i + lead.len > s.size()) return false;
    for (int k = 1; k < lead.len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lead.lo : 0x80) || c > (k == 1 ? lead.hi : 0xBF)) return false;
    }
    i += lead.len;
  }
  return true;
}

}  // namespace koru_common::unicode_text
