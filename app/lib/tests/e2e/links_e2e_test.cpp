// `pendra` in a home of the test's as the desktop sees it: the pendra://
// handler it registers at every start, checked against the desktop's own
// tools (xdg-mime, gio); the start with the session switched by the page;
// and a second start's link, which waits until the page confirmed its start.

#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_test/peer_process.hpp>

#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using pendra_test::read_file;
using pendra_test::write_file;
using pendra_test::occurrences;
using pendra_test::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::Home;
using pendra_test::PendraProcess;



// A desktop tool run with the home's folders and nothing of this machine's
// own desktop settings or applications, for at most 20 s; its output and
// errors.
std::string desktop_tool(const Home& home, const std::string& command) {
  const fs::path none = home.root() / "no-system-folders";
  fs::create_directories(none);
  return koru_test::command_output(fmt::format(
      "timeout 20 env -i PATH=/usr/bin:/bin HOME='{}' XDG_RUNTIME_DIR='{}' XDG_CONFIG_DIRS='{}' XDG_DATA_DIRS='{}' {} "
      "2>&1",
      home.home().string(), home.runtime().string(), none.string(), none.string(), command));
}

std::string default_handler(const Home& home) {
  return desktop_tool(home, "xdg-mime query default x-scheme-handler/pendra");
}

fs::path scheme_entry(const Home& home) { return home.home() / ".local/share/applications/pendra-url.desktop"; }
fs::path mimeapps(const Home& home) { return home.home() / ".config/mimeapps.list"; }

bool scheme_written(const Home& home) {
  return fs::exists(scheme_entry(home)) &&
         read_file(mimeapps(home)).find("x-scheme-handler/pendra=pendra-url.desktop\n") != std::string::npos;
}

TEST(Scheme, StatusAgreesWithXdgMime) {
  ASSERT_TRUE(koru_test::find_program("xdg-mime")) << "xdg-mime is missing: scripts/setup installs xdg-utils";
  Home home;
  write_file(mimeapps(home),
        "# the user's own\n[Added Associations]\ntext/html=web.desktop;\n\n"
        "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/pendra=old-pendra.desktop\n");
  // XDG_CONFIG_HOME and XDG_DATA_HOME unset: the folders under HOME.
  const PendraProcess::Options options{.env = {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}}};
  auto p = PendraProcess::start(home, options);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  auto status = [&] { return p->call("pendra_deeplink_status", json::object()); };

  ASSERT_TRUE(eventually([&] { return scheme_written(home); })) << read_file(mimeapps(home));
  EXPECT_EQ(read_file(mimeapps(home)),
            "# the user's own\n[Added Associations]\ntext/html=web.desktop;\n\n"
            "[Default Applications]\ntext/html=web.desktop\nx-scheme-handler/pendra=pendra-url.desktop\n");
  // The program runs on a data folder of its own: its links go there.
  EXPECT_NE(read_file(scheme_entry(home))
                .find(fmt::format("\nExec={} --data-dir {} %u\n", PENDRA_BINARY, home.data().string())),
            std::string::npos)
      << read_file(scheme_entry(home));
  EXPECT_EQ(status(), json({{"ok", true}}));
  EXPECT_EQ(default_handler(home), "pendra-url.desktop");

  // Another program made the default by xdg-mime itself.
  write_file(home.home() / ".local/share/applications/other-links.desktop",
        "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\nMimeType=x-scheme-handler/pendra;\n");
  EXPECT_EQ(desktop_tool(home, "xdg-mime default other-links.desktop x-scheme-handler/pendra"), "");
  EXPECT_EQ(default_handler(home), "other-links.desktop");
  EXPECT_EQ(status(), json({{"ok", false}}));
  EXPECT_EQ(p->terminate(), 0);

  // The next start takes the links back.
  p = PendraProcess::start(home, options);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  EXPECT_TRUE(eventually([&] { return status() == json({{"ok", true}}); }));
  EXPECT_EQ(default_handler(home), "pendra-url.desktop");
  EXPECT_NE(read_file(mimeapps(home)).find("[Added Associations]\ntext/html=web.desktop;\n"), std::string::npos)
      << read_file(mimeapps(home));

  // Our entry removed (and the other program gone): neither counts it.
  fs::remove(home.home() / ".local/share/applications/other-links.desktop");
  fs::remove(scheme_entry(home));
  EXPECT_EQ(status(), json({{"ok", false}}));
  EXPECT_EQ(default_handler(home), "");
  EXPECT_EQ(p->terminate(), 0);
  EXPECT_EQ(occurrences(read_file(home.data() / "logs" / "tarvo-runtime.log"), "DEEPLINK: register scheme failed"), 0u);
}

