#pragma once
// Atomic writes of the core's own files (provider caches, subscription
// information): the bytes go to a new temporary file beside the target, are
// flushed to stable storage, and the temporary file then replaces the target
// by a rename, so a reader sees either the old or the new file, never a part.
//
//   auto written = co_await koru_config::private_file::write(path, std::move(bytes));
//   if (!written) ...  // the target still holds its previous content

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <koru_common/io_error.hpp>

namespace koru_config::private_file {

inline constexpr std::string_view kTarget = "koru_config::private_file";

// The next temporary name of `target`: its whole path text followed by
// ".<pid>.<counter>.tmp". The counter is shared by every caller in the
// process and rises by one per call. Touches nothing on disk.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// A temporary file that is deleted when the guard goes unless the rename
// that publishes it succeeded.
struct TempFileGuard {
  std::filesystem::path temp_path;
  std::filesystem::path target;
  bool persisted = false;

  TempFileGuard(std::filesystem::path temp, std::filesystem::path final_target)
      : temp_path(std::move(temp)), target(std::move(final_target)) {}
  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  ~TempFileGuard();
};

// The whole write on the calling thread: creates the target's folder chain,
// sweeps temporary files of earlier writes older than an hour, writes the
// bytes to a new owner-only (0600) temporary file, syncs it, renames it over the target and
// syncs the folder. On failure the target is left as it was, the temporary
// file is removed, and the error names the step ("create_dir_all <path>: ...",
// "create <path>: ...", "write <path>: ...", "fsync <path>: ...",
// "rename <from> -> <to>: ...").
koru_common::IoResult<void> write_blocking(const std::filesystem::path& target, std::string_view contents);

// write_blocking on the runtime's blocking pool. Failures are also logged at
// debug level.
asio::awaitable<koru_common::IoResult<void>> write(std::filesystem::path target, std::string contents);

}  // namespace koru_config::private_file
