#include "tun/dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include <koru_common/unique_fd.hpp>
#include <koru_common/log.hpp>

namespace koru_listener::tun::dns {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kTarget = "koru_listener::tun::dns";

IoResult<std::string> read_file(const std::string& path) {
  koru_common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(IoError::last_os_error().wrap(fmt::format("read {}", path)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error().wrap(fmt::format("read {}", path)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Rewrites the file where it stands (it may be a link the system manages;
// replacing it by a new file would cut that link).
// `touched` tells a failure that may have changed the file from one that
// left it as it was.
IoResult<void> overwrite(const std::string& path, std::string_view content, bool* touched = nullptr) {
  if (touched) *touched = false;
  koru_common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(IoError::last_os_error().wrap(fmt::format("write {}", path)));
  if (touched) *touched = true;
  if (auto r = write_all(fd.get(), content); !r) return fail(r.error().wrap(fmt::format("write {}", path)));
  if (::fsync(fd.get()) != 0) return fail(IoError::last_os_error().wrap(fmt::format("sync {}", path)));
  if (fd.close() != 0) return fail(IoError::last_os_error().wrap(fmt::format("write {}", path)));
  return {};
}

// Writes the backup file whole or not at all, readable by its owner only.
IoResult<void> write_backup(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  koru_common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(IoError::last_os_error().wrap(fmt::format("write {}", tmp)));
  auto written = [&]() -> IoResult<void> {
    if (::fchmod(fd.get(), 0600) != 0) return fail(IoError::last_os_error());
    if (auto r = write_all(fd.get(), content); !r) return r;
    if (::fsync(fd.get()) != 0) return fail(IoError::last_os_error());
    if (fd.close() != 0) return fail(IoError::last_os_error());
    return {};
  }();
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError e = written ? IoError::last_os_error() : written.error();
    (void)::unlink(tmp.c_str());
    return fail(e.wrap(fmt::format("write {}", path)));
  }
  return {};
}

bool is_nameserver_line(std::string_view line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  constexpr std::string_view kw = "nameserver";
  return line.substr(0, kw.size()) == kw &&
         (line.size() == kw.size() || line[kw.size()] == ' ' || line[kw.size()] == '\t');
}

// The configuration that sends every lookup to the loopback server; search
// domains and options of the original stay.
std::string loopback_config(std::string_view original, bool include_ipv6) {
  std::string out = "# Set by koru while the TUN listener hijacks DNS; restored when it stops.\n";
  out += "nameserver 127.0.0.1\n";
  if (include_ipv6) out += "nameserver ::1\n";
  while (!original.empty()) {
    auto nl = original.find('\n');
    std::string_view line = original.substr(0, nl);
    original.remove_prefix(nl == std::string_view::npos ? original.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || is_nameserver_line(line)) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string backup_path(const std::string& resolv_conf) { return resolv_conf + kBackupSuffix; }

DnsGuard::DnsGuard(std::string resolv_conf, std::string backup_file, std::string backup) noexcept
    : resolv_conf_(std::move(resolv_conf)),
      backup_file_(std::move(backup_file)),
      backup_(std::move(backup)) {}

DnsGuard::DnsGuard(DnsGuard&& other) noexcept
    : resolv_conf_(std::exchange(other.resolv_conf_, {})),
      backup_file_(std::move(other.backup_file_)),
      backup_(std::move(other.backup_)) {}

DnsGuard& DnsGuard::operator=(DnsGuard&& other) noexcept {
  if (this != &other) {
    restore();
    resolv_conf_ = std::exchange(other.resolv_conf_, {});
    backup_file_ = std::move(other.backup_file_);
    backup_ = std::move(other.backup_);
  }
  return *this;
}

DnsGuard::~DnsGuard() { restore(); }

void DnsGuard::release() noexcept { resolv_conf_.clear(); }

void DnsGuard::restore() noexcept {
  if (resolv_conf_.empty()) return;
  const std::string path = std::exchange(resolv_conf_, {});
  auto r = overwrite(path, backup_);
  if (!r) {
    // The backup file stays: the next set-up puts it back.
    log::warn(kTarget, fmt::format("tun dns-guard: failed to restore DNS settings (backup {} bytes): {}",
                                   backup_.size(), r.error().message()));
    return;
  }
  (void)::unlink(backup_file_.c_str());
  log::info(kTarget, fmt::format("tun dns-guard: DNS settings restored (backup {} bytes)", backup_.size()));
}

IoResult<std::optional<DnsGuard>> setup_guard(const GuardSettings& settings) {
  const std::string& path = settings.resolv_conf;
  const std::string backup_file = settings.backup_file.value_or(backup_path(path));
  for (const std::string* p : {&path, &backup_file}) {
    if (p->empty() || p->find('\0') != std::string::npos)
      return fail(IoError(IoErrorKind::InvalidInput, "tun dns-guard: a path is empty or holds a NUL byte"));
  }
  if (backup_file == path)
    return fail(IoError(IoErrorKind::InvalidInput,
                        "tun dns-guard: the backup file cannot be the configuration itself"));

  // A backup left behind means an earlier run ended without restoring: the
  // file still points at the loopback server. Put the original back before
  // taking a new backup, or the new backup would hold the loopback setting.
  if (file_exists(backup_file)) {
    auto stale = read_file(backup_file);
    IoResult<void> put_back = stale ? overwrite(path, *stale) : IoResult<void>(fail(stale.error()));
    if (!put_back) {
      log::warn(
          kTarget,
          fmt::format(
              "tun dns-guard: failed to back up DNS settings: {}",
              put_back.error().wrap(fmt::format("restore the earlier backup {}", backup_file)).message()));
      return std::optional<DnsGuard>{};
    }
    log::warn(kTarget,
              fmt::format("tun dns-guard: {} still pointed at the loopback server (leftover from an unclean "
                          "shutdown?) — restored it from {}",
                          path, backup_file));
    (void)::unlink(backup_file.c_str());
  }

  auto original = read_file(path);
  if (!original) {
    log::warn(kTarget,
              fmt::format("tun dns-guard: failed to back up DNS settings: {}", original.error().message()));
    return std::optional<DnsGuard>{};
  }
  if (auto r = write_backup(backup_file, *original); !r) {
    log::warn(kTarget, fmt::format("tun dns-guard: failed to back up DNS settings: {}", r.error().message()));
    return std::optional<DnsGuard>{};
  }

  DnsGuard guard(path, backup_file, *original);
  bool touched = false;
  if (auto r = overwrite(path, loopback_config(*original, settings.include_ipv6), &touched); !r) {
    log::warn(kTarget, fmt::format("tun dns-guard: failed to set DNS: {}", r.error().message()));
    // No guard: the DNS was not set. A file the failed write may have cut
    // short gets the original back now; one it never opened is as it was,
    // and its backup goes.
    if (touched) {
      guard.restore();
    } else {
      guard.release();
      (void)::unlink(backup_file.c_str());
    }
    return std::optional<DnsGuard>{};
  }
  log::debug(kTarget, "tun dns-guard: DNS set to 127.0.0.1 / ::1 (loopback)");
  return std::optional<DnsGuard>(std::move(guard));
}

}  // namespace koru_listener::tun::dns
