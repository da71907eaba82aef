#pragma once
// Parameter checks of the nameserver address grammar.

#include <string_view>

namespace koru_common::upstream {

// True when the parameter has an "=" and the key before the first "=",
// trimmed of white space, is "h3" or "proxy" (ASCII case-insensitive).
bool is_h3_or_proxy_param(std::string_view param) noexcept;

}  // namespace koru_common::upstream
