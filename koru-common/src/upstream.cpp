#include "koru_common/upstream.hpp"

#include "koru_common/unicode_text.hpp"

namespace koru_common::upstream {

bool is_h3_or_proxy_param(std::string_view param) noexcept {
  const std::size_t eq = param.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = unicode_text::trim_ascii(param.substr(0, eq));
  return unicode_text::iequals_ascii(key, "h3") || unicode_text::iequals_ascii(key, "proxy");
}

}  // namespace koru_common::upstream
