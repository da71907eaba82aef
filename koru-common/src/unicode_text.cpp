#include "koru_common/unicode_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace koru_common::unicode_text {
namespace {

// Lead-byte table of well-formed UTF-8: sequence length and the allowed range
// of the second byte.
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead lead_of(unsigned char b) noexcept {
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

// The simple case mappings: runs of code points that move by the same
// distance, every one or every other one (stride 2), by first code point.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};
#include "unicode_case_tables.inc"

template <std::size_t N>
char32_t map_case(const CaseRun (&runs)[N], char32_t cp) {
  const CaseRun* end = runs + N;
  const CaseRun* it =
      std::upper_bound(runs, end, cp, [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (it == runs) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + it->delta);
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return map_case(kLowerRuns, cp);
}

char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return map_case(kUpperRuns, cp);
}

bool is_cased(char32_t cp) { return simple_lower(cp) != cp || simple_upper(cp) != cp; }

bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0x5E:
    case 0x60:
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
      return true;
    default:
      break;
  }
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x2B0 && cp <= 0x2FF) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) ||
         (cp >= 0x200B && cp <= 0x200F);
}

// Final-sigma context: a cased letter before (case-ignorable ones skipped) and
// none after.
bool is_final_sigma(std::string_view s, std::size_t pos, std::size_t len) {
  bool before = false;
  std::size_t i = pos;
  while (i > 0) {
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
    if (l == 0) break;
    if (is_case_ignorable(cp)) {
      k += l;
      continue;
    }
    return !is_cased(cp);
  }
  return true;
}

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  cp = b0;
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t min;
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
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = b0;
    return 0;
  }
  return len;
}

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

std::string_view trim(std::string_view s) noexcept {
  // fast path: printable ASCII at both ends
  if (s.empty()) return s;
  {
    const auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    if (f > 0x20 && f < 0x7F && b > 0x20 && b < 0x7F) return s;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  s.remove_prefix(i);
  // trailing: step back over one code point at a time
  while (!s.empty()) {
    std::size_t j = s.size() - 1;
    std::size_t steps = 0;
    while (j > 0 && steps < 3 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j, ++steps;
    char32_t cp;
    const std::size_t len = decode_utf8(s, j, cp);
    if (len == 0 || j + len != s.size() || !is_white_space(cp)) break;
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
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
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
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      const std::size_t need = (b0 >= 0xF0 && b0 <= 0xF4)   ? 4
                               : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                               : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
                                                            : 1;
      if (need > 1 && i + need > s.size()) {
        bool prefix_ok = true;
        for (std::size_t k = i + 1; k < s.size(); ++k)
          if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) prefix_ok = false;
        if (prefix_ok) return Utf8Error{i, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
      }
      return Utf8Error{i, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i)};
    }
    i += len;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view s) noexcept {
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

std::string utf8_lossy(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const Lead lead = lead_of(in[i]);
    if (lead.len == 1) {
      // A run of ASCII goes in at once (a subscription body is mostly ASCII).
      std::size_t end = i + 1;
      while (end < in.size() && in[end] < 0x80) ++end;
      out.append(reinterpret_cast<const char*>(in.data() + i), end - i);
      i = end;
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

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace koru_common::unicode_text
