// Atomic private writes: new folders, replacement of an existing file, a
// taken temporary name, failures reported with the target untouched and no
// temporary file left, stale temporary files swept, and the name form.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include "settings/private_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = koru_config::private_file;
namespace log = koru_common::log;

// Each fixture test works in its own folder under the system temp directory, named by process id
// and test name, so parallel processes do not collide. Writes go either through the coroutine, run
// to completion on a private io_context, or straight through the blocking call, and the result is
// read back from disk. The name helper and the writer draw on one running counter, so the tests
// that predict a temporary name depend on the order of their calls.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("koru-private-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since a folder without write permission cannot be emptied; the
    // error_code overloads keep teardown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Runs the asynchronous write to completion.
  koru_common::IoResult<void> write(const fs::path& target, std::string contents) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, pf::write(target, std::move(contents)), asio::use_future);
    // The coroutine advances only while the context runs. The call returns as soon as no work is
    // left, so ten seconds is an upper limit and not a delay.
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return fut.get();
  }
  fs::path dir_;
};

TEST(PrivateFileNames, TemporaryNamesCountUpPerCall) {
  const fs::path target = "/data/providers/sub.yaml";
  const std::string a = pf::temp_path_for(target).string();
  const std::string b = pf::temp_path_for(target).string();
  const std::string prefix = "/data/providers/sub.yaml." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  ASSERT_TRUE(a.ends_with(".tmp"));
  // Takes the digits between the prefix and the four characters of ".tmp": "sub.yaml.812.5.tmp" in
  // process 812 gives 5. The assertions above must hold first, or substr and stoull would work on
  // the wrong characters or throw.
  const auto counter = [&](const std::string& s) {
    return std::stoull(s.substr(prefix.size(), s.size() - prefix.size() - 4));
  };
  EXPECT_EQ(counter(b), counter(a) + 1);
  // Asking for a name creates nothing on disk.
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(PrivateFileTest, WritesIntoANewFolderChainAndReplacesWhole) {
  const fs::path target = dir_ / "a" / "b" / "sub.yaml";
  // The first text is the longer one, so a replacement that overwrote in place without truncating
  // would leave a visible tail after "second".
  ASSERT_TRUE(write(target, "first version, longer than the second"));
  EXPECT_EQ(read_file(target), "first version, longer than the second");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write)
      << "provider caches hold credentials: owner-only";
  ASSERT_TRUE(write(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  // Empty contents are a valid write: the target becomes a file of zero bytes and is not removed.
  ASSERT_TRUE(write(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(count_entries(target.parent_path()), 1u) << "no temporary file stays behind";
}

TEST_F(PrivateFileTest, TakenTemporaryNameMovesToTheNextCounter) {
  const fs::path target = dir_ / "sub.yaml";
  // The next name is one above the name just made: occupy it.
  const std::string made = pf::temp_path_for(target).string();
  const std::string prefix = target.string() + "." + std::to_string(::getpid()) + ".";
  const auto n = std::stoull(made.substr(prefix.size(), made.size() - prefix.size() - 4));
  // If the name just made carried 7, this occupies 8, so the write below can succeed only by
  // moving on to a later number.
  const fs::path taken = prefix + std::to_string(n + 1) + ".tmp";
  std::ofstream(taken) << "someone else's";
  ASSERT_TRUE(pf::write_blocking(target, "payload"));
  EXPECT_EQ(read_file(target), "payload");
  EXPECT_EQ(read_file(taken), "someone else's") << "an existing file is never opened";
}

TEST_F(PrivateFileTest, FailuresAreReportedAndLeaveTheTargetAsItWas) {
  log::Capture cap;
  // A folder in the way of the folder chain.
  std::ofstream(dir_ / "file") << "x";
  // The parent of the target is a plain file, so the write stops while creating folders, and the
  // message names that parent and not the target.
  auto no_dir = write(dir_ / "file" / "sub.yaml", "data");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message().starts_with("create_dir_all " + (dir_ / "file").string() + ": "))
      << no_dir.error().message();

  // A target the rename cannot replace: a non-empty folder.
  const fs::path target = dir_ / "busy";
  // A file cannot be renamed over a folder. By then the contents are already in a temporary file,
  // so this failure has something to clean up.
  fs::create_directories(target / "inner");
  auto no_rename = write(target, "data");
  ASSERT_FALSE(no_rename);
  EXPECT_TRUE(no_rename.error().message().starts_with("rename ")) << no_rename.error().message();
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  // The two entries are "file" and "busy"; a third would be the leftover temporary file.
  EXPECT_EQ(count_entries(dir_), 2u) << "the temporary file of the attempt is removed";

  bool logged = false;
  for (const auto& r : cap.records())
    if (r.level == log::Level::Debug && r.target == "koru_config::private_file" &&
        r.message == "private file write failed")
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(PrivateFileTest, StaleTemporaryFilesAreSweptYoungOnesStay) {
  const fs::path target = dir_ / "sub.yaml";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Both the plain form and the numbered form belong to this target. Only the 98.1 file keeps its
  // fresh time.
  for (const char* name : {"sub.yaml.tmp", "sub.yaml.99.3.tmp", "sub.yaml.98.1.tmp"}) {
    std::ofstream(dir_ / name) << "left over";
    if (std::string_view(name) != "sub.yaml.98.1.tmp") fs::last_write_time(dir_ / name, old_time);
  }
  std::ofstream(dir_ / "other.yaml.1.2.tmp") << "not ours";
  // Made just as old as the swept files, so that only its different base name can be what keeps
  // it.
  fs::last_write_time(dir_ / "other.yaml.1.2.tmp", old_time);
  ASSERT_TRUE(pf::write_blocking(target, "x"));
  EXPECT_FALSE(fs::exists(dir_ / "sub.yaml.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "sub.yaml.99.3.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "sub.yaml.98.1.tmp")) << "younger than an hour";
  EXPECT_TRUE(fs::exists(dir_ / "other.yaml.1.2.tmp"));
}

}  // namespace
