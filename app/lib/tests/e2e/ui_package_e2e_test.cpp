// UI packages through the program `pendra`: the update base address and the
// test CA are settings, the page asks for an update through the door, and
// the next start serves the installed package under /pendra/, hands the
// window over at the first saved preferences and takes its confirmation.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <koru_common/base64.hpp>
#include <koru_test/require_peer.hpp>

#include "support/pendra_process.hpp"
#include "support/ui_update_server.hpp"

// Requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using pendra_test::read_file;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using pendra_test::Home;
using pendra_test::PendraProcess;
using tarvo_profile_test::slurp;


TEST(UiPackageProgram, InstallsFromTheUpdateServerAndShowsThePackageAtTheNextStart) {
  pendra_app_test::UiUpdateServer server;
  KORU_REQUIRE_PEER(server.start(), "nginx or openssl is not available");
  server.release("1.5.0", {{"index.html", "<p>package 1.5.0</p>"}, {"assets/app.js", "export {};"}});
  Home home;
  tarvo_profile_test::spill(home.data() / "app_settings.json",
                            json{{"ui_update_base_url", server.base()}, {"ui_update_ca_file", server.ca_file()}}.dump());
  const fs::path ui = home.data() / "ui";
  const auto page = [](PendraProcess& p, const std::string& path) {
    return p.fetch({.target = path, .cookie = p.cookie()});
  };
  {
    auto p = PendraProcess::start(home);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->boot()) << p->output();
    EXPECT_EQ(p->call("pendra_ui_check_update", json::object()), (json{{"ok", "1.5.0"}}));
    EXPECT_EQ(p->call("pendra_ui_check_update", json::object()), (json{{"ok", nullptr}}));
    // Installed for the next start: this run still serves the built-in page.
    auto builtin = page(*p, "/pendra/index.html");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->status, 200);
    EXPECT_EQ(builtin->body, page(*p, "/index.html")->body);
    // Settings the page saves keep the update address.
    EXPECT_TRUE(p->call("pendra_app_settings_set", {{"settings", {{"sub_ua", "ua/3"}}}}).contains("ok"));
    EXPECT_EQ(p->terminate(), 0);
  }
  const json saved = json::parse(read_file(home.data() / "app_settings.json"));
  EXPECT_EQ(saved["sub_ua"], "ua/3");
  EXPECT_EQ(saved["ui_update_base_url"], server.base());

  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->boot()) << p->output();
  auto index = page(*p, "/pendra/index.html?v=1.5.0");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->body, "<p>package 1.5.0</p>");
  auto script = page(*p, "/pendra/assets/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script->body, "export {};");
  EXPECT_EQ(page(*p, "/pendra/../app_settings.json")->status, 404);
  EXPECT_EQ(page(*p, "/pendra/missing.js")->status, 404);

  // The built-in page's confirmation confirms nothing.
  EXPECT_EQ(p->call("pendra_ui_boot_ok", json::object()), (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(ui / "1.5.0" / ".boot_ok"));
  // The first saved preferences move the window to the package and arm the
  // confirmation; the package's page confirms.
  EXPECT_EQ(p->call("pendra_ui_save_prefs", {{"prefs", {{"theme", "dark"}}}}), (json{{"ok", nullptr}}));
  const std::string prefs = R"({"theme":"dark"})";
  const std::string moved =
      "WINDOW: navigate http://127.0.0.1:" + std::to_string(p->port()) + "/pendra/index.html?v=1.5.0#prefs=" +
      koru_common::base64::encode_standard({reinterpret_cast<const std::uint8_t*>(prefs.data()), prefs.size()});
  const auto log = home.data() / "logs" / "tarvo-runtime.log";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (read_file(log).find(moved) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(read_file(log).find(moved), std::string::npos) << read_file(log);
  EXPECT_EQ(slurp(ui / "pending.json"), R"({"version":"1.5.0","previous":null})");
  EXPECT_EQ(p->call("pendra_ui_boot_ok", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(slurp(ui / "1.5.0" / ".boot_ok"), "1");
  EXPECT_FALSE(fs::exists(ui / "pending.json"));
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
