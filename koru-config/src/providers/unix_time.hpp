#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace koru_config::providers {

// Seconds since the Unix epoch, never negative.
inline std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs < 0 ? 0 : secs;
}

// A file's modification time in Unix seconds; none when it cannot be read or
// lies before the epoch.
inline std::optional<std::int64_t> unix_mtime(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(written);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  if (secs < 0) return std::nullopt;
  return secs;
}

}  // namespace koru_config::providers
