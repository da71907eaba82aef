#pragma once
// Confinement of configured provider files to their directory. A configured
// path is accepted when it lies inside the base directory (or inside one of
// the extra directories named by "SAFE_PATHS") twice over: as text, after "."
// and ".." are folded, and on disk, after symbolic links are resolved. Setting
// "SKIP_SAFE_PATH_CHECK" to a true word turns the refusals into warnings.
//
//   auto full = koru_config::safe_path::check_path(provider_dir, entry.path);
//   if (!full) return fail(std::move(full.error()).with_context(fmt::format("proxy-provider '{}': ", name)));

#include <filesystem>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_common/safe_path.hpp>
#include <koru_config/config_error.hpp>

namespace koru_config::safe_path {

using Error = ConfigError;

inline constexpr std::string_view kTarget = "koru_config::safe_path";
inline constexpr std::string_view kSkipVariable = "SKIP_SAFE_PATH_CHECK";

// The absolute form of `path` with "." and ".." folded; a relative path is
// joined to the current directory first (the I/O error "cannot resolve
// current directory: <reason>" when that cannot be read). Links are not
// followed.
koru_common::Result<std::filesystem::path, Error> normalize_lexically(const std::filesystem::path& path);

// The real location of the longest existing leading part of `path`, with the
// rest appended as written. Never fails.
std::filesystem::path resolve_real_path(const std::filesystem::path& path);

// True when the components of `dir` form a leading run of those of `path`
// (a directory lies inside itself; "/a/bc" is not inside "/a/b").
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// True only for "1", "t", "T", "true", "True" and "TRUE".
bool is_skip_word(std::string_view value) noexcept;

// Whether "SKIP_SAFE_PATH_CHECK" holds one of the skip words right now.
bool skip_switch_on();

// The check with its inputs given: the extra directories and the override
// switch. Returns the normalised full path (never the real one) or the
// refusal (an invalid document) naming `configured` and `base` as given:
//   "path '<configured>' escapes the provider directory '<base>'"
//   "path '<configured>' escapes the provider directory '<base>' via a symlink"
koru_common::Result<std::filesystem::path, Error> check_path_with(
    const std::filesystem::path& base, const std::filesystem::path& configured,
    const koru_common::safe_path::ExtraAllowedDirs& extra, bool skip_on);

// The check of one configured path: reads "SKIP_SAFE_PATH_CHECK" at every
// call and the extra directories from "SAFE_PATHS" once per process.
koru_common::Result<std::filesystem::path, Error> check_path(const std::filesystem::path& base,
                                                             const std::filesystem::path& configured);

}  // namespace koru_config::safe_path
