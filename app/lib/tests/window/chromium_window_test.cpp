// The browser window's own rules: which program it runs, and a browser that
// never opens its window, on a start limit the test sets.

#include <signal.h>

#include <cerrno>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_test/env_var.hpp>
#include <koru_test/peer_process.hpp>

#include "window/chromium_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace log = koru_common::log;
using pendra_app::ChromiumWindow;
using pendra_app::find_chromium;

std::filesystem::path script(const koru_test::TempDir& dir, const std::string& name, const std::string& body,
                             bool executable = true) {
  auto p = dir.write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, executable ? std::filesystem::perms::owner_all : std::filesystem::perms::owner_read);
  return p;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs the loop until `done` holds, for at most `limit`.
template <class F>
bool run_until(asio::io_context& loop, F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    loop.restart();
    loop.run_for(10ms);
  }
  return done();
}

TEST(FindChromium, TheSettingOrChromiumOnPath) {
  koru_test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto on_path = script(koru_test::TempDir(), "x", "");  // removed at once: never found
  const auto chromium = script(dir, "bin/chromium", "");
  const auto other = script(dir, "bin/other-browser", "");
  const auto plain_file = script(dir, "bin/not-a-program", "", false);
  koru_test::EnvVar path("PATH", ":" + bin.string());  // an empty entry is not the working folder
  struct Case {
    const char* setting;
    std::optional<std::filesystem::path> want;
  };
  const std::string other_text = other.string(), plain_text = plain_file.string(), gone_text = on_path.string();
  for (const Case& c : {
           Case{nullptr, chromium},
           Case{"", chromium},
           Case{"other-browser", other},
           Case{other_text.c_str(), other},
           Case{plain_text.c_str(), std::nullopt},
           Case{"not-a-program", std::nullopt},
           Case{gone_text.c_str(), std::nullopt},
           Case{"missing-browser", std::nullopt},
       }) {
    EXPECT_EQ(find_chromium(c.setting), c.want) << (c.setting ? c.setting : "(none)");
  }
  std::filesystem::remove(chromium);
  EXPECT_EQ(find_chromium(nullptr), std::nullopt);
}

