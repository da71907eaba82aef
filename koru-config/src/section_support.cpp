#include "section_support.hpp"

#include <koru_common/unicode_text.hpp>

namespace koru_config::section_detail {

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  return koru_common::unicode_text::trim(text);
}

}  // namespace koru_config::section_detail
