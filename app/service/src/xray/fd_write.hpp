#pragma once
// Writing a whole buffer to a file descriptor, for the archive extraction
// and the Xray downloads.

#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <system_error>

#include <koru_common/result.hpp>

namespace pendra_service::detail {

// Every byte of `bytes`, retrying interrupted and short writes; the system's
// error text otherwise.
inline koru_common::Result<void, std::string> write_fd_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(std::error_code(w < 0 ? errno : EIO, std::generic_category()).message());
    bytes = bytes.subspan(static_cast<std::size_t>(w));
  }
  return {};
}

}  // namespace pendra_service::detail
