#include "koru_common/safe_path.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "koru_common/unicode_text.hpp"

namespace koru_common::safe_path {

namespace fs = std::filesystem;

IoResult<fs::path> absolute_normalized(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      const IoError cause = IoError::from_error_code(ec);
      return fail(IoError(cause.kind(), fmt::format("cannot resolve current directory: {}", cause.message())));
    }
    absolute = cwd / path;
  }
  fs::path normal = absolute.lexically_normal();
  // "/a/b/" normalises to "/a/b/"; drop the empty last component.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

fs::path canonicalize_existing(const fs::path& path) {
  std::vector<fs::path> rest;
  fs::path head = path;
  for (;;) {
    std::error_code ec;
    if (!head.empty() && fs::exists(head, ec)) {
      fs::path canonical = fs::canonical(head, ec);
      if (ec) return path;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) canonical /= *it;
      return canonical;
    }
    if (!head.has_relative_path() || head.filename().empty()) return path;
    rest.push_back(head.filename());
    head = head.parent_path();
  }
}

ExtraAllowedDirs parse_extra_allowed_dirs(std::string_view value) {
  ExtraAllowedDirs out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = value.find(':', pos);
    std::string_view entry =
        value.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (unicode_text::is_utf8(entry)) {
      entry = unicode_text::trim_ascii(entry);
      if (!entry.empty()) {
        fs::path p{std::string(entry)};
        if (p.is_absolute()) {
          if (IoResult<fs::path> normal = absolute_normalized(p)) {
            out.real.push_back(canonicalize_existing(*normal));
            out.normalized.push_back(std::move(*normal));
          }
        }
      }
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return out;
}

std::vector<fs::path> parse_allowed_dirs(std::string_view value) {
  return parse_extra_allowed_dirs(value).real;
}

const ExtraAllowedDirs& extra_allowed_dirs() {
  static const ExtraAllowedDirs dirs = [] {
    const char* value = std::getenv("SAFE_PATHS");
    return value ? parse_extra_allowed_dirs(value) : ExtraAllowedDirs{};
  }();
  return dirs;
}

const std::vector<fs::path>& allowed_dirs() {
  return extra_allowed_dirs().real;
}

}  // namespace koru_common::safe_path
