#pragma once
// One running instance per user: an exclusive flock on
// "$XDG_RUNTIME_DIR/pendra-singleinstance-v1.lock", or, without an absolute
// XDG_RUNTIME_DIR, on the same file in a private folder "run" (0700) of the
// data folder. The lock lives as long as the process; a child does not
// inherit it.

#include <filesystem>

namespace pendra_app {

inline constexpr std::string_view kSingleInstanceLockName = "pendra-singleinstance-v1.lock";

std::filesystem::path single_instance_lock_path(const std::filesystem::path& data_dir);

// True for the first instance (it now holds the lock for its whole life),
// false when another process holds it. A lock file that cannot be opened
// or locked otherwise counts as a first instance.
bool acquire_single_instance(const std::filesystem::path& lock_path);

}  // namespace pendra_app
