#include "settings/safe_path.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_config::safe_path {

namespace fs = std::filesystem;
using koru_common::fail;

namespace {

bool inside_any(const fs::path& path, const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs)
    if (lies_inside(path, dir)) return true;
  return false;
}

void warn_override(const fs::path& configured, const fs::path& base, std::string_view suffix) {
  if (!koru_common::log::enabled(koru_common::log::Level::Warn)) return;
  koru_common::log::warn(
      kTarget,
      fmt::format("{} is set: allowing provider path '{}' that escapes the provider directory '{}'{} — "
                  "the path-containment protection is DISABLED; unset {} to restore it",
                  kSkipVariable, configured.string(), base.string(), suffix, kSkipVariable));
}

}  // namespace

koru_common::Result<fs::path, Error> normalize_lexically(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(fmt::format("cannot resolve current directory: {}", ec.message()));
    absolute = cwd / path;
  }
  // An absolute path never fails to normalise.
  auto normal = koru_common::safe_path::absolute_normalized(absolute);
  if (!normal) return fail(std::string(normal.error().message()));
  return std::move(*normal);
}

fs::path resolve_real_path(const fs::path& path) {
  return koru_common::safe_path::canonicalize_existing(path);
}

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

koru_common::Result<fs::path, Error> check_path_with(const fs::path& base, const fs::path& configured,
                                                     const koru_common::safe_path::ExtraAllowedDirs& extra,
                                                     bool skip_on) {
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

koru_common::Result<fs::path, Error> check_path(const fs::path& base, const fs::path& configured) {
  const bool skip_on = skip_switch_on();
  return check_path_with(base, configured, koru_common::safe_path::extra_allowed_dirs(), skip_on);
}

}  // namespace koru_config::safe_path
