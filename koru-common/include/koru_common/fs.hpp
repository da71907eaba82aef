#pragma once
// File helpers: whole-file reads, the one atomic file writer and the
// clean-up of its leftovers.
//
//   if (auto w = fs::write_atomic(path, text); !w) report(w.error().to_io_error().message());

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "koru_common/io_error.hpp"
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

// The next unique temporary name of `target`: its whole path text followed by
// ".<pid>.<counter>.tmp". The counter is shared by every caller in the process
// and rises by one per call. Touches nothing on disk.
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

struct AtomicWriteOptions {
  // The temporary file. Unset: a fresh unique_temp_path name, created
  // exclusively. Set: that file, created or truncated.
  std::optional<std::filesystem::path> temp_path;
  // Create the target's missing folders first.
  bool create_folders = false;
  // False: an existing target is never replaced; the write then fails at the
  // rename step with the kind AlreadyExists and the target stays as it was.
  bool replace = true;
  // Permission bits of the new file (the temporary file carries them).
  mode_t mode = 0600;
};

enum class AtomicWriteStep : std::uint8_t { CreateFolder, Create, Write, Sync, Close, Rename };

struct AtomicWriteError {
  AtomicWriteStep step;
  // The folder or temporary file the step worked on (for a rename the
  // temporary file; the target is the caller's).
  std::filesystem::path path;
  std::filesystem::path target;
  // The operating system's error, without the step.
  IoError cause;

  // "create_dir_all <folder>: ", "create <temp>: ", "write <temp>: ",
  // "fsync <temp>: ", "close <temp>: " or "rename <temp> -> <target>: ",
  // then the cause; the kind is the cause's.
  IoError to_io_error() const;
};

// Writes `contents` so that a reader, or the file system after a crash, sees
// the target either as it was or with the whole new content: the bytes go to
// the temporary file, which is synced, closed and renamed over the target;
// the folder is then synced (best effort). On failure the target is left as it
// was and the temporary file is removed. Blocking.
Result<void, AtomicWriteError> write_atomic(const std::filesystem::path& target, std::string_view contents,
                                            const AtomicWriteOptions& options = {});
// The same for contents given in parts, written one after the other.
Result<void, AtomicWriteError> write_atomic(const std::filesystem::path& target,
                                            std::span<const std::string_view> parts,
                                            const AtomicWriteOptions& options = {});

// Renames `from` to `to` unless `to` exists (then AlreadyExists).
Result<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace koru_common::fs
