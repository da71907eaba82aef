#include "koru_common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "koru_common/unicode_text.hpp"

namespace koru_common::fs {

namespace {

namespace stdfs = std::filesystem;

// An optional "+" and at least one digit, within 64 bits.
bool is_u64(std::string_view s) noexcept {
  const std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  return digits.size() <= 20 && unicode_text::parse_ascii_decimal(s).has_value();
}

// "<base>.tmp" or "<base>.<n>.<m>.tmp".
bool is_temp_name(std::string_view name, std::string_view base) noexcept {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return false;
  std::string_view rest = name.substr(base.size() + 1);
  if (rest == "tmp") return true;
  if (!rest.ends_with(".tmp")) return false;
  rest.remove_suffix(4);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return is_u64(rest.substr(0, dot)) && is_u64(rest.substr(dot + 1));
}

}  // namespace

std::size_t sweep_stale_temp_files(const stdfs::path& target, std::chrono::nanoseconds max_age,
                                   const std::optional<stdfs::path>& keep) {
  if (!target.has_filename()) return 0;
  const std::string base = target.filename().string();
  if (!unicode_text::is_utf8(base)) return 0;
  const stdfs::path folder = target.has_parent_path() ? target.parent_path() : stdfs::path(".");

  std::optional<stdfs::path> keep_canonical;
  if (keep) {
    std::error_code ec;
    stdfs::path c = stdfs::canonical(*keep, ec);
    keep_canonical = ec ? *keep : c;
  }

  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  const auto now = stdfs::file_time_type::clock::now();
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_temp_name(name, base)) continue;
    std::error_code entry_ec;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec || written > now) continue;
    if (now - written <= max_age) continue;
    if (keep_canonical) {
      const stdfs::path c = stdfs::canonical(entry.path(), entry_ec);
      if (!entry_ec && (c == *keep_canonical || c == *keep)) continue;
    }
    if (stdfs::remove(entry.path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Reads `path` to its end; with `regular_only` anything but a regular file is
// refused once it is open, so the check and the read see the same file. The
// open does not wait there for a pipe's writer (no effect on a regular file).
Result<std::string, std::string> read_whole(const std::filesystem::path& path, bool regular_only) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return fail(os_text(errno));
  const auto failed = [fd](std::string text) {
    ::close(fd);
    return Result<std::string, std::string>(fail(std::move(text)));
  };
  std::string out;
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(os_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  return read_whole(path, false);
}

Result<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  return read_whole(path, true);
}

}  // namespace koru_common::fs