// A browser that keeps its pipe open and says nothing (or nothing we
// understand) is ended after the start limit (SIGTERM, or SIGKILL when it
// ignores that); requests meanwhile answer, and the next show starts it again.
TEST(ChromiumWindow, ABrowserThatNeverOpensItsWindowIsEndedAndShowStartsItAgain) {
  struct Case {
    const char* name;
    const char* body;
  };
  const char* babbling =
      "printf 'not json\\0{\"id\":\"1\"}\\0{\"method\":7}\\0"
      "{\"method\":\"Target.targetCreated\",\"params\":{\"targetInfo\":{\"type\":[]}}}\\0' >&4\n"
      "exec sleep 30\n";
  for (const Case& c : {Case{"silent", "exec sleep 30\n"}, Case{"deaf", "trap '' TERM\nexec sleep 30\n"},
                        Case{"babbling", babbling}}) {
    SCOPED_TRACE(c.name);
    koru_test::TempDir dir;
    log::Capture capture;
    asio::io_context loop;
    pendra_app::ChromiumOptions options;
    options.binary = script(dir, c.name, c.body);
    options.profile = dir.path() / "profile";
    options.boot_url = [] { return std::string("http://127.0.0.1:1/boot?t=secret"); };
    options.page_url = "http://127.0.0.1:1/index.html";
    options.start_limit = 200ms;
    options.end_limit = 100ms;
    pid_t second = -1;
    {
      ChromiumWindow window(loop.get_executor(), options);
      ASSERT_TRUE(window.show());
      const pid_t first = window.browser_pid();
      ASSERT_GT(first, 0);
      EXPECT_EQ(std::filesystem::status(options.profile).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
      EXPECT_TRUE(window.hide());
      EXPECT_TRUE(window.navigate("http://127.0.0.1:1/pendra/index.html"));
      EXPECT_FALSE(window.window_up());
      ASSERT_TRUE(run_until(loop, [&] { return window.browser_pid() == -1; }));
      EXPECT_TRUE(capture.contains(log::Level::Error, "WINDOW: the browser did not open its window in time"));
      EXPECT_TRUE(run_until(loop, [&] { return gone(first); }));
      // Nothing runs now; the requests answer and keep what they were asked.
      EXPECT_TRUE(window.resize(400, 760));
      EXPECT_TRUE(window.center());
      EXPECT_TRUE(window.focus());
      EXPECT_EQ(window.browser_pid(), -1);
      EXPECT_EQ(window.current_url(), "http://127.0.0.1:1/pendra/index.html");
      ASSERT_TRUE(window.show());
      second = window.browser_pid();
      EXPECT_GT(second, 0);
      EXPECT_NE(second, first);
    }
    // Ending the window ends its browser.
    EXPECT_TRUE(gone(second));
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
  }
}

TEST(ChromiumWindow, AProgramThatCannotBeStartedIsAnError) {
  koru_test::TempDir dir;
  log::Capture capture;
  asio::io_context loop;
  pendra_app::ChromiumOptions options;
  options.binary = dir.path() / "no-such-browser";
  options.profile = dir.path() / "profile";
  ChromiumWindow window(loop.get_executor(), options);
  EXPECT_FALSE(window.show());
  EXPECT_TRUE(capture.contains(log::Level::Error, "WINDOW: the browser could not be started"));
  EXPECT_EQ(window.browser_pid(), -1);
}

// A browser that speaks just enough of the debugging protocol to open its
// window, and dies on a request to show it while it has been started no more
// than `dies` times (its starts are counted in a file beside it).
std::filesystem::path dying_browser(const koru_test::TempDir& dir, int dies) {
  const auto starts = (dir.path() / "starts").string();
  const std::string head = "#!/usr/bin/python3\nimport json, os\nwith open('" + starts +
                           "', 'a') as f: f.write('x')\ndying = os.path.getsize('" + starts +
                           "') <= " + std::to_string(dies) + "\n";
  const auto p = dir.write("browser", head + R"(
def send(m): os.write(4, json.dumps(m).encode() + b'\0')
buf = b''
while True:
    chunk = os.read(3, 65536)
    if not chunk: break
    buf += chunk
    while b'\0' in buf:
        raw, buf = buf.split(b'\0', 1)
        m = json.loads(raw)
        method, bounds = m.get('method'), m.get('params', {}).get('bounds', {})
        if method == 'Browser.setWindowBounds' and bounds.get('windowState') == 'normal' and dying:
            os._exit(0)
        result = {'sessionId': 'S'} if method == 'Target.attachToTarget' else \
                 {'windowId': 1} if method == 'Browser.getWindowForTarget' else {}
        send({'id': m['id'], 'result': result})
        if method == 'Target.setDiscoverTargets':
            send({'method': 'Target.targetCreated',
                  'params': {'targetInfo': {'targetId': 'T', 'type': 'page', 'url': 'data:text/html,'}}})
)");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// The user asks for the window after the browser died and before its pipe
// told us: the show is not lost, the browser is started again for it. One
// that dies on that show too stays ended until the next show.
TEST(ChromiumWindow, ABrowserThatEndsWithAShowOnItsWayIsStartedAgainOnce) {
  struct Case {
    int dies;
    bool shown_in_the_end;
  };
  for (const Case c : {Case{1, true}, Case{100, false}}) {
    SCOPED_TRACE(c.dies);
    koru_test::TempDir dir;
    log::Capture capture;
    asio::io_context loop;
    pendra_app::ChromiumOptions options;
    options.binary = dying_browser(dir, c.dies);
    options.profile = dir.path() / "profile";
    options.boot_url = [] { return std::string("http://127.0.0.1:1/boot?t=secret"); };
    options.page_url = "http://127.0.0.1:1/index.html";
    options.end_limit = 100ms;
    ChromiumWindow window(loop.get_executor(), options);
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(window.hide());
    ASSERT_TRUE(run_until(loop, [&] { return window.window_up(); }));
    const pid_t first = window.browser_pid();
    ASSERT_TRUE(window.show());
    ASSERT_TRUE(run_until(loop, [&] { return gone(first) && window.browser_pid() != first; }));
    EXPECT_TRUE(capture.contains(log::Level::Info, "WINDOW: the browser ended before it showed the window"));
    if (c.shown_in_the_end) {
      EXPECT_TRUE(run_until(loop, [&] { return window.window_up(); }));
      loop.restart();
      loop.run_for(100ms);  // the show's answer
      EXPECT_TRUE(window.window_up());
    } else {
      EXPECT_TRUE(run_until(loop, [&] { return window.browser_pid() == -1 && !window.window_up(); }));
      EXPECT_EQ(capture.count(log::Level::Warn, "WINDOW: the browser ended"), 2u);
    }
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "starts"), 2u);
  }
}

}  // namespace
