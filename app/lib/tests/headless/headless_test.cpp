// The headless window and shortcut hosts.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

#include "pendra_app/headless.hpp"

namespace {

using namespace pendra_app;

TEST(HeadlessWindow, LogsEachRequestAndCountsShows) {
  koru_common::log::Capture logs;
  HeadlessWindow window("http://127.0.0.1:1/index.html");
  EXPECT_EQ(window.current_url(), "http://127.0.0.1:1/index.html");
  EXPECT_TRUE(window.hide());
  EXPECT_FALSE(window.visible());
  EXPECT_TRUE(window.show());
  EXPECT_TRUE(window.show());
  EXPECT_TRUE(window.visible());
  EXPECT_TRUE(window.resize(1280, 800));
  EXPECT_TRUE(window.navigate("http://127.0.0.1:1/pendra/index.html?v=2"));
  EXPECT_EQ(window.show_requests(), 2u);
  EXPECT_EQ(window.current_url(), "http://127.0.0.1:1/pendra/index.html?v=2");
  EXPECT_EQ(logs.count(koru_common::log::Level::Info, "WINDOW: show"), 2u);
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Info, "WINDOW: hide"));
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Info, "WINDOW: resize 1280x800"));
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Info, "WINDOW: navigate http://127.0.0.1:1/pendra/index.html?v=2"));
}

TEST(HeadlessShortcuts, RecordsRegistrationsAndRefusesTakenKeys) {
  HeadlessShortcuts keys({.taken = {"Ctrl+Shift+T"}});
  EXPECT_TRUE(keys.register_shortcut("Ctrl+Shift+P"));
  auto taken = keys.register_shortcut("Ctrl+Shift+T");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("Ctrl+Shift+T"), std::string::npos);
  EXPECT_TRUE(keys.register_shortcut("Ctrl+Shift+R"));
  EXPECT_FALSE(keys.register_shortcut("Ctrl+Shift+P"));  // already ours
  EXPECT_EQ(keys.registered(), (std::vector<std::string>{"Ctrl+Shift+P", "Ctrl+Shift+R"}));
  EXPECT_TRUE(keys.unregister_shortcut("Ctrl+Shift+P"));
  EXPECT_FALSE(keys.unregister_shortcut("Ctrl+Shift+P"));
  EXPECT_FALSE(keys.unregister_shortcut("Ctrl+Shift+T"));
  EXPECT_EQ(keys.registered(), std::vector<std::string>{"Ctrl+Shift+R"});
}

TEST(HeadlessShortcuts, WithoutKeysEveryRegistrationFailsAndNoneIsKept) {
  HeadlessShortcuts none({.taken = {}, .unavailable = true});
  for (const char* key : {"Ctrl+Shift+P", "Ctrl+Shift+T", "Ctrl+Shift+R"}) {
    auto registered = none.register_shortcut(key);
    ASSERT_FALSE(registered) << key;
    EXPECT_EQ(registered.error(), kNoHotkeysText);
  }
  EXPECT_TRUE(none.registered().empty());
  EXPECT_FALSE(none.unregister_shortcut("Ctrl+Shift+P"));
}

}  // namespace
