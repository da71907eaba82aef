// The X11 shortcuts against a real X server (Xvfb): key presses that
// xdotool sends, with and without the lock keys, reach the handler as down
// and up; a shortcut another client grabbed first is refused and the others
// still register.

#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hotkeys/x11_shortcuts.hpp"
#include "koru_test/require_peer.hpp"
#include "support/desktop.hpp"

namespace {

using namespace std::chrono_literals;
using pendra_app::KeyState;
using pendra_app::X11Shortcuts;

class X11ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::find_program("Xvfb") && koru_test::find_program("xdotool"),
                      "Xvfb or xdotool is not installed (scripts/setup)");
    x = pendra_test::Xvfb::start(dir.path());
    ASSERT_TRUE(x);
    const char* before = std::getenv("DISPLAY");
    if (before != nullptr) saved = before;
    ::setenv("DISPLAY", x->display.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("DISPLAY", saved->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

  std::unique_ptr<X11Shortcuts> open() {
    auto s = X11Shortcuts::open(loop.get_executor(), [this](std::string_view key, KeyState state) {
      std::lock_guard g(mu);
      seen.push_back(fmt::format("{} {}", key, state == KeyState::Down ? "down" : "up"));
    });
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
  }
  void press(const std::string& keys) {
    koru_test::command_output(fmt::format("DISPLAY={} timeout 10 xdotool {} 2>&1", x->display, keys));
  }
  // Runs the loop until `n` events came (10 s at most); what came.
  std::vector<std::string> events(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard g(mu);
        if (seen.size() >= n) break;
      }
      loop.restart();
      loop.run_for(20ms);
    }
    std::lock_guard g(mu);
    return std::exchange(seen, {});
  }

  koru_test::TempDir dir;
  std::unique_ptr<pendra_test::Xvfb> x;
  std::optional<std::string> saved;
  asio::io_context loop;
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(X11ShortcutsTest, PressesReachTheHandlerWhateverTheLocks) {
  auto s = open();
  ASSERT_TRUE(s);
  for (const char* key : {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"}) ASSERT_TRUE(s->register_shortcut(key)) << key;

  struct Case {
    const char* keys;  // xdotool's arguments
    std::vector<std::string> want;
  } cases[] = {
      {"key ctrl+shift+r", {"Ctrl+Shift+R down", "Ctrl+Shift+R up"}},
      {"key ctrl+shift+p", {"Ctrl+Shift+P down", "Ctrl+Shift+P up"}},
      // CapsLock on, then NumLock on as well, then CapsLock off again.
      {"key Caps_Lock key ctrl+shift+t", {"Ctrl+Shift+T down", "Ctrl+Shift+T up"}},
      {"key Num_Lock key ctrl+shift+t", {"Ctrl+Shift+T down", "Ctrl+Shift+T up"}},
      {"key Caps_Lock key ctrl+shift+r", {"Ctrl+Shift+R down", "Ctrl+Shift+R up"}},
      {"key Num_Lock", {}},
  };
  for (const auto& c : cases) {
    press(c.keys);
    EXPECT_EQ(events(c.want.size()), c.want) << c.keys;
  }
  // Keys that are not ours reach nobody here.
  press("key ctrl+r key shift+r key ctrl+shift+x");
  press("key ctrl+shift+r");
  EXPECT_EQ(events(2), (std::vector<std::string>{"Ctrl+Shift+R down", "Ctrl+Shift+R up"}));

  // Given back: no more events.
  ASSERT_TRUE(s->unregister_shortcut("Ctrl+Shift+R"));
  press("key ctrl+shift+r key ctrl+shift+p");
  EXPECT_EQ(events(2), (std::vector<std::string>{"Ctrl+Shift+P down", "Ctrl+Shift+P up"}));
}

TEST_F(X11ShortcutsTest, AShortcutHeldElsewhereIsRefusedAndTheOthersStillWork) {
  auto other = open();  // another program's connection
  ASSERT_TRUE(other && other->register_shortcut("Ctrl+Shift+T"));
  auto ours = open();
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ours->register_shortcut("Ctrl+Shift+P"));
  const auto taken = ours->register_shortcut("Ctrl+Shift+T");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Ctrl+Shift+T is already registered by another program");
  EXPECT_TRUE(ours->register_shortcut("Ctrl+Shift+R"));
  // Nothing of the refused grab stays: the other program keeps its key.
  other.reset();
  EXPECT_TRUE(ours->register_shortcut("Ctrl+Shift+T"));

  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {"Ctrl+Shift+P", "Ctrl+Shift+P is already registered"},
      {"Ctrl+Shift+", "Ctrl+Shift+: the key must be one letter or digit"},
      {"Hyper+P", "Hyper+P: unknown modifier hyper"},
      {"Ctrl+Shift+F1", "Ctrl+Shift+F1: the key must be one letter or digit"},
  };
  for (const auto& c : refused) {
    const auto r = ours->register_shortcut(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(ours->unregister_shortcut("Ctrl+Shift+X").error(), "Ctrl+Shift+X is not registered");
  press("key ctrl+shift+t");
  EXPECT_EQ(events(2), (std::vector<std::string>{"Ctrl+Shift+T down", "Ctrl+Shift+T up"}));
}

}  // namespace
