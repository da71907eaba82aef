// The atomic writer's choices: a named temporary file (a leftover is
// truncated and its mode reset), refusing to replace an existing target, and
// each failing step reported with the target as it was and no temporary file.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "koru_common/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace kfs = koru_common::fs;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("koru-write-atomic-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::permissions(dir_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(dir_, ec);
  }
  mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()));
  }
  stdfs::path dir_;
};

TEST_F(WriteAtomicTest, NamedTemporaryFileIsTruncatedAndTakesTheMode) {
  const stdfs::path target = dir_ / "profiles.json";
  const stdfs::path temp = dir_ / "profiles.tmp";
  std::ofstream(temp) << "a much longer leftover of an earlier attempt";
  ::chmod(temp.c_str(), 0644);
  kfs::AtomicWriteOptions options;
  options.temp_path = temp;
  ASSERT_TRUE(kfs::write_atomic(target, "new", options));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(stdfs::exists(temp));
  options.mode = 0640;
  ASSERT_TRUE(kfs::write_atomic(target, "newer", options));
  EXPECT_EQ(slurp(target), "newer");
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST_F(WriteAtomicTest, WithoutReplaceAnExistingTargetStays) {
  const stdfs::path target = dir_ / "profile.key";
  kfs::AtomicWriteOptions options;
  options.replace = false;
  ASSERT_TRUE(kfs::write_atomic(target, "first", options));
  auto second = kfs::write_atomic(target, "second", options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().step, kfs::AtomicWriteStep::Rename);
  EXPECT_EQ(second.error().cause.kind(), koru_common::IoErrorKind::AlreadyExists);
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(entries(), 1u) << "the temporary file of the refused write is gone";
}

TEST_F(WriteAtomicTest, FailingStepsAreNamedAndLeaveNothingBehind) {
  // No folder and none made: the temporary file cannot be created.
  auto no_folder = kfs::write_atomic(dir_ / "missing" / "f.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, kfs::AtomicWriteStep::Create);
  EXPECT_EQ(no_folder.error().cause.kind(), koru_common::IoErrorKind::NotFound);
  EXPECT_TRUE(no_folder.error().to_io_error().message().starts_with("create " + (dir_ / "missing").string()))
      << no_folder.error().to_io_error().message();

  // A non-empty folder where the target should go: the rename fails.
  stdfs::create_directories(dir_ / "busy" / "inner");
  auto busy = kfs::write_atomic(dir_ / "busy", "x");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().step, kfs::AtomicWriteStep::Rename);
  EXPECT_TRUE(busy.error().to_io_error().message().starts_with("rename ")) << busy.error().to_io_error().message();
  EXPECT_TRUE(stdfs::is_directory(dir_ / "busy" / "inner"));
  EXPECT_EQ(entries(), 1u);

  // Folders are made only when asked for.
  kfs::AtomicWriteOptions options;
  options.create_folders = true;
  ASSERT_TRUE(kfs::write_atomic(dir_ / "a" / "b" / "f.json", "x", options));
  EXPECT_EQ(slurp(dir_ / "a" / "b" / "f.json"), "x");
}

}  // namespace