TEST(Scheme, FilesAreWrittenOnlyWhenMissingOrDifferent) {
  Home home;
  write_file(mimeapps(home), "[Default Applications]\ntext/html=web.desktop\n");
  // Each start ends before the files are looked at: the registration is
  // joined at the end of the run.
  auto run_once = [&] {
    auto p = PendraProcess::start(home);
    ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
    EXPECT_EQ(p->terminate(), 0);
  };
  run_once();
  ASSERT_TRUE(scheme_written(home)) << read_file(mimeapps(home));
  const std::string entry_text = read_file(scheme_entry(home));
  const std::string list_text = read_file(mimeapps(home));
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& f : {scheme_entry(home), mimeapps(home)}) fs::last_write_time(f, past);

  // The same program on the same folder: both files stay as they are.
  run_once();
  for (const auto& f : {scheme_entry(home), mimeapps(home)}) EXPECT_EQ(fs::last_write_time(f), past) << f;
  EXPECT_EQ(read_file(scheme_entry(home)), entry_text);
  EXPECT_EQ(read_file(mimeapps(home)), list_text);

  // One changed and one gone: each written again, the other left alone.
  write_file(scheme_entry(home), "[Desktop Entry]\nExec=/bin/false %u\n");
  fs::last_write_time(scheme_entry(home), past);
  run_once();
  EXPECT_EQ(read_file(scheme_entry(home)), entry_text);
  EXPECT_NE(fs::last_write_time(scheme_entry(home)), past);
  EXPECT_EQ(fs::last_write_time(mimeapps(home)), past);
  fs::remove(mimeapps(home));
  run_once();
  EXPECT_EQ(read_file(mimeapps(home)), "[Default Applications]\nx-scheme-handler/pendra=pendra-url.desktop\n");
}

TEST(Scheme, FailedRegistrationIsLoggedAndTheStartGoesOn) {
  Home home;
  const fs::path blocked = home.root() / "a-file";
  write_file(blocked, "x");
  auto p = PendraProcess::start(home, {.env = {{"XDG_DATA_HOME", blocked.string()}}});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const fs::path log = home.data() / "logs" / "tarvo-runtime.log";
  ASSERT_TRUE(eventually([&] { return read_file(log).find("DEEPLINK: register scheme failed") != std::string::npos; }))
      << read_file(log);
  EXPECT_NE(read_file(log).find(fmt::format("WARN DEEPLINK: register scheme failed error=\"创建注册表键 {} 失败 (code 20)\"",
                                       (blocked / "applications/pendra-url.desktop").string())),
            std::string::npos)
      << read_file(log);
  EXPECT_EQ(p->call("pendra_deeplink_status", json::object()), json({{"ok", false}}));
  EXPECT_EQ(p->terminate(), 0);
}

