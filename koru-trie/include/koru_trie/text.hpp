#pragma once
// The domain trie's names for the common Unicode text helpers (white-space
// trimming and splitting, full Unicode lower-casing, ASCII folding and UTF-8
// validation of UTF-8 byte strings); see <koru_common/unicode_text.hpp>.

#include <koru_common/unicode_text.hpp>

namespace koru_trie::text {

using koru_common::unicode_text::ascii_lower;
using koru_common::unicode_text::ascii_lowercase;
using koru_common::unicode_text::check_utf8;
using koru_common::unicode_text::decode_utf8;
using koru_common::unicode_text::for_each_field;
using koru_common::unicode_text::has_ascii_upper;
using koru_common::unicode_text::is_utf8;
using koru_common::unicode_text::may_change_under_lowercase;
using koru_common::unicode_text::strip_trailing_dots;
using koru_common::unicode_text::to_lower_full;
using koru_common::unicode_text::trim;
using koru_common::unicode_text::Utf8Error;

}  // namespace koru_trie::text
