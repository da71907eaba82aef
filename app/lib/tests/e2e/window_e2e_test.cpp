// The program `pendra` with its window: the system's Chromium on a desktop
// of the test's own (Xvfb with openbox as its window manager, a private
// session bus), driven
// through the door's window commands and watched from outside with xdotool.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <koru_test/peer_process.hpp>

#include "koru_test/require_peer.hpp"
#include "support/desktop.hpp"
#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using pendra_test::eventually;
using pendra_test::log_file;
using pendra_test::read_file;

using namespace std::chrono_literals;
using koru_test::command_output;
using koru_test::find_program;
using pendra_test::Home;
using pendra_test::PendraProcess;

std::string log_text(const Home& home) { return read_file(log_file(home)); }


// The test's own desktop (an X server and a session bus) with a window
// manager, all ended with the object.
class Display {
 public:
  explicit Display(const Home& home) : home_(home) {
    desk_ = pendra_test::Desktop::start(home, {.screen = "1600x1000x24"});
    if (!desk_) return;
    // The window manager is up once it names itself on the root window; one
    // that ends before that (a loaded machine) is started again.
    for (int attempt = 0; attempt < 3 && !managed(); ++attempt) {
      wm_ = koru_test::Peer::start({"/usr/bin/env", "DISPLAY=" + name(), "HOME=" + home.home().string(),
                                    *find_program("openbox")},
                                   home.root() / "desktop" / ("openbox-" + std::to_string(attempt) + ".log"));
      eventually([&] { return managed() || !wm_ || !wm_->running(); }, 30s);
    }
  }
  bool up() const { return desk_ && desk_->display_up() && managed(); }
  // What the servers printed, for a display that did not come up.
  std::string logs() const { return pendra_test::Desktop::logs(home_); }
  const std::string& name() const { return desk_->display(); }
  // The program's environment on this desktop; without `bus`, on none.
  std::map<std::string, std::string> env(bool bus) const {
    auto out = desk_->env();
    if (!bus) out["DBUS_SESSION_BUS_ADDRESS"] = "";
    return out;
  }

  // A command's output with DISPLAY set to ours.
  std::string x(const std::string& command) const {
    return command_output("DISPLAY=" + name() + " " + command);
  }
  // Our page's windows: every one, or the viewable ones only.
  std::vector<std::string> windows(bool viewable) const {
    std::istringstream ids(x(std::string("xdotool search ") + (viewable ? "--onlyvisible " : "") +
                             "--name '^Pendra$' 2>/dev/null"));
    std::vector<std::string> out;
    // The browser's only: GTK's own windows in the program (the tray's)
    // carry the name too.
    for (std::string id; ids >> id;)
      if (x("xprop -id " + id + " WM_CLASS 2>/dev/null").find("\"Chromium\"") != std::string::npos) out.push_back(id);
    return out;
  }
  // The one viewable window, or empty.
  std::string shown() const {
    auto w = windows(true);
    return w.size() == 1 ? w.front() : std::string();
  }
  bool hidden() const { return !windows(false).empty() && windows(true).empty(); }
  bool none() const { return windows(false).empty(); }

 private:
  bool managed() const {
    return wm_ && wm_->running() && x("wmctrl -m 2>/dev/null").find("Name: Openbox") != std::string::npos;
  }

  const Home& home_;
  std::unique_ptr<pendra_test::Desktop> desk_;
  std::unique_ptr<koru_test::Peer> wm_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
// The window's size and its place on the screen (xwininfo's absolute corner).
Geometry geometry(const Display& d, const std::string& id) {
  const std::string info = d.x("xwininfo -id " + id);
  auto field = [&](std::string_view name) {
    const auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The process of the `nth` browser whose window opened, as the program logs
// it, or 0 before that one opened.
pid_t browser_pid(const Home& home, std::size_t nth = 1) {
  constexpr std::string_view kOpen = "WINDOW: browser window open pid=";
  const std::string log = log_text(home);
  pid_t pid = 0;
  std::size_t seen = 0;
  for (auto at = log.find(kOpen); at != std::string::npos && seen < nth; at = log.find(kOpen, at + 1), ++seen)
    pid = std::atoi(log.c_str() + at + kOpen.size());
  return seen == nth ? pid : 0;
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "chromium", "dbus-daemon"})
      KORU_REQUIRE_PEER(find_program(name), std::string(name) + " is not installed (scripts/setup installs it)");
  }

