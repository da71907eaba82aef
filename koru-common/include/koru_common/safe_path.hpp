#pragma once
// Path helpers of the configuration's file checks: normalised absolute
// paths, canonical forms of partly existing paths, and the extra allowed
// directories named by the environment variable "SAFE_PATHS".

#include <filesystem>
#include <string_view>
#include <vector>

#include "koru_common/io_error.hpp"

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

}  // namespace koru_common::safe_path
