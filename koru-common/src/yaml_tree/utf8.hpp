#pragma once
// Small UTF-8 helpers of the tree: character lengths, counts and the white
// space test used when cutting a scalar's spelling out of the source.

#include <string_view>

#include <koru_common/unicode_text.hpp>

namespace koru_common::yaml_tree::utf8 {

using koru_common::unicode_text::char_len;
using koru_common::unicode_text::count_chars;

// True when the character at the start of `one_char` is Unicode white space.
inline bool is_white_space(std::string_view one_char) noexcept {
  char32_t cp;
  return !one_char.empty() && koru_common::unicode_text::decode_utf8(one_char, 0, cp) != 0 &&
         koru_common::unicode_text::is_white_space(cp);
}

}  // namespace koru_common::yaml_tree::utf8
