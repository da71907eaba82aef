#pragma once
// The application's state files in the data folder: how a reader found a file
// it could not use, and the one writer that replaces a file whole.
//
//   auto text = read_state_text(data_dir / "stats.json");   // Missing, Unreadable or the text
//   if (auto w = write_file_atomic(path, bytes); !w) report(w.error().message());

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <koru_common/io_error.hpp>
#include <koru_common/result.hpp>

namespace pendra_service {

struct StateFileError {
  enum class Kind : std::uint8_t {
    Missing,     // its metadata cannot be read
    Unreadable,  // it cannot be read, is not UTF-8 text or cannot be unprotected
    Damaged,     // it was read but does not hold the record (the reader's message)
  };
  Kind kind = Kind::Missing;
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// The whole file as bytes: Missing, or Unreadable (also anything but a
// regular file).
koru_common::Result<std::string, StateFileError> read_state_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text: also Unreadable when it is not UTF-8.
koru_common::Result<std::string, StateFileError> read_state_text(const std::filesystem::path& path);

// Writes `bytes` to the sibling ".<name>.tmp" (created or truncated, mode
// 0600), syncs it and renames it over `path`, so that a reader or a crash
// sees the old content or the new, never a part. A path without a file name
// ("/", "dir/", "..") fails with "invalid file path" (InvalidInput);
// otherwise a failure is the system's error, and `path` keeps what it held.
koru_common::Result<void, koru_common::IoError> write_file_atomic(const std::filesystem::path& path,
                                                                  std::string_view bytes);

}  // namespace pendra_service
