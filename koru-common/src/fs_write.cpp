#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "koru_common/fs.hpp"
#include "koru_common/unique_fd.hpp"

namespace koru_common::fs {

namespace stdfs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

using WriteResult = Result<void, AtomicWriteError>;

std::unexpected<AtomicWriteError> step_failed(AtomicWriteStep step, const stdfs::path& path,
                                              const stdfs::path& target, IoError cause) {
  return fail(AtomicWriteError{step, path, target, std::move(cause)});
}

// Every byte, retrying interrupted writes; a write that makes no progress fails.
Result<void, IoError> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_os(errno));
    }
    if (n == 0) return fail(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Best effort: a rename is durable only once its folder is synced.
void sync_folder(const stdfs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// 0, or the errno of a rename that does not replace an existing name.
int rename_exclusive(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

stdfs::path unique_temp_path(const stdfs::path& target) {
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  stdfs::path out = target;
  out += fmt::format(".{}.{}.tmp", static_cast<long long>(::getpid()), n);
  return out;
}

Result<void, IoError> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (const int err = rename_exclusive(from, to); err != 0) return fail(IoError::from_os(err));
  return {};
}

IoError AtomicWriteError::to_io_error() const {
  switch (step) {
    case AtomicWriteStep::CreateFolder:
      return cause.wrap(fmt::format("create_dir_all {}", path.string()));
    case AtomicWriteStep::Create:
      return cause.wrap(fmt::format("create {}", path.string()));
    case AtomicWriteStep::Write:
      return cause.wrap(fmt::format("write {}", path.string()));
    case AtomicWriteStep::Sync:
      return cause.wrap(fmt::format("fsync {}", path.string()));
    case AtomicWriteStep::Close:
      return cause.wrap(fmt::format("close {}", path.string()));
    case AtomicWriteStep::Rename:
      break;
  }
  return cause.wrap(fmt::format("rename {} -> {}", path.string(), target.string()));
}

WriteResult write_atomic(const stdfs::path& target, std::string_view contents, const AtomicWriteOptions& options) {
  return write_atomic(target, std::span<const std::string_view>(&contents, 1), options);
}

WriteResult write_atomic(const stdfs::path& target, std::span<const std::string_view> parts,
                         const AtomicWriteOptions& options) {
  const stdfs::path folder = target.parent_path();
  if (options.create_folders && !folder.empty()) {
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return step_failed(AtomicWriteStep::CreateFolder, folder, target, IoError::from_error_code(ec));
  }

  stdfs::path temp;
  UniqueFd fd;
  for (;;) {
    temp = options.temp_path ? *options.temp_path : unique_temp_path(target);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.temp_path ? O_TRUNC : O_EXCL);
    const int raw = ::open(temp.c_str(), flags, options.mode);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    if (errno == EINTR || (errno == EEXIST && !options.temp_path)) continue;
    return step_failed(AtomicWriteStep::Create, temp, target, IoError::last_os_error());
  }
  // From here on a failure takes the temporary file away again.
  const auto abandon = [&](AtomicWriteStep step, IoError cause) {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return step_failed(step, temp, target, std::move(cause));
  };
  // A truncated leftover keeps the mode it had.
  if (options.temp_path && ::fchmod(fd.get(), options.mode) != 0)
    return abandon(AtomicWriteStep::Create, IoError::last_os_error());
  for (const std::string_view part : parts)
    if (auto written = write_all(fd.get(), part); !written)
      return abandon(AtomicWriteStep::Write, std::move(written.error()));
  if (::fsync(fd.get()) != 0) return abandon(AtomicWriteStep::Sync, IoError::last_os_error());
  if (fd.close() != 0) return abandon(AtomicWriteStep::Close, IoError::last_os_error());

  const int err = options.replace ? (::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno)
                                  : rename_exclusive(temp, target);
  if (err != 0) return abandon(AtomicWriteStep::Rename, IoError::from_os(err));
  sync_folder(folder);
  return {};
}

}  // namespace koru_common::fs
