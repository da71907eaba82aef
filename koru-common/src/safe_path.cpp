#include "koru_common/safe_path.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "koru_common/log.hpp"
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
      return fail(
          IoError(cause.kind(), fmt::format("cannot resolve current directory: {}", cause.message())));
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

const std::vector<fs::path>& allowed_dirs() { return extra_allowed_dirs().real; }

// The configured-path check.

namespace {

bool inside_any(const fs::path& path, const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs)
    if (lies_inside(path, dir)) return true;
  return false;
}

void warn_override(const fs::path& configured, const fs::path& base, std::string_view suffix) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(kCheckTarget,
            fmt::format("{} is set: allowing provider path '{}' that escapes the provider directory '{}'{} — "
                        "the path-containment protection is DISABLED; unset {} to restore it",
                        kSkipVariable, configured.string(), base.string(), suffix, kSkipVariable));
}

}  // namespace

Result<fs::path, Error> normalize_lexically(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(fmt::format("cannot resolve current directory: {}", ec.message()));
    absolute = cwd / path;
  }
  // An absolute path never fails to normalise.
  auto normal = absolute_normalized(absolute);
  if (!normal) return fail(std::string(normal.error().message()));
  return std::move(*normal);
}

fs::path resolve_real_path(const fs::path& path) { return canonicalize_existing(path); }

bool lies_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

bool is_skip_word(std::string_view value) noexcept {
  return value == "1" || value == "t" || value == "T" || value == "true" || value == "True" ||
         value == "TRUE";
}

bool skip_switch_on() {
  const char* value = std::getenv(kSkipVariable.data());
  return value != nullptr && is_skip_word(value);
}

Result<fs::path, Error> check_path_with(const fs::path& base, const fs::path& configured,
                                        const ExtraAllowedDirs& extra, bool skip_on) {
  auto normalized_base = normalize_lexically(base);
  if (!normalized_base) return fail(std::move(normalized_base.error()));
  const fs::path joined = configured.is_absolute() ? configured : *normalized_base / configured;
  auto full = normalize_lexically(joined);
  if (!full) return fail(std::move(full.error()));

  if (!lies_inside(*full, *normalized_base) && !inside_any(*full, extra.normalized)) {
    if (skip_on) {
      warn_override(configured, base, "");
      return std::move(*full);
    }
    return fail(
        fmt::format("path '{}' escapes the provider directory '{}'", configured.string(), base.string()));
  }

  const fs::path real_base = resolve_real_path(*normalized_base);
  const fs::path real_full = resolve_real_path(*full);
  if (lies_inside(real_full, real_base) || inside_any(real_full, extra.real)) return std::move(*full);
  if (skip_on) {
    warn_override(configured, base, " via a symlink");
    return std::move(*full);
  }
  return fail(fmt::format("path '{}' escapes the provider directory '{}' via a symlink", configured.string(),
                          base.string()));
}

Result<fs::path, Error> check_path(const fs::path& base, const fs::path& configured) {
  const bool skip_on = skip_switch_on();
  return check_path_with(base, configured, extra_allowed_dirs(), skip_on);
}

}  // namespace koru_common::safe_path
