#include "settings/private_file.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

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

constexpr auto kStaleTempAge = std::chrono::seconds(3600);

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

fs::path temp_path_for(const fs::path& target) { return koru_common::fs::unique_temp_path(target); }

IoResult<void> write_blocking(const fs::path& target, std::string_view contents) {
  (void)koru_common::fs::sweep_stale_temp_files(target, kStaleTempAge);
  // Owner-only (the default mode): provider caches carry node credentials.
  koru_common::fs::AtomicWriteOptions options;
  options.create_folders = true;
  auto written = koru_common::fs::write_atomic(target, contents, options);
  if (!written) return fail(written.error().to_io_error());
  return {};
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
