#pragma once
// File helpers: whole-file reads and the state-file writers' clean-up.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "koru_common/result.hpp"

namespace koru_common::fs {

// Removes the temporary files that earlier atomic writes of `target` left in
// its folder: "<name>.tmp" and "<name>.<n>.<m>.tmp" (n, m decimal) whose last
// write lies more than `max_age` in the past. A file whose canonical path is
// `keep` is left alone, and so is anything younger or dated in the future.
// Errors are ignored. Returns the number of files removed.
std::size_t sweep_stale_temp_files(const std::filesystem::path& target, std::chrono::nanoseconds max_age,
                                   const std::optional<std::filesystem::path>& keep = std::nullopt);

// The whole content of the file at `path`, or the operating system's text for
// why it cannot be read.
Result<std::string, std::string> read_file(const std::filesystem::path& path);

// The same for a regular file only: a folder, pipe or device at `path` is
// refused with "not a regular file" without reading from it or waiting on it.
Result<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace koru_common::fs
