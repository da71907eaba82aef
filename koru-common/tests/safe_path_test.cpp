// Provider path confinement: textual escapes, symlink escapes, extra allowed
// directories, the override switch and an unreadable current directory, on
// real directories and links under a temporary folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/safe_path.hpp>

namespace {

namespace fs = std::filesystem;
namespace sp = koru_common::safe_path;
namespace log = koru_common::log;
using koru_common::safe_path::ExtraAllowedDirs;

class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("koru-safe-path-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    base_ = root_ / "providers";
    fs::create_directories(base_ / "rules");
    fs::create_directories(root_ / "providers2");
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", base_ / "link");
    fs::create_directory_symlink(base_, root_ / "linked-base");
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
  }
  void TearDown() override {
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path base_;
};

TEST_F(SafePathTest, ConfinesByTextAndByRealLocation) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;  // the returned path, or the refusal
    bool ok;
  };
  const std::string b = base_.string();
  const Case cases[] = {
      {"relative file", "rules/a.yaml", b + "/rules/a.yaml", true},
      {"down and back up", "rules/../a.yaml", b + "/a.yaml", true},
      {"dot components", "./rules/./a.yaml", b + "/rules/a.yaml", true},
      {"the base itself", ".", b, true},
      {"absolute inside, normalised", b + "/rules/../x/./y.yaml", b + "/x/y.yaml", true},
      {"missing chain resolved through the nearest ancestor", "new/dir/file.yaml", b + "/new/dir/file.yaml",
       true},
      {"climbs above the base", "../x.yaml", "path '../x.yaml' escapes the provider directory '" + b + "'",
       false},
      {"sibling sharing the base's name as prefix", "../providers2/a.yaml",
       "path '../providers2/a.yaml' escapes the provider directory '" + b + "'", false},
      {"absolute elsewhere", "/etc/passwd", "path '/etc/passwd' escapes the provider directory '" + b + "'",
       false},
      {"many dot-dots stop at the root", "../../../../../../../../etc/x",
       "path '../../../../../../../../etc/x' escapes the provider directory '" + b + "'", false},
      {"through a link to outside", "link/a.yaml",
       "path 'link/a.yaml' escapes the provider directory '" + b + "' via a symlink", false},
      {"the link itself", "link", "path 'link' escapes the provider directory '" + b + "' via a symlink",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    auto got = sp::check_path_with(base_, c.path, ExtraAllowedDirs{}, false);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? got->string() : got.error());
    EXPECT_EQ(c.ok ? got->string() : got.error(), c.expected);
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST_F(SafePathTest, BaseThatIsALinkAcceptsPathsBelowIt) {
  const fs::path linked = root_ / "linked-base";
  auto got = sp::check_path_with(linked, "rules/a.yaml", ExtraAllowedDirs{}, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, linked / "rules" / "a.yaml") << "the normalised path, not the real one";
}

TEST_F(SafePathTest, ExtraAllowedDirectoriesInBothForms) {
  const auto extra = koru_common::safe_path::parse_extra_allowed_dirs((root_ / "outside").string());
  ASSERT_EQ(extra.normalized.size(), 1u);
  const std::string outside_file = (root_ / "outside" / "a.yaml").string();
  auto direct = sp::check_path_with(base_, outside_file, extra, false);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->string(), outside_file);
  auto via_link = sp::check_path_with(base_, "link/a.yaml", extra, false);
  EXPECT_TRUE(via_link) << "the link's target lies in an allowed directory";
  EXPECT_FALSE(sp::check_path_with(base_, (root_ / "providers2" / "a").string(), extra, false));
}

TEST_F(SafePathTest, SwitchOnTurnsRefusalsIntoOneWarning) {
  const std::string b = base_.string();
  struct Case {
    const char* path;
    std::string expected_path;
    std::string suffix;
  };
  const Case cases[] = {
      {"../x.yaml", (root_ / "x.yaml").string(), ""},
      {"link/a.yaml", b + "/link/a.yaml", " via a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log::Capture cap;
    auto got = sp::check_path_with(base_, c.path, ExtraAllowedDirs{}, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->string(), c.expected_path);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "koru_config::safe_path");
    EXPECT_EQ(records[0].message,
              "SKIP_SAFE_PATH_CHECK is set: allowing provider path '" + std::string(c.path) +
                  "' that escapes the provider directory '" + b + "'" + c.suffix +
                  " — the path-containment protection is DISABLED; unset SKIP_SAFE_PATH_CHECK "
                  "to restore it");
  }
  log::Capture cap;
  EXPECT_TRUE(sp::check_path_with(base_, "rules/a.yaml", ExtraAllowedDirs{}, true));
  EXPECT_TRUE(cap.records().empty()) << "a contained path draws no warning";
}

TEST(SafePathSwitch, OnlyTheExactTrueWords) {
  for (const char* on : {"1", "t", "T", "true", "True", "TRUE"}) EXPECT_TRUE(sp::is_skip_word(on)) << on;
  for (const char* off : {"yes", "on", "0", "false", "", " true", "true ", "tRUE", "2", "y"})
    EXPECT_FALSE(sp::is_skip_word(off)) << '"' << off << '"';
}

TEST_F(SafePathTest, SwitchIsReadAtEveryCheck) {
  const std::string refusal = "path '../x.yaml' escapes the provider directory '" + base_.string() + "'";
  EXPECT_EQ(sp::check_path(base_, "../x.yaml").error(), refusal);
  ::setenv("SKIP_SAFE_PATH_CHECK", "1", 1);
  EXPECT_TRUE(sp::check_path(base_, "../x.yaml"));
  ::setenv("SKIP_SAFE_PATH_CHECK", "yes", 1);
  EXPECT_EQ(sp::check_path(base_, "../x.yaml").error(), refusal);
  ::setenv("SKIP_SAFE_PATH_CHECK", " true", 1);
  EXPECT_EQ(sp::check_path(base_, "../x.yaml").error(), refusal);
  ::setenv("SKIP_SAFE_PATH_CHECK", "TRUE", 1);
  EXPECT_TRUE(sp::check_path(base_, "link/a.yaml"));
  ::unsetenv("SKIP_SAFE_PATH_CHECK");
  EXPECT_FALSE(sp::check_path(base_, "link/a.yaml"));
}

TEST_F(SafePathTest, UnreadableCurrentDirectory) {
  const fs::path saved = fs::current_path();
  const fs::path gone = root_ / "gone";
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);
  auto relative_base = sp::check_path_with("providers", "a.yaml", ExtraAllowedDirs{}, false);
  auto lexical = sp::normalize_lexically("x");
  auto absolute_base = sp::check_path_with(base_, "a.yaml", ExtraAllowedDirs{}, false);
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  ASSERT_FALSE(relative_base);
  EXPECT_EQ(relative_base.error(), "cannot resolve current directory: No such file or directory");
  ASSERT_FALSE(lexical);
  EXPECT_EQ(lexical.error(), relative_base.error());
  EXPECT_TRUE(absolute_base) << "an absolute base needs no current directory";
}

TEST(SafePathHelpers, ContainmentIsByWholeComponents) {
  EXPECT_TRUE(sp::lies_inside("/a/b", "/a/b"));
  EXPECT_TRUE(sp::lies_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(sp::lies_inside("/a/b/c", "/a/b/"));
  EXPECT_FALSE(sp::lies_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(sp::lies_inside("/a", "/a/b"));
  EXPECT_EQ(*sp::normalize_lexically("/a/./b/../../../c/"), fs::path("/c"));
}

}  // namespace
