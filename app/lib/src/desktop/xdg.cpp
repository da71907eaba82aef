/*
 * Finds the user's XDG folders and the running program from the environment and /proc, and handles
 * the two text formats the scheme registration needs: writing a path as an Exec argument and
 * looking up a key in a group. The functions keep no state and report what is absent as an empty
 * optional or an error.
 */
#include "desktop/xdg.hpp"

#include <cstdlib>
#include <system_error>

#include <koru_common/unicode_text.hpp>

namespace pendra_app::xdg {
namespace {

std::optional<std::filesystem::path> user_folder(const char* variable, std::string_view under_home) {
  if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') return std::filesystem::path(set);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_home() { return user_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> config_home() { return user_folder("XDG_CONFIG_HOME", ".config"); }

koru_common::Result<std::filesystem::path, std::string> program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return koru_common::fail(ec.message());
  return path;
}

std::optional<std::string> exec_argument(std::string_view path) {
  // The characters that make an argument need quotes.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = path.find_first_of(reserved) != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : path) {
    // Without the cast, a signed char would make the bytes of non-ASCII UTF-8 negative, and a path
    // with Chinese letters would be refused as holding control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // Two escapes apply in turn: the string value's ("\\\\" for a
    // backslash), then the quoting's (a backslash before each of these).
    if (c == '\\') {
      // Four backslashes for one: the quoting doubles it, then the string value doubles both.
      out += "\\\\\\\\";
      continue;
    }
    // "$" is written as two backslashes and "$"; the string value reduces that to one backslash
    // and "$", the quoting to "$". These characters are all in `reserved`, so the quotes are
    // there.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

std::optional<std::string> group_value(std::string_view text, std::string_view group, std::string_view key) {
  namespace ut = koru_common::unicode_text;
  bool seen = false;
  bool inside = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = ut::trim_ascii(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      // Only the first group of that name counts.
      if (inside) return std::nullopt;
      // The test for "]" comes before substr: a lone "[" fails it, so the length size() - 2 cannot
      // wrap around.
      inside = !seen && line.ends_with(']') && line.substr(1, line.size() - 2) == group;
      seen = seen || inside;
      continue;
    }
    if (!inside || line.starts_with('#')) continue;
    // Splits at the first "=" only, so "Exec=/p --x=1" gives the value "/p --x=1".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || ut::trim_ascii(line.substr(0, eq)) != key) continue;
    return std::string(ut::trim_ascii(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace pendra_app::xdg
