#pragma once
// Path helpers of the configuration's file checks: normalised absolute
// paths, canonical forms of partly existing paths, and the extra allowed
// directories named by the environment variable "SAFE_PATHS".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/io_error.hpp"
#include "koru_common/result.hpp"

namespace koru_common::safe_path {

// The absolute form of `path` with "." and ".." components resolved
// lexically; a relative path is joined to the current directory first
// (error: "cannot resolve current directory: <reason>").
IoResult<std::filesystem::path> absolute_normalized(const std::filesystem::path& path);

// The canonical form (links resolved) of the longest leading part of `path`
// that exists, with the remaining components appended as written; a path no
// leading part of which exists comes back unchanged. Never fails.
std::filesystem::path canonicalize_existing(const std::filesystem::path& path);

// The allowed directories from "SAFE_PATHS", read once per process: entries
// separated by ':' (this platform's path-list separator), blanks trimmed;
// empty, relative and non-UTF-8 entries are left out; each is normalised and
// canonicalised. Empty when the variable is unset.
const std::vector<std::filesystem::path>& allowed_dirs();

// The list allowed_dirs builds from a variable's value.
std::vector<std::filesystem::path> parse_allowed_dirs(std::string_view value);

// The extra allowed directories in both forms the path check compares with:
// each usable entry normalised (`normalized`), and the same entries
// canonicalised (`real`), in the order written.
struct ExtraAllowedDirs {
  std::vector<std::filesystem::path> normalized;
  std::vector<std::filesystem::path> real;
};

// Both lists from a variable's value, with the entry rules of parse_allowed_dirs.
ExtraAllowedDirs parse_extra_allowed_dirs(std::string_view value);

// Both lists from "SAFE_PATHS", built at the first call in the process
// (concurrent first callers wait for that build) and fixed afterwards.
const ExtraAllowedDirs& extra_allowed_dirs();

// Confinement of a configured file to its directory. A configured path is
// accepted when it lies inside the base directory (or inside one of the extra
// directories named by "SAFE_PATHS") twice over: as text, after "." and ".."
// are folded, and on disk, after symbolic links are resolved. Setting
// "SKIP_SAFE_PATH_CHECK" to a true word turns the refusals into warnings.
//
//   auto full = safe_path::check_path(provider_dir, entry.path);
//   if (!full) return fail(fmt::format("proxy-provider '{}': {}", name, full.error()));

using Error = std::string;

inline constexpr std::string_view kCheckTarget = "koru_config::safe_path";
inline constexpr std::string_view kSkipVariable = "SKIP_SAFE_PATH_CHECK";

// The absolute form of `path` with "." and ".." folded; a relative path is
// joined to the current directory first ("cannot resolve current directory:
// <reason>" when that cannot be read). Links are not followed.
Result<std::filesystem::path, Error> normalize_lexically(const std::filesystem::path& path);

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
// refusal naming `configured` and `base` as given:
//   "path '<configured>' escapes the provider directory '<base>'"
//   "path '<configured>' escapes the provider directory '<base>' via a symlink"
Result<std::filesystem::path, Error> check_path_with(const std::filesystem::path& base,
                                                     const std::filesystem::path& configured,
                                                     const ExtraAllowedDirs& extra, bool skip_on);

// The check of one configured path: reads "SKIP_SAFE_PATH_CHECK" at every
// call and the extra directories from "SAFE_PATHS" once per process.
Result<std::filesystem::path, Error> check_path(const std::filesystem::path& base,
                                                const std::filesystem::path& configured);

}  // namespace koru_common::safe_path
