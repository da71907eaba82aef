// "SAFE_PATHS" is read once per process: the first check fixes the extra
// allowed directories. Kept alone in its binary so that no other check runs
// first in the same process.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <koru_common/safe_path.hpp>

namespace {

namespace fs = std::filesystem;

TEST(SafePathEnvironment, SafePathsIsReadOncePerProcess) {
  const fs::path root = fs::temp_directory_path() / ("koru-safe-paths-env-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "base");
  fs::create_directories(root / "first");
  fs::create_directories(root / "second");
  ::unsetenv("SKIP_SAFE_PATH_CHECK");
  const std::string first = (root / "first").string();
  ::setenv("SAFE_PATHS", (" " + first + " :relative/dir:").c_str(), 1);

  EXPECT_TRUE(koru_common::safe_path::check_path(root / "base", root / "first" / "a.yaml"));
  ::setenv("SAFE_PATHS", (root / "second").string().c_str(), 1);
  EXPECT_FALSE(koru_common::safe_path::check_path(root / "base", root / "second" / "a.yaml"))
      << "a later change has no effect";
  EXPECT_TRUE(koru_common::safe_path::check_path(root / "base", root / "first" / "b.yaml"));
  const auto& dirs = koru_common::safe_path::extra_allowed_dirs();
  EXPECT_EQ(dirs.normalized, std::vector<fs::path>{root / "first"});
  ::unsetenv("SAFE_PATHS");
  fs::remove_all(root);
}

}  // namespace