TEST(Autostart, OnAndOffThroughThePage) {
  Home home;
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const fs::path entry = home.home() / ".config/autostart/pendra.desktop";
  auto get = [&] { return p->call("pendra_autostart_get", json::object()); };
  auto set = [&](bool on) { return p->call("pendra_autostart_set", {{"enabled", on}}); };

  EXPECT_EQ(get(), json({{"ok", false}}));
  EXPECT_EQ(set(false), json({{"ok", false}}));  // nothing to turn off
  EXPECT_EQ(set(true), json({{"ok", true}}));
  EXPECT_NE(read_file(entry).find(fmt::format("\nExec={}\n", PENDRA_BINARY)), std::string::npos) << read_file(entry);
  EXPECT_EQ(get(), json({{"ok", true}}));
  EXPECT_EQ(set(false), json({{"ok", false}}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(get(), json({{"ok", false}}));
  EXPECT_EQ(p->terminate(), 0);
}

TEST(Deeplink, SecondStartsLinkWaitsForThePageToConfirmItsStart) {
  Home home;
  auto first = PendraProcess::start(home);
  ASSERT_TRUE(first && first->boot()) << (first ? first->output() : "");
  auto events = first->events();
  ASSERT_TRUE(events);
  const fs::path pending = home.data() / "pending_deeplink.txt";
  const fs::path log = home.data() / "logs" / "tarvo-runtime.log";

  const std::string link = "pendra://import?url=http%3A%2F%2F127.0.0.1%2Fs";
  auto second = PendraProcess::start(home, {.args = {link}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  // Two more starts without a link: each show request is taken by a
  // delivery round, which then looks at the link; after the second, at
  // least one round has passed the link over.
  for (std::size_t shows = 1; shows <= 2; ++shows) {
    auto again = PendraProcess::start(home);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->wait_exit(), 0) << again->output();
    ASSERT_TRUE(eventually([&] { return occurrences(read_file(log), "WINDOW: show") == shows; })) << read_file(log);
  }
  EXPECT_FALSE(events->next(200ms));
  EXPECT_EQ(read_file(pending), link);

  EXPECT_EQ(first->call("pendra_ui_boot_ok", json::object()), json({{"ok", nullptr}}));
  auto event = events->next(15s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "pendra-deeplink");
  EXPECT_EQ(event->data, json(link));
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(events->next(3s));
  EXPECT_EQ(first->terminate(), 0);
}

// The whole road of a link: the desktop's launcher (gio) finds our entry as
// the default handler and starts the program in a folder with a blank in its
// name, which hands the link to the running one.
TEST(Deeplink, DesktopLauncherReachesAProgramInAFolderWithBlanks) {
  ASSERT_TRUE(koru_test::find_program("gio")) << "gio is missing: scripts/setup installs libglib2.0-bin";
  // A hard link beside the built program (the same file system).
  const fs::path folder =
      fs::path(PENDRA_BINARY).parent_path() / fmt::format("links e2e {}", ::getpid()) / "Pen dra";
  fs::create_directories(folder);
  struct Gone {
    fs::path path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } gone{folder.parent_path()};
  const fs::path program = folder / "pendra";
  fs::create_hard_link(PENDRA_BINARY, program);

  Home home;
  // Without --data-dir: the launched start must find the same data folder.
  auto p = PendraProcess::start(home, {.args = {"--headless"}, .headless_data_dir = false, .program = program});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  ASSERT_TRUE(eventually([&] { return scheme_written(home); }));
  EXPECT_NE(read_file(scheme_entry(home)).find(fmt::format("\nExec=\"{}\" %u\n", program.string())), std::string::npos)
      << read_file(scheme_entry(home));
  EXPECT_EQ(p->call("pendra_ui_boot_ok", json::object()), json({{"ok", nullptr}}));
  auto events = p->events();
  ASSERT_TRUE(events);

  const std::string link = "pendra://import?x=1&y=%41";
  EXPECT_EQ(desktop_tool(home, "gio open '" + link + "'"), "");
  auto event = events->next(15s);
  ASSERT_TRUE(event) << p->output();
  EXPECT_EQ(event->name, "pendra-deeplink");
  EXPECT_EQ(event->data, json(link));
  EXPECT_EQ(p->terminate(), 0);
}

// A program started with a data folder of its own (another profile of the
// user's, a portable copy): a link the desktop opens reaches that one.
TEST(Deeplink, ALinkReachesTheProgramOfItsOwnDataFolder) {
  ASSERT_TRUE(koru_test::find_program("gio")) << "gio is missing: scripts/setup installs libglib2.0-bin";
  Home home;
  auto p = PendraProcess::start(home);  // --data-dir the home's "data"
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  ASSERT_TRUE(eventually([&] { return scheme_written(home); }));
  EXPECT_EQ(p->call("pendra_ui_boot_ok", json::object()), json({{"ok", nullptr}}));
  auto events = p->events();
  ASSERT_TRUE(events);

  const std::string link = "pendra://import?url=http%3A%2F%2F127.0.0.1%2Fown";
  EXPECT_EQ(desktop_tool(home, "gio open '" + link + "'"), "");
  auto event = events->next(15s);
  ASSERT_TRUE(event) << p->output() << read_file(scheme_entry(home));
  EXPECT_EQ(event->name, "pendra-deeplink");
  EXPECT_EQ(event->data, json(link));
  // Nothing went to the default data folder.
  EXPECT_FALSE(fs::exists(home.home() / ".config/Pendra/pending_deeplink.txt"));
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
