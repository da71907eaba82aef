#include "settings/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include <koru_common/unique_fd.hpp>
#include <koru_common/fs.hpp>
#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>

namespace koru_config::private_file {

namespace fs = std::filesystem;
using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

constexpr auto kStaleTempAge = std::chrono::seconds(3600);

IoError os_error(std::string_view what, const fs::path& path, int err) {
  return IoError::from_os(err).wrap(fmt::format("{} {}", what, path.string()));
}

IoResult<void> write_all(int fd, std::string_view contents, const fs::path& path) {
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    if (n == 0)
      return fail(IoError(koru_common::IoErrorKind::WriteZero,
                          fmt::format("write {}: wrote zero bytes", path.string())));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Best effort: the rename itself is durable only once the folder is synced.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Step 1: a new temporary file beside the target holding the bytes, synced.
IoResult<TempFileGuard> prepare(const fs::path& target, std::string_view contents) {
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(IoError::from_error_code(ec).wrap(fmt::format("create_dir_all {}", folder.string())));
  }
  (void)koru_common::fs::sweep_stale_temp_files(target, kStaleTempAge);

  for (;;) {
    fs::path temp = temp_path_for(target);
    // Owner-only: provider caches carry node credentials.
    const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      if (errno == EINTR) continue;
      return fail(os_error("create", temp, errno));
    }
    koru_common::UniqueFd fd(raw);
    TempFileGuard guard(std::move(temp), target);
    if (auto written = write_all(fd.get(), contents, guard.temp_path); !written) return fail(written.error());
    if (::fsync(fd.get()) != 0) return fail(os_error("fsync", guard.temp_path, errno));
    if (fd.close() != 0) return fail(os_error("close", guard.temp_path, errno));
    return guard;
  }
}

// Step 2: the rename that replaces the target.
IoResult<void> publish(TempFileGuard& guard) {
  if (::rename(guard.temp_path.c_str(), guard.target.c_str()) != 0) {
    const int err = errno;
    return fail(IoError::from_os(err).wrap(
        fmt::format("rename {} -> {}", guard.temp_path.string(), guard.target.string())));
  }
  guard.persisted = true;
  sync_folder(guard.target.parent_path());
  return {};
}

}  // namespace

TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept
    : temp_path(std::move(other.temp_path)), target(std::move(other.target)), persisted(other.persisted) {
  other.persisted = true;  // the moved-from guard owns nothing
}

TempFileGuard::~TempFileGuard() {
  if (persisted) return;
  std::error_code ec;
  fs::remove(temp_path, ec);
}

fs::path temp_path_for(const fs::path& target) {
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  fs::path out = target;
  out += fmt::format(".{}.{}.tmp", static_cast<long long>(::getpid()), n);
  return out;
}

IoResult<void> write_blocking(const fs::path& target, std::string_view contents) {
  auto guard = prepare(target, contents);
  if (!guard) return fail(std::move(guard.error()));
  return publish(*guard);
}

asio::awaitable<IoResult<void>> write(fs::path target, std::string contents) {
  // Named locals: GCC 12 mishandles capturing lambdas inside a co_await expression.
  auto job = [target, contents = std::move(contents)]() noexcept -> IoResult<void> {
    try {
      return write_blocking(target, contents);
    } catch (...) {
      const std::string what = koru_common::panic_message(std::current_exception());
      return fail(IoError(koru_common::IoErrorKind::Other, fmt::format("write failed: {}", what)));
    }
  };
  auto pending = koru_common::runtime::run_blocking(std::move(job));
  IoResult<void> result = co_await std::move(pending);
  if (!result)
    koru_common::log::debug(kTarget, "private file write failed",
                            {{"path", target.string()}, {"error", result.error().message()}});
  co_return result;
}

}  // namespace koru_config::private_file
