#pragma once
// The DNS guard: while the TUN listener hijacks DNS, the system resolver
// configuration points at the loopback DNS server; the guard backs the file
// up first and puts it back when it goes. The backup also lives in a file
// (mode 0600; the listener keeps it in the core's data folder), so that a run
// that ended without restoring is repaired by the next set-up.

#include <optional>
#include <string>

#include <koru_common/io_error.hpp>

namespace koru_listener::tun::dns {

inline constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";
inline constexpr const char* kBackupSuffix = ".koru-backup";

struct GuardSettings {
  std::string resolv_conf = kDefaultResolvConf;
  // Also list ::1 as a nameserver.
  bool include_ipv6 = true;
  // Where the crash-safe copy goes; beside the configuration when unset.
  // Set it when the configuration is a file mounted over the real one: the
  // copy must live where the same mount view finds it again.
  std::optional<std::string> backup_file;
};

// The default backup file of a resolver configuration: the path with
// kBackupSuffix.
std::string backup_path(const std::string& resolv_conf);

class DnsGuard {
 public:
  DnsGuard(std::string resolv_conf, std::string backup_file, std::string backup) noexcept;
  DnsGuard(DnsGuard&& other) noexcept;
  DnsGuard& operator=(DnsGuard&& other) noexcept;
  DnsGuard(const DnsGuard&) = delete;
  DnsGuard& operator=(const DnsGuard&) = delete;
  ~DnsGuard();  // restore()

  // Puts the backed-up configuration back and removes the backup file. Runs
  // once; later calls do nothing. Blocking.
  void restore() noexcept;
  // Forgets the configuration without touching it (nothing to put back).
  void release() noexcept;

  const std::string& backup() const noexcept { return backup_; }
  const std::string& resolv_conf() const noexcept { return resolv_conf_; }

 private:
  std::string resolv_conf_;  // empty once restored or moved from
  std::string backup_file_;
  std::string backup_;
};

// Blocking: restores a backup left by an earlier run, backs the
// configuration up and points it at 127.0.0.1 (and ::1). A guard only when
// the configuration was rewritten: no guard when the backup failed (nothing
// was changed then) nor when the rewrite failed (the configuration is as it
// was, put back from the backup when the failed write had touched it, and
// the backup file is gone). Invalid settings are an error.
koru_common::IoResult<std::optional<DnsGuard>> setup_guard(const GuardSettings& settings = {});

}  // namespace koru_listener::tun::dns