  // The program on a desktop of the home's own: with its session bus, or
  // (`bus` false) with none at all, as a bare X session has.
  std::unique_ptr<PendraProcess> start(const Home& home, bool bus = true) {
    display_ = std::make_unique<Display>(home);
    if (!display_->up()) {
      ADD_FAILURE() << "no X server, session bus or window manager came up\n" << display_->logs();
      return nullptr;
    }
    auto env = display_->env(bus);
    env.emplace("PENDRA_CHROMIUM", *find_program("chromium"));
    return PendraProcess::start(
        home, {.args = {"--data-dir", home.data().string()}, .env = std::move(env), .headless_data_dir = false});
  }
  nlohmann::json window(PendraProcess& p, const std::string& action) {
    return p.call("pendra_window", {{"action", action}});
  }

  std::unique_ptr<Display> display_;
};

TEST_F(WindowProgram, HidesShowsSizesAndReopensAfterTheUserClosedIt) {
  Home home;
  auto p = start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  // The browser opens the page through the door.
  // (Taken in the same look: a window just mapped may be unmapped a moment.)
  std::string first;
  ASSERT_TRUE(eventually([&] { return !(first = display_->shown()).empty(); }, 60s)) << log_text(home);
  pid_t browser = 0;
  ASSERT_TRUE(eventually([&] { return (browser = browser_pid(home)) > 0; })) << log_text(home);
  EXPECT_EQ(std::filesystem::status(home.data() / "chromium").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The token of the boot address stays out of the log and off the browser's
  // command line, which every local user can read.
  const std::string token = p->boot_line().substr(p->boot_line().find("t=") + 2);
  EXPECT_EQ(log_text(home).find(token), std::string::npos);
  const std::string command_line = read_file("/proc/" + std::to_string(browser) + "/cmdline");
  EXPECT_NE(command_line.find("--remote-debugging-pipe"), std::string::npos) << command_line;
  EXPECT_EQ(command_line.find(token), std::string::npos);

  for (const std::string action : {"hide", "minimize"}) {
    EXPECT_EQ(window(*p, action), nlohmann::json({{"ok", nullptr}})) << action;
    EXPECT_TRUE(eventually([&] { return display_->hidden(); })) << action;
    EXPECT_EQ(window(*p, "show"), nlohmann::json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually([&] { return display_->shown() == first; })) << action;
    // Shown with the focus.
    EXPECT_TRUE(eventually([&] { return display_->x("xdotool getactivewindow") == first; })) << action;
  }

  // Both sizes, each centred on the 1600 x 1000 screen. The size is the
  // page's: the browser's own strip above it comes on top.
  struct Size {
    const char* action;
    int width, height;
  };
  for (const Size s : {Size{"resize-sm", 400, 760}, Size{"resize-full", 1280, 800}}) {
    EXPECT_EQ(window(*p, s.action), nlohmann::json({{"ok", nullptr}})) << s.action;
    Geometry g;
    EXPECT_TRUE(eventually([&] {
      g = geometry(*display_, first);
      return g.width == s.width && g.height > s.height && g.height < s.height + 120 &&
             std::abs(g.x - (1600 - g.width) / 2) <= 40 && std::abs(g.y - (1000 - g.height) / 2) <= 60;
    })) << s.action << ": " << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
  }

  // The user closes the window: the program goes on, the window counts as
  // hidden, and show opens it again on the page.
  display_->x("wmctrl -i -c " + first);
  EXPECT_TRUE(eventually([&] { return display_->none(); })) << log_text(home);
  EXPECT_TRUE(eventually([&] { return process_gone(browser); }));
  EXPECT_TRUE(p->call("pendra_stats", nlohmann::json::object()).contains("ok"));
  EXPECT_EQ(window(*p, "hide"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(display_->none());
  EXPECT_EQ(window(*p, "show"), nlohmann::json({{"ok", nullptr}}));
  std::string second;
  ASSERT_TRUE(eventually([&] { return !(second = display_->shown()).empty(); }, 60s)) << log_text(home);
  pid_t reopened = 0;
  EXPECT_TRUE(eventually([&] { return (reopened = browser_pid(home, 2)) > 0; })) << log_text(home);
  // The reopened browser got through the door again (a new browser has no
  // cookie): the page itself is shown, with its title.
  EXPECT_EQ(display_->x("xdotool getwindowname " + second), "Pendra");

  EXPECT_EQ(p->terminate(), 0) << p->output();
  EXPECT_TRUE(eventually([&] { return process_gone(reopened); }, 10s)) << "the browser outlived the program";
  const std::string log = log_text(home);
  EXPECT_NE(log.find("WINDOW: close requested, hiding to tray instead"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(WindowProgram, StartsHiddenWithMinimizeOnStartAndAChromiumThatEndsOnItsOwnIsRestartedByShow) {
  Home home;
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "app_settings.json") << R"({"minimize_on_start":true})";
  auto p = start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  ASSERT_TRUE(eventually([&] { return display_->hidden(); }, 60s)) << log_text(home);
  pid_t browser = 0;
  ASSERT_TRUE(eventually([&] { return (browser = browser_pid(home)) > 0; })) << log_text(home);
  ::kill(browser, SIGKILL);
  EXPECT_TRUE(eventually([&] { return display_->none(); }));
  EXPECT_TRUE(p->call("pendra_stats", nlohmann::json::object()).contains("ok"));
  EXPECT_EQ(window(*p, "show"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !display_->shown().empty(); }, 60s)) << log_text(home);
  EXPECT_NE(log_text(home).find("WINDOW: the browser ended"), std::string::npos) << log_text(home);
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

// A bare X session has no session bus (and no dbus-launch to start one):
// the tray cannot register, and the program still shows its window and ends
// cleanly, leaving nothing behind.
TEST_F(WindowProgram, RunsWithoutASessionBusAndExitsCleanly) {
  Home home;
  auto p = start(home, false);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  EXPECT_TRUE(eventually([&] { return !display_->shown().empty(); }, 60s)) << log_text(home);
  EXPECT_TRUE(p->call("pendra_stats", nlohmann::json::object()).contains("ok"));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

// Without a usable browser the program runs as it does headless: the error
// is in the log and the door and the window commands answer.
TEST(WindowProgramWithoutBrowser, LogsTheErrorAndGoesOn) {
  koru_test::TempDir dir;
  const auto closes_its_pipe = dir.write("closes-its-pipe", "#!/bin/sh\nexec 3<&- 4>&-\nexec sleep 30\n");
  std::filesystem::permissions(closes_its_pipe, std::filesystem::perms::owner_all);
  struct Case {
    std::string browser;
    std::string error;
  };
  for (const Case& c : {Case{(dir.path() / "missing").string(), "WINDOW: no browser found; running without a window"},
                        Case{closes_its_pipe.string(), "WINDOW: the browser ended before its window opened"}}) {
    Home home;
    // A display, so that the window is tried; no X one, so no tray either.
    auto p = PendraProcess::start(home, {.args = {"--data-dir", home.data().string()},
                                         .env = {{"PENDRA_CHROMIUM", c.browser}, {"WAYLAND_DISPLAY", "wayland-none"}},
                                         .headless_data_dir = false});
    ASSERT_TRUE(p && p->boot()) << c.browser << (p ? p->output() : "");
    EXPECT_TRUE(eventually([&] { return log_text(home).find(c.error) != std::string::npos; })) << log_text(home);
    for (const char* action : {"show", "hide", "resize-sm"})
      EXPECT_TRUE(p->call("pendra_window", {{"action", action}}).contains("ok")) << c.browser << action;
    EXPECT_TRUE(p->call("pendra_stats", nlohmann::json::object()).contains("ok"));
    EXPECT_EQ(p->terminate(), 0) << p->output();
  }
}

}  // namespace
