// The core's data folder, its download user agent and the temporary-file sweep.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "koru_common/data_folder.hpp"
#include "koru_common/fs.hpp"
#include "koru_common/user_agent.hpp"
#include "koru_test/env_var.hpp"
#include "koru_test/peer_process.hpp"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace koru_common;

namespace {

using koru_test::EnvVar;

using koru_test::TempDir;

// A file `name` in `dir` last written `age` ago.
stdfs::path touch(const TempDir& dir, const std::string& name, std::chrono::seconds age) {
  const stdfs::path p = dir.write(name, "x");
  // The time is set after the write, because writing would move it back to the present.
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - age);
  return p;
}

}  // namespace

// XDG_CONFIG_HOME wins when both variables are given, and "koru" is added to it directly. With
// HOME alone, ".config" goes in between, and with neither the folder is relative to the working
// directory. Each case has its own block so that its EnvVar objects are gone before the next one
// starts.
TEST(ConfigDir, EnvironmentFallbacks) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/tmp/xdg-home");
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(data_folder::config_dir(), stdfs::path("/tmp/xdg-home/koru"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", "/home/someone");
    EXPECT_EQ(data_folder::config_dir(), stdfs::path("/home/someone/.config/koru"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", nullptr);
    EnvVar home("HOME", nullptr);
    EXPECT_EQ(data_folder::config_dir(), stdfs::path("./koru"));
  }
}

TEST(UserAgent, OverrideIsCheckedAndTrimmed) {
  // An override is trimmed and then used if something is left and it holds no control character
  // other than tab; otherwise the default applies. Trimming covers Unicode spaces such as U+3000,
  // and non-ASCII text inside is kept. The NUL case is joined from parts because a plain literal
  // would end at the zero.
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "koru/0.30.0"},
      {"  my-agent/1.0\t ", "my-agent/1.0"},
      {"tab\tinside", "tab\tinside"},
      {"Agent \u00e9\u4e2d", "Agent \u00e9\u4e2d"},
      {"line\nfeed", "koru/0.30.0"},
      {"del\x7f", "koru/0.30.0"},
      {"nul" + std::string(1, '\0') + "x", "koru/0.30.0"},
      {"   ", "koru/0.30.0"},
      {"\u3000wide\u3000", "wide"},
  };
  for (const auto& c : cases) {
    user_agent::set_user_agent_override("previous");  // every call drops the previous override
    user_agent::set_user_agent_override(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(*user_agent::default_user_agent(), c.want) << (c.value ? *c.value : "<none>");
  }
  // The override outlives the loop, so it is cleared here to give later tests the default again.
  user_agent::set_user_agent_override(std::nullopt);
  EXPECT_EQ(user_agent::default_user_agent()->size(), 11u);
}

// A temporary file of the target is named either target.tmp or target.N.N.tmp with two numbers,
// and a leading plus sign is accepted in a number. The target itself is just as old but does not
// match, so it stays.
TEST(SweepStaleTempFiles, RemovesOnlyOldTempFilesOfTheTarget) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  touch(dir, "state.json", 1h);
  touch(dir, "state.json.tmp", 1h);
  touch(dir, "state.json.4120.7.tmp", 1h);
  touch(dir, "state.json.+1.+2.tmp", 1h);
  // Near misses that must survive: a wrong ending or letter case, another target, one or three
  // numbers where two are needed, an empty or non-numeric part, and a number too large for 64
  // bits.
  const std::string kept[] = {"state.json.tmp.bak",
                              "state.json.x1.2.tmp",
                              "other.json.tmp",
                              "state.json.1.tmp",
                              "state.json.1.2.3.tmp",
                              "state.json..tmp",
                              "state.json.99999999999999999999.1.tmp",
                              "state.jsonx.tmp",
                              "state.json.1.2.TMP"};
  for (const auto& name : kept) touch(dir, name, 1h);
  touch(dir, "state.json.5.5.tmp", 0s);  // fresh: still being written

  EXPECT_EQ(fs::sweep_stale_temp_files(target, std::chrono::minutes(10)), 3u);
  EXPECT_FALSE(stdfs::exists(dir.path() / "state.json.tmp"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "state.json.4120.7.tmp"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "state.json.+1.+2.tmp"));
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_TRUE(stdfs::exists(dir.path() / "state.json.5.5.tmp"));
  for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(dir.path() / name)) << name;
}

TEST(SweepStaleTempFiles, KeepPathFutureTimesAndMissingFolders) {
  TempDir dir;
  const auto target = dir.path() / "cache.bin";
  const auto keep = touch(dir, "cache.bin.1.1.tmp", 1h);
  const auto future = dir.path() / "cache.bin.tmp";
  // The stream closes at once, so no later flush can overwrite the time set on the next line.
  std::ofstream(future) << "x";
  // A time in the future means the file has no positive age, so it stays even under a limit of one
  // second.
  stdfs::last_write_time(future, stdfs::file_time_type::clock::now() + 1h);
  // As old as the kept file but not named as the keep path, so its removal shows that the sweep
  // really ran.
  touch(dir, "cache.bin.2.2.tmp", 1h);

  // The keep path is compared by its canonical form.
  EXPECT_EQ(fs::sweep_stale_temp_files(target, 1s, dir.path() / "." / "cache.bin.1.1.tmp"), 1u);
  EXPECT_TRUE(stdfs::exists(keep));
  EXPECT_TRUE(stdfs::exists(future));
  EXPECT_FALSE(stdfs::exists(dir.path() / "cache.bin.2.2.tmp"));

  // Only a strictly greater age removes a file.
  EXPECT_EQ(fs::sweep_stale_temp_files(target, 2h), 0u);
  // No keep path was passed this time; the file survives because one hour is below the two-hour
  // limit.
  EXPECT_TRUE(stdfs::exists(keep));

  // A folder that does not exist counts as nothing to sweep and gives 0.
  EXPECT_EQ(fs::sweep_stale_temp_files(dir.path() / "missing" / "x.json", 0s), 0u);
  EXPECT_EQ(fs::sweep_stale_temp_files(dir.path() / "", 0s), 0u);  // no file name
}
