#pragma once
// One running instance per data folder: an exclusive flock on
// "pendra-singleinstance-v1.lock" in the data folder itself, whatever the
// environment (a cron job, an ssh or su session and a unit see other
// runtime folders, but the same data). The lock lives as long as the
// process; a child does not inherit it. Its holder notes in the file where
// its page is, for a second start to tell the user.

#include <filesystem>
#include <string>
#include <string_view>

#include <koru_common/result.hpp>

namespace pendra_app {

inline constexpr std::string_view kSingleInstanceLockName = "pendra-singleinstance-v1.lock";

std::filesystem::path single_instance_lock_path(const std::filesystem::path& data_dir);

// True for the first instance (it now holds the lock for its whole life),
// false when another process holds it. A lock file that cannot be opened
// or locked otherwise counts as a first instance.
bool acquire_single_instance(const std::filesystem::path& lock_path);

// The holder's note in the lock file: its process id and its page's
// address. Written in place (the file keeps the inode others lock).
void note_instance_page(const std::filesystem::path& lock_path, std::string_view page_url);

// What a second start tells: that an instance runs and its process, as far
// as the holder has noted them, and, with the boot address the instance
// handed over (printed before it), how to use it; without one, where the
// page is and why there is no address. One line.
std::string running_instance_text(const std::filesystem::path& lock_path,
                                  const koru_common::Result<std::string, std::string>& boot);

}  // namespace pendra_app
