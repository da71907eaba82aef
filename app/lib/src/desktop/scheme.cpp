#include <cstdlib>
#include <fstream>

#include <koru_common/unicode_text.hpp>

#include "desktop/desktop.hpp"

namespace pendra_app::desktop {

std::optional<std::filesystem::path> scheme_entry_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    base = xdg;
  else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    base = std::filesystem::path(home) / ".local" / "share";
  else
    return std::nullopt;
  return base / "applications" / "pendra-url.desktop";
}

bool is_scheme_registered() {
  auto path = scheme_entry_path();
  if (!path) return false;
  std::ifstream in(*path);
  if (!in) return false;
  bool in_entry = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view l = koru_common::unicode_text::trim_ascii(line);
    if (l.starts_with('[')) {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !l.starts_with("Exec")) continue;
    std::string_view rest = l.substr(4);
    rest = koru_common::unicode_text::trim_ascii(rest);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    if (!koru_common::unicode_text::trim_ascii(rest).empty()) return true;
  }
  return false;
}

}  // namespace pendra_app::desktop
