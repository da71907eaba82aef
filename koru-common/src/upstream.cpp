#include "koru_common/upstream.hpp"

namespace koru_common::upstream {

bool is_h3_or_proxy_param(std::string_view param) noexcept {
  const std::size_t eq = param.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = param.substr(0, eq);
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = key.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  key = key.substr(first, key.find_last_not_of(kSpace) - first + 1);
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return iequals(key, "h3") || iequals(key, "proxy");
}

}  // namespace koru_common::upstream
