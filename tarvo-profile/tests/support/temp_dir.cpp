/*
 * Gives each TempDir its own path from the tag, the process id and a shared counter, creates it
 * empty, and takes it down without throwing.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace tarvo_profile_test {

namespace {
std::atomic<int> g_counter{0};
}

TempDir::TempDir(std::string_view tag)
    : path_(std::filesystem::temp_directory_path() /
            fmt::format("tarvo-profile-{}-{}-{}", tag, ::getpid(), g_counter.fetch_add(1))) {
  // Clears what an earlier process with the same id may have left.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Deleting an entry needs write permission on its parent folder, so rights come back first; a
  // folder gets them before increment steps into it.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvo_profile_test
