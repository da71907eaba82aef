// Deep links on the command line, the pending file and the show request,
// and the single-instance lock.

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <koru_test/env_var.hpp>
#include <koru_test/peer_process.hpp>

#include "shell/deeplink.hpp"
#include "shell/single_instance.hpp"

namespace {

using pendra_app::find_deeplink_arg;
using pendra_app::take_pending_deeplink;

// Opened in binary so the tests compare exact bytes. A missing file gives an empty string, so it
// shows up as a mismatch and not as an exception.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Deeplink, FirstLinkOnTheCommandLineUnchanged) {
  using Argv = std::vector<const char*>;
  struct Case {
    Argv argv;
    std::optional<std::string> want;
  } cases[] = {
      {{"pendra", "--flag", "PENDRA://Open?x=1", "pendra://b"}, "PENDRA://Open?x=1"},
      {{"pendra", "pendra://"}, "pendra://"},
      {{"pendra", "pendra:/x", "pendra:"}, std::nullopt},
      {{"pendra://self"}, std::nullopt},  // the program's own path does not count
      {{"pendra", "--data-dir", "/tmp/x", "PenDra://a b"}, "PenDra://a b"},
      // Not UTF-8 text: skipped, the next link counts.
      {{"pendra", "pendra://\xff\xfe", "pendra://ok"}, "pendra://ok"},
      {{"pendra", "pendra://\xc3"}, std::nullopt},
  };
  // The last argument labels a failure, since it differs from case to case.
  for (const auto& c : cases) EXPECT_EQ(find_deeplink_arg(c.argv), c.want) << c.argv.back();
}

TEST(Deeplink, PendingFileIsTakenOnce) {
  koru_test::TempDir dir;
  // An empty folder means no link is waiting, which is not an error.
  EXPECT_FALSE(take_pending_deeplink(dir.path()));
  ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://first"));
  ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://second"));
  EXPECT_EQ(read(dir.path() / "pending_deeplink.txt"), "pendra://second");
  EXPECT_EQ(take_pending_deeplink(dir.path()), "pendra://second");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending_deeplink.txt"));
  EXPECT_FALSE(take_pending_deeplink(dir.path()));
  // Nothing is left beside it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Deeplink, PendingFileContents) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
    // Tells apart two cases that both yield no link: blank content is used up and its file goes,
    // while bytes that are not text stay on disk.
    bool removed;
  } cases[] = {
      {" \r\n pendra://x \n", "pendra://x", true},
      {" \n\t", std::nullopt, true},
      {"", std::nullopt, true},
      {"pendra://\xff\xfe", std::nullopt, false},  // not UTF-8: kept
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file that one case keeps cannot be taken by the next.
    koru_test::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the take reads them.
    std::ofstream(dir.path() / "pending_deeplink.txt", std::ios::binary) << c.bytes;
    EXPECT_EQ(take_pending_deeplink(dir.path()), c.want) << c.bytes;
    EXPECT_EQ(!std::filesystem::exists(dir.path() / "pending_deeplink.txt"), c.removed) << c.bytes;
  }
}

// The take against a second start writing at the worst moment: between the
// rename aside and the read.
TEST(Deeplink, LinkWrittenWhileOneIsTakenStaysForTheNextTake) {
  koru_test::TempDir dir;
  const auto pending = dir.path() / "pending_deeplink.txt";
  // Given to the take as its second argument, which runs it at the moment described above. The
  // ASSERT leaves only this lambda, not the test.
  auto write_newer = [&] { ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://newer")); };

  ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), "pendra://older"));
  // The older link has already left the pending name by the time the newer one is written, so that
  // write makes a new file and neither link is lost.
  EXPECT_EQ(take_pending_deeplink(dir.path(), write_newer), "pendra://older");
  EXPECT_EQ(read(pending), "pendra://newer");
  EXPECT_EQ(take_pending_deeplink(dir.path()), "pendra://newer");

  // A file that is not text goes back, but not over a newer link.
  std::ofstream(pending, std::ios::binary) << "pendra://\xff";
  EXPECT_FALSE(take_pending_deeplink(dir.path()));
  EXPECT_EQ(read(pending), "pendra://\xff");
  // Here the unreadable bytes have lost their place to the newer link. They are dropped, and the
  // empty folder at the end shows that no set-aside copy remains.
  EXPECT_FALSE(take_pending_deeplink(dir.path(), write_newer));
  EXPECT_EQ(read(pending), "pendra://newer");
  EXPECT_EQ(take_pending_deeplink(dir.path()), "pendra://newer");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Two starts writing at once: the file holds one link or the other, whole.
TEST(Deeplink, WritersAtOnceNeverMixTheirLinks) {
  koru_test::TempDir dir;
  // The links differ greatly in length, 4009 bytes against 10, so a cut or mixed write would match
  // neither.
  const std::string a = "pendra://" + std::string(4000, 'a');
  const std::string b = "pendra://b";
  auto writer = [&](const std::string& link) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pendra_app::write_pending_deeplink(dir.path(), link));
  };
  std::thread first(writer, a), second(writer, b);
  first.join();
  second.join();
  // Read only after both joins. Which writer came last is open, so either link is accepted.
  const std::string held = read(dir.path() / "pending_deeplink.txt");
  EXPECT_TRUE(held == a || held == b) << held.size();
  // One entry in the folder: a hundred writes leave no helper files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Deeplink, WriteFailsWithTheReason) {
  koru_test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // "file" is a regular file, so no folder can exist beneath it and the write has to fail whatever
  // the user's rights.
  auto written = pendra_app::write_pending_deeplink(dir.path() / "file" / "data", "pendra://x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("写入待处理链接失败: ")) << written.error();
}

TEST(Deeplink, ShowRequestIsTakenOnce) {
  koru_test::TempDir dir;
  EXPECT_FALSE(pendra_app::take_show_request(dir.path()));
  ASSERT_TRUE(pendra_app::write_show_request(dir.path()));
  // Two requests before a take merge into one: the first take below clears both.
  ASSERT_TRUE(pendra_app::write_show_request(dir.path()));
  EXPECT_TRUE(pendra_app::take_show_request(dir.path()));
  EXPECT_FALSE(pendra_app::take_show_request(dir.path()));
}

TEST(SingleInstance, SecondLockOfTheSameFileIsRefused) {
  koru_test::TempDir dir;
  const auto path = dir.path() / "pendra-singleinstance-v1.lock";
  // The lock outlives this call, as the next one is refused. It must also be of a kind that
  // conflicts within one process, because both calls come from this one.
  EXPECT_TRUE(pendra_app::acquire_single_instance(path));
  EXPECT_FALSE(pendra_app::acquire_single_instance(path));
  // A lock file that cannot be made counts as a first instance.
  EXPECT_TRUE(pendra_app::acquire_single_instance(dir.path() / "missing" / "x.lock"));
}

TEST(SingleInstance, TheLockIsInTheDataFolderWhateverTheRuntimeFolder) {
  koru_test::TempDir dir;
  // An absolute folder, a null value and a relative path all have to give the same result.
  for (const char* value : {dir.path().c_str(), static_cast<const char*>(nullptr), "relative/run"}) {
    koru_test::EnvVar runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(pendra_app::single_instance_lock_path(dir.path() / "data"),
              dir.path() / "data" / "pendra-singleinstance-v1.lock");
  }
}

}  // namespace
