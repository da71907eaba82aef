// The first start, as a new user meets it: `pendra --help` and
// `--version`, and `pendra` started with no option on a machine without a
// display (as scripts/run starts it).

#include <gtest/gtest.h>

#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using pendra_test::Home;
using pendra_test::PendraProcess;
using pendra_test::read_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the program keeps its data when it is given no --data-dir.
fs::path user_data(const Home& home) { return home.home() / ".config" / "Pendra"; }

TEST(FirstStart, HelpAndVersionAnswerAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;
  };
  for (const Case& c : {Case{{"--help"}, "usage: pendra [--headless]"}, Case{{"--version"}, "pendra 0.2.0\n"},
                        Case{{"--headless", "--help"}, "usage: pendra [--headless]"}}) {
    Home home;
    auto p = PendraProcess::start(home, {.args = c.args, .headless_data_dir = false});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(), 0) << c.args[0] << p->output();
    EXPECT_EQ(p->stdout_text().rfind(c.starts_with, 0), 0u) << p->output();
    EXPECT_EQ(p->output(), p->stdout_text()) << "nothing on the standard error";
    // No instance was started: no data folder, no log, no lock.
    EXPECT_FALSE(fs::exists(user_data(home))) << c.args[0];
    EXPECT_TRUE(fs::is_empty(home.runtime())) << c.args[0];
  }
  Home home;
  auto p = PendraProcess::start(home, {.args = {"--help"}, .headless_data_dir = false});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->wait_exit(), 0);
  for (const char* option : {"--headless", "--data-dir", "--allow-fetch-from", "--version", "WAYLAND_DISPLAY"})
    EXPECT_NE(p->stdout_text().find(option), std::string::npos) << option;
}

// With neither DISPLAY nor WAYLAND_DISPLAY (unset or empty) the program does
// not try a browser or a tray: it runs headless in the user's data folder
// and says where to go.
TEST(FirstStart, WithoutADisplayRunsHeadlessAndSaysWhereToGo) {
  koru_test::TempDir dir;
  const auto started = dir.path() / "browser-started";
  const auto browser = dir.write("browser", "#!/bin/sh\necho \"$@\" > " + started.string() + "\nexec sleep 30\n");
  // Home's environment leaves both out; this one sets them, empty.
  const auto empty_display = dir.write(
      "empty-display", "#!/bin/sh\nDISPLAY= WAYLAND_DISPLAY= exec " + std::string(PENDRA_BINARY) + " \"$@\"\n");
  for (const auto& script : {browser, empty_display}) fs::permissions(script, fs::perms::owner_all);
  for (const fs::path& program : {fs::path(), empty_display}) {
    Home home;
    auto p = PendraProcess::start(
        home, {.env = {{"PENDRA_CHROMIUM", browser.string()}}, .headless_data_dir = false, .program = program});
    ASSERT_TRUE(p && p->boot()) << program << (p ? p->output() : "");
    const std::string said = p->output();
    EXPECT_NE(said.find("no display (neither DISPLAY nor WAYLAND_DISPLAY), running without a window"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("open the boot address above in a browser"), std::string::npos) << said;
    EXPECT_EQ(p->stdout_text(), p->boot_line() + "\n");
    // The page is served, the window commands answer, and no browser came.
    EXPECT_TRUE(p->call("pendra_window", {{"action", "show"}}).contains("ok"));
    EXPECT_EQ(p->terminate(), 0) << p->output();
    EXPECT_FALSE(fs::exists(started)) << program << read_file(started);
    const std::string log = read_file(user_data(home) / "logs" / "tarvo-runtime.log");
    EXPECT_NE(log.find("APP_START: no display"), std::string::npos) << log;
    EXPECT_EQ(log.find("no tray icon"), std::string::npos) << log;
  }
}

}  // namespace
