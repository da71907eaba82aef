// The user's pendra:// handler and the files it lives in: the Exec argument
// that starts the program, the edit of mimeapps.list that keeps the user's
// other lines, and the registration in a home of the test's.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <koru_test/env_var.hpp>
#include <koru_test/peer_process.hpp>

#include "desktop/desktop.hpp"
#include "desktop/xdg.hpp"

namespace {

namespace fs = std::filesystem;
using koru_test::EnvVar;

std::string read(const fs::path& p) {
  // A file that cannot be opened reads as empty text, so a missing file shows up as a failed
  // comparison and not as an exception.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, std::string_view text) {
  // An output stream does not create folders, so they are made first. The stream below is a
  // temporary that closes at the end of its statement, so the text is in the file when put()
  // returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Expected values written by hand from the entry format's rules: quotes only
// around a path with a reserved character, inside them the quoting's escape
// (a backslash before " ` $ \) and then the string value's (each backslash
// doubled); "%" is "%%" everywhere.
TEST(ExecArgument, QuotesAndEscapesThePath) {
  struct Case {
    // One backslash in a path ends as four: the quoting makes it two and the string value doubles
    // each. A dollar sign gets one backslash from the quoting, which is then doubled to two.
    std::string path;
    // No value means that the path cannot be written as an argument, as with a line break or a tab
    // in it.
    std::optional<std::string> want;
  } cases[] = {
      {"/usr/bin/pendra", "/usr/bin/pendra"},
      {"/opt/pendra-0.2_x+y=z,@!/pendra", "/opt/pendra-0.2_x+y=z,@!/pendra"},
      {"/opt/100%/pendra", "/opt/100%%/pendra"},
      {"/opt/%u/pendra", "/opt/%%u/pendra"},
      {"/opt/Pen dra/pendra", R"("/opt/Pen dra/pendra")"},
      {"/opt/50% off/pendra", R"("/opt/50%% off/pendra")"},
      {"/home/~x/pendra", R"("/home/~x/pendra")"},
      {R"(/opt/a"b/pendra)", R"("/opt/a\\"b/pendra")"},
      {"/opt/$HOME/`x`/pendra", R"("/opt/\\$HOME/\\`x\\`/pendra")"},
      {R"(/opt/a\b/pendra)", R"("/opt/a\\\\b/pendra")"},
      {"/opt/it's;&|<>*?#()/pendra", R"("/opt/it's;&|<>*?#()/pendra")"},
      {"/opt/a\nb/pendra", std::nullopt},
      {std::string("/opt/a\tb"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pendra_app::xdg::exec_argument(c.path), c.want) << c.path;
}

TEST(SchemeDefault, KeepsEveryOtherLine) {
  const std::string ours = "x-scheme-handler/pendra=pendra-url.desktop\n";
  struct Case {
    const char* what;
    // The whole text of the list, before and after. An existing key is replaced where it stands; a
    // missing one goes directly under the first defaults header; a missing group is added at the
    // end, after a blank line if there is text before it. A commented key does not count, and a
    // second defaults group is left alone.
    std::string before;
    std::string after;
  } cases[] = {
      {"no file", "", "[Default Applications]\n" + ours},
      {"no defaults group", "# mine\n[Added Associations]\ntext/html=web.desktop;\n",
       "# mine\n[Added Associations]\ntext/html=web.desktop;\n\n[Default Applications]\n" + ours},
      {"a group without our key", "[Default Applications]\ntext/html=web.desktop\n\n[Added Associations]\nx=y\n",
       "[Default Applications]\n" + ours + "text/html=web.desktop\n\n[Added Associations]\nx=y\n"},
      {"another handler, replaced where it stands",
       "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/pendra=other.desktop;\ntext/plain=ed.desktop\n",
       "[Default Applications]\ntext/html=web.desktop\n" + ours + "text/plain=ed.desktop\n"},
      {"blanks around the key, a repeat dropped",
       "[Default Applications]\n  x-scheme-handler/pendra = a.desktop\nx-scheme-handler/pendra=b.desktop\n",
       "[Default Applications]\n" + ours},
      {"our key in other groups is theirs",
       "[Added Associations]\nx-scheme-handler/pendra=a.desktop;\n[Default Applications]\n"
       "#x-scheme-handler/pendra=old.desktop\n[Default Applications]\nx-scheme-handler/pendra=b.desktop\n",
       "[Added Associations]\nx-scheme-handler/pendra=a.desktop;\n[Default Applications]\n" + ours +
           "#x-scheme-handler/pendra=old.desktop\n[Default Applications]\nx-scheme-handler/pendra=b.desktop\n"},
      {"no line break at the end", "[Default Applications]\ntext/html=web.desktop",
       "[Default Applications]\n" + ours + "text/html=web.desktop\n"},
      {"already ours", "[Default Applications]\n" + ours + "text/html=web.desktop\n",
       "[Default Applications]\n" + ours + "text/html=web.desktop\n"},
  };
  for (const auto& c : cases) {
    const std::string once = pendra_app::desktop::with_scheme_default(c.before);
    EXPECT_EQ(once, c.after) << c.what;
    // A second pass over the result must change nothing. That is what lets a later start find the
    // list already right.
    EXPECT_EQ(pendra_app::desktop::with_scheme_default(once), once) << c.what;
  }
}

class Registration : public ::testing::Test {
 protected:
  koru_test::TempDir dir;
  // Declaration order matters here: home is built from dir, and the variable and the two paths
  // below from home.
  fs::path home = dir.path() / "home";
  EnvVar home_var{"HOME", home.string()};
  // With both XDG variables unset the folders under HOME apply, which is where entry and list
  // point.
  EnvVar data_var{"XDG_DATA_HOME", nullptr};
  EnvVar config_var{"XDG_CONFIG_HOME", nullptr};
  fs::path entry = home / ".local/share/applications/pendra-url.desktop";
  fs::path list = home / ".config/mimeapps.list";
};

TEST_F(Registration, WritesTheEntryAndTheDefaultOnceEach) {
  ASSERT_TRUE(pendra_app::desktop::register_scheme());
  // The entry has to start the running program, which in this test is the test binary itself.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The " %u" is the placeholder for the link and is added after the quoted path. Passed through
  // exec_argument it would become "%%u".
  EXPECT_EQ(read(entry), "[Desktop Entry]\nType=Application\nName=Pendra\nExec=" +
                             *pendra_app::xdg::exec_argument(exe) +
                             " %u\nMimeType=x-scheme-handler/pendra;\nNoDisplay=true\nTerminal=false\n");
  EXPECT_EQ(read(list), "[Default Applications]\nx-scheme-handler/pendra=pendra-url.desktop\n");
  EXPECT_TRUE(pendra_app::desktop::is_scheme_registered());

  // A start with nothing to change writes nothing.
  struct stat before_entry {}, before_list {}, after_entry {}, after_list {};
  ASSERT_EQ(::stat(entry.c_str(), &before_entry), 0);
  ASSERT_EQ(::stat(list.c_str(), &before_list), 0);
  ASSERT_TRUE(pendra_app::desktop::register_scheme());
  ASSERT_EQ(::stat(entry.c_str(), &after_entry), 0);
  ASSERT_EQ(::stat(list.c_str(), &after_list), 0);
  // A file written anew and renamed into place would have another inode number.
  EXPECT_EQ(before_entry.st_ino, after_entry.st_ino);
  EXPECT_EQ(before_list.st_ino, after_list.st_ino);

  // The XDG folders, when set, are used instead.
  EnvVar data("XDG_DATA_HOME", (dir.path() / "data").string());
  EnvVar config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // The new folders hold nothing yet, so the registration made under HOME no longer counts.
  EXPECT_FALSE(pendra_app::desktop::is_scheme_registered());
  ASSERT_TRUE(pendra_app::desktop::register_scheme());
  EXPECT_TRUE(fs::exists(dir.path() / "data/applications/pendra-url.desktop"));
  EXPECT_TRUE(fs::exists(dir.path() / "config/mimeapps.list"));
  EXPECT_TRUE(pendra_app::desktop::is_scheme_registered());
}

TEST_F(Registration, ListBehindALinkAndItsModeStay) {
  const fs::path kept = dir.path() / "dotfiles" / "mimeapps.list";
  put(kept, "[Default Applications]\ntext/html=web.desktop\n");
  // An unusual mode, so that a file created with the default mode would be noticed.
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  fs::create_directories(list.parent_path());
  fs::create_symlink(kept, list);
  ASSERT_TRUE(pendra_app::desktop::register_scheme());
  // Renaming a new file onto the list's own path would have replaced the link by a plain file.
  EXPECT_TRUE(fs::is_symlink(list));
  EXPECT_EQ(read(kept), "[Default Applications]\nx-scheme-handler/pendra=pendra-url.desktop\ntext/html=web.desktop\n");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Registration, FailuresNameTheFileAndLeaveTheListAlone) {
  const fs::path blocked = dir.path() / "a-file";
  // A plain file where a folder is expected makes creating anything below it fail with ENOTDIR,
  // which is 20 on Linux.
  put(blocked, "x");
  {
    EnvVar data("XDG_DATA_HOME", blocked.string());
    auto failed = pendra_app::desktop::register_scheme();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "创建注册表键 " + (blocked / "applications/pendra-url.desktop").string() + " 失败 (code 20)");
    // The entry is written before the list, and its failure ends the registration there.
    EXPECT_FALSE(fs::exists(list));
  }
  {
    // The data folder is the one under HOME again, so the entry succeeds and the failure is the
    // list's. The message then names the key and not a path.
    EnvVar config("XDG_CONFIG_HOME", blocked.string());
    auto failed = pendra_app::desktop::register_scheme();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入注册表值 x-scheme-handler/pendra 失败 (code 20)");
  }
  {
    // A list that cannot be read is not replaced.
    fs::create_directories(list);
    // A folder now stands at the list's path, and reading it as a file gives EISDIR, 21.
    auto failed = pendra_app::desktop::register_scheme();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "写入注册表值 x-scheme-handler/pendra 失败 (code 21)");
    EXPECT_TRUE(fs::is_directory(list));
  }
  // Without HOME and the XDG variables there is no folder to write to. The message carries the
  // path relative to the missing folder, with code 2, ENOENT.
  EnvVar no_home("HOME", nullptr);
  auto failed = pendra_app::desktop::register_scheme();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "创建注册表键 applications/pendra-url.desktop 失败 (code 2)");
}

}  // namespace
