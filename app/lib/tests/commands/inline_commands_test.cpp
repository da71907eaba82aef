// The inline desktop and UI commands through the table, on a temporary
// data folder, with a stand-in xdg-open on PATH.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_common/time/clock.hpp>

#include "rooms/rooms.hpp"
#include "desktop/desktop.hpp"
#include "pendra_app/app.hpp"
#include "pendra_app/headless.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/ui_package.hpp"
#include "ui/ui_loader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pendra_app;
using nlohmann::json;

// Sets an environment variable for the scope; restores it after.
class EnvVar {
 public:
  // The old value is read before the change. No value means the variable is unset for the scope,
  // which is not the same as setting it to an empty string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again, not left empty.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

using tarvo_profile_test::slurp;

// Makes the missing parent folders first, so a test can name a deep path in a folder it has just
// removed.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  tarvo_profile_test::spill(p, text);
}

// Each test gets its own folder, app state and command table. Commands run on the test's thread:
// nothing posted to the main loop moves until call() runs it.
class InlineCommands : public ::testing::Test {
 protected:
  // The data folder is a child of the temporary one, which leaves room beside it for a test's bin,
  // home and xdg folders. Only the desktop and UI package commands are registered, so the table
  // knows no others here.
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "data");
    app_.data_dir = dir_ / "data";
    app_.main_loop = io_.get_executor();
    // Tasks these commands start (the boot watchdog) are not run here.
    app_.tasks = idle_tasks_.get_executor();
    rooms::desktop::register_commands(table_);
    rooms::ui_packages::register_commands(table_);
    fresh_run();
  }

  // The UI loader of a new run: the start choice is made again at its first
  // read. Its clock stands still, so no boot watchdog fires.
  void fresh_run() {
    // A new loader on the same data folder stands for a restart: what is on disk stays, what the
    // old loader remembered is gone. Tests that change the installed package call this for each
    // case.
    ui_loader::UiLoaderOptions options;
    options.time = std::make_shared<koru_common::time::ManualTimeSource>();
    app_.ui = std::make_shared<ui_loader::UiLoader>(app_.data_dir, std::move(options));
  }

  // Invokes a command by name and waits for its answer, whether it comes at once or through the
  // main loop. The callback writes to a local, so the loop is run until it has no work left before
  // that local is read.
  pendra_app_test::Answered call(std::string_view name, const json& args) {
    std::optional<Answer> got;
    EXPECT_TRUE(table_.invoke(app_, name, &args, [&](Answer a) { got = std::move(a); }));
    // An io_context that has run out of work stays stopped, and run() would return at once on the
    // second call of a test without this.
    io_.restart();
    io_.run();
    EXPECT_TRUE(got.has_value()) << name;
    // A command that never answered has already failed the check above; the made-up failure lets
    // the caller go on without reading an empty optional.
    return pendra_app_test::read(got ? std::move(*got) : Answer(koru_common::fail(std::string("no answer"))));
  }

  // Members are destroyed in reverse order, so the app goes before the two contexts whose
  // executors it holds, and the folder goes last.
  koru_test::TempDir temp_;
  fs::path dir_;
  asio::io_context io_;
  asio::io_context idle_tasks_;
  App app_;
  CommandTable table_;
};

TEST_F(InlineCommands, OpenUrlTakesOnlyTheExactPrefixesAndHandsTheUrlOver) {
  // The stand-in records how many arguments it got and the first one.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // The script uses only the shell's own printf, because PATH will hold nothing but this folder.
  // An argument count of 1 in its output shows that a URL with spaces, quotes or a semicolon
  // arrived whole.
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$PENDRA_TEST_FIFO\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path fifo = dir_ / "fifo";
  // A pipe and not a plain file: the command may answer before the started program has written,
  // and reading a plain file could then find it missing or half full.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // PATH is replaced, not extended, so an xdg-open installed on the machine cannot be started by
  // the test.
  EnvVar path("PATH", bin.string());
  EnvVar fifo_var("PENDRA_TEST_FIFO", fifo.string());

  constexpr std::string_view kRefused = "仅允许 http/https 链接";
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {"https://example.com/a b?c=1&d='x'", ""},
      {"http://", ""},  // the bare prefix passes
      {"https://x; touch owned", ""},
      {"HTTPS://example.com", std::string(kRefused)},
      {"Http://example.com", std::string(kRefused)},
      {" https://example.com", std::string(kRefused)},
      {"http:/", std::string(kRefused)},
      {"", std::string(kRefused)},
      {"ftp://example.com", std::string(kRefused)},
      {"javascript:alert(1)", std::string(kRefused)},
      {"file:///etc/passwd", std::string(kRefused)},
  };
  for (const auto& c : cases) {
    auto answer = call("pendra_open_url", {{"url", c.url}});
    // A refused URL starts no program, so the pipe must not be read here: with no writer the read
    // would block for ever.
    if (!c.error.empty()) {
      ASSERT_FALSE(answer) << c.url;
      EXPECT_EQ(answer.error(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(answer) << c.url << ": " << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
    // Blocks until the stand-in has written.
    EXPECT_EQ(slurp(fifo), "1|" + c.url) << c.url;
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "owned"));

  auto missing = call("pendra_open_url", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `pendra_open_url`: command pendra_open_url missing required key url");
}

TEST_F(InlineCommands, OpenUrlReportsTheSpawnError) {
  // This folder is never created, so the search for xdg-open finds nothing and the start itself
  // fails, after the URL has passed the prefix check.
  EnvVar path("PATH", (dir_ / "empty").string());
  auto answer = call("pendra_open_url", {{"url", "https://example.com"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "打开链接失败 (ShellExecuteW = 2)");  // ENOENT
}

TEST_F(InlineCommands, DeeplinkStatusReadsTheUsersSchemeEntry) {
  const fs::path home = dir_ / "home";
  const fs::path xdg = dir_ / "xdg";
  // The default-handler line that most rows share. With it in place, the outcome of those rows
  // depends on the desktop entry alone.
  const std::string ours = "[Default Applications]\nx-scheme-handler/pendra=pendra-url.desktop\n";
  struct Case {
    std::string what;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> entry;  // written where the answer looks
    bool registered;
    std::optional<std::string> mimeapps = std::nullopt;  // in HOME's config folder
  };
  const Case cases[] = {
      {"no entry", xdg.string(), std::nullopt, false, ours},
      {"an entry with a command", xdg.string(),
       "[Desktop Entry]\nType=Application\nExec=/usr/bin/pendra %u\nMimeType=x-scheme-handler/pendra;\n", true, ours},
      {"an empty command", xdg.string(), "[Desktop Entry]\nExec=\n", false, ours},
      {"a blank command", xdg.string(), "[Desktop Entry]\nExec=   \n", false, ours},
      {"a command only under an action", xdg.string(), "[Desktop Entry]\nName=P\n[Desktop Action a]\nExec=x\n",
       false, ours},
      {"spaces around the key", xdg.string(), "[Desktop Entry]\nExec = pendra %u\n", true, ours},
      {"ExecPath is another key", xdg.string(), "[Desktop Entry]\nExecPath=/bin\n", false, ours},
      {"under HOME without XDG_DATA_HOME", std::nullopt, "[Desktop Entry]\nExec=pendra %u\n", true, ours},
      {"a relative XDG_DATA_HOME is ignored", "rel", "[Desktop Entry]\nExec=pendra %u\n", true, ours},
      // The entry alone is not enough: the user's defaults must name it first.
      {"no mimeapps.list", xdg.string(), "[Desktop Entry]\nExec=pendra %u\n", false},
      {"another handler first", xdg.string(), "[Desktop Entry]\nExec=pendra %u\n", false,
       "[Default Applications]\nx-scheme-handler/pendra=other.desktop;pendra-url.desktop;\n"},
      {"ours first of several", xdg.string(), "[Desktop Entry]\nExec=pendra %u\n", true,
       "[Default Applications]\nx-scheme-handler/pendra=pendra-url.desktop;other.desktop;\n"},
      {"ours only among the added associations", xdg.string(), "[Desktop Entry]\nExec=pendra %u\n", false,
       "[Added Associations]\nx-scheme-handler/pendra=pendra-url.desktop;\n"},
  };
  for (const auto& c : cases) {
    // Both places are emptied, or an entry written for one row could answer for the next.
    fs::remove_all(home);
    fs::remove_all(xdg);
    EnvVar h("HOME", home.string());
    EnvVar x("XDG_DATA_HOME", c.xdg_data_home);
    // Unset so that the defaults are looked up in HOME's .config folder, where the row writes
    // them, and not in the real user's configuration.
    EnvVar config("XDG_CONFIG_HOME", std::nullopt);
    // Works out where the command should look. An absolute XDG_DATA_HOME gives xdg; an unset one
    // or the relative "rel" gives .local/share under home.
    const fs::path base = c.xdg_data_home && c.xdg_data_home->starts_with('/') ? xdg : home / ".local" / "share";
    if (c.entry) put(base / "applications" / "pendra-url.desktop", *c.entry);
    if (c.mimeapps) put(home / ".config" / "mimeapps.list", *c.mimeapps);
    auto answer = call("pendra_deeplink_status", json::object());
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(*answer, json(c.registered)) << c.what;
  }
  // A folder where the file should be.
  EnvVar x("XDG_DATA_HOME", xdg.string());
  // The variables set in the loop are restored by now, so they are set anew. The defaults come
  // from XDG_CONFIG_HOME this time and do name our entry, which leaves the folder in the entry's
  // place as the reason for the false answer.
  EnvVar config("XDG_CONFIG_HOME", (dir_ / "config").string());
  put(dir_ / "config" / "mimeapps.list", ours);
  fs::remove_all(xdg);
  // The path exists, so a mere check for existence would wrongly answer true.
  fs::create_directories(xdg / "applications" / "pendra-url.desktop");
  EXPECT_EQ(*call("pendra_deeplink_status", json::object()), json(false));
}

TEST_F(InlineCommands, ClipboardWithoutADisplayHasNoText) {
  // Unset, empty and naming a display that cannot be opened: all three give the same error as a
  // clipboard without text.
  for (std::optional<std::string> display : {std::optional<std::string>{}, std::optional<std::string>{""},
                                             std::optional<std::string>{":4242"}}) {
    EnvVar d("DISPLAY", display);
    auto answer = call("pendra_clipboard_read", json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "剪贴板里没有文本");
  }
}

TEST(ClipboardText, StopsAtNulAndAtTheUnitLimit) {
  // Counted in UTF-16 units, not bytes. 999,999 letters and the emoji's two units make 1,000,001
  // and pass whole, although they take 1,000,003 bytes. With 1,000,000 letters only half of the
  // pair fits, and the replacement character takes its place.
  constexpr std::size_t kLimit = 1000001;
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // The replacement character stands in for ill-formed input. The encoded surrogate yields three
  // of them, one for each of its bytes, while a lone lead byte at the end yields one.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "中文 text", "中文 text"},
      {"up to the first NUL", std::string("abc\0def", 7), "abc"},
      {"ill-formed bytes", "a\xFF" "b\xC3", "a" + fffd + "b" + fffd},
      {"an encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"one unit over the limit", std::string(kLimit, 'a') + "b", std::string(kLimit, 'a')},
      {"exactly the limit", std::string(kLimit, 'a'), std::string(kLimit, 'a')},
      {"a pair that fits", std::string(kLimit - 2, 'a') + emoji, std::string(kLimit - 2, 'a') + emoji},
      {"a pair cut in half", std::string(kLimit - 1, 'a') + emoji, std::string(kLimit - 1, 'a') + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::clipboard_text(c.bytes), c.text) << c.what;
}

TEST_F(InlineCommands, SavePrefsWritesCompactSortedJsonAtomically) {
  const fs::path prefs = app_.data_dir / "ui" / "prefs.json";
  struct Case {
    std::string sent;  // the page's JSON, as the door parses it
    std::string stored;
  };
  // Keys come out in byte order at every depth, so "Z" sorts before "_", that before "a", and "é"
  // last. Array order is kept, and of two equal keys the last one wins.
  const Case cases[] = {
      {"null", "null"},
      {"5", "5"},
      {R"("dark")", R"("dark")"},
      {R"({ "b" : 1, "a" : { "d" : [1, 2], "c" : "x" } })", R"({"a":{"c":"x","d":[1,2]},"b":1})"},
      {R"({"b":1,"b":2})", R"({"b":2})"},
      {R"({"Z":1,"a":2,"é":3,"_":4})", R"({"Z":1,"_":4,"a":2,"é":3})"},
  };
  for (const auto& c : cases) {
    // The text is parsed here, before the command sees it, so spacing and repeated keys are
    // already gone when the command gets the value.
    const json args = {{"prefs", json::parse(c.sent)}};
    auto answer = call("pendra_ui_save_prefs", args);
    ASSERT_TRUE(answer) << c.sent;
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(slurp(prefs), c.stored) << c.sent;
  }
  std::vector<std::string> names;
  // The whole listing is compared, so a leftover under whatever name fails the test.
  for (const auto& e : fs::directory_iterator(app_.data_dir / "ui")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"prefs.json"});  // no temporary left

  auto missing = call("pendra_ui_save_prefs", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `prefs` for command `pendra_ui_save_prefs`: command pendra_ui_save_prefs missing required "
            "key prefs");
}

TEST_F(InlineCommands, SavePrefsAnswersNullWhenTheFolderCannotBeMade) {
  fs::remove_all(app_.data_dir);
  // With a plain file at the data folder's path, the ui folder cannot be created below it, not
  // even by root, whom mere permissions would not stop.
  put(app_.data_dir, "a file where the data folder should be");
  auto answer = call("pendra_ui_save_prefs", {{"prefs", {{"a", 1}}}});
  ASSERT_TRUE(answer);
  // The page is not told that nothing was saved: the answer is the same null as after a successful
  // write.
  EXPECT_EQ(*answer, json(nullptr));
  EXPECT_EQ(slurp(app_.data_dir), "a file where the data folder should be");
}

TEST_F(InlineCommands, BootOkConfirmsOnlyTheActivePackageTheWindowShows) {
  const fs::path ui = app_.data_dir / "ui";
  const std::string builtin = "http://127.0.0.1:5/index.html";
  const std::string disk = "http://127.0.0.1:5/pendra/index.html?v=1.4.2";
  struct Case {
    std::string what;
    std::optional<std::string> current;  // current.json
    bool index;                          // 1.4.2/index.html exists
    std::string shown;                   // the window's address
    bool confirms;
  };
  // A confirmation needs all of it: a current.json with a version as non-empty text, that
  // version's index.html on disk, and a window showing the package. Each refused row breaks at
  // least one of these, and the last row meets them all.
  const Case cases[] = {
      {"the built-in page", std::nullopt, true, builtin, false},
      {"an empty version", R"({"version":""})", true, disk, false},
      {"current.json not JSON", "{", true, disk, false},
      {"a version number instead of text", R"({"version":142})", true, disk, false},
      {"a folder without index.html", R"({"version":"1.4.2"})", false, disk, false},
      {"an installed package while the built-in page is shown", R"({"version":"1.4.2"})", true, builtin, false},
      {"an installed package", R"({"version":"1.4.2","previous":null,"installed_at":"2027-01-01T00:00:00+00:00"})",
       true, disk, true},
  };
  for (const auto& c : cases) {
    // The disk is cleared and the loader renewed before the row's files are written, so the start
    // choice is made from this row alone.
    fs::remove_all(ui);
    fresh_run();
    if (c.index)
      pendra_app_test::put_ui_package(ui, "1.4.2", {{"index.html", "<p>"}});
    else
      fs::create_directories(ui / "1.4.2");
    if (c.current) put(ui / "current.json", *c.current);
    (void)app_.ui->active_ui_root();  // the run's start choice, then its switch
    // Written after the start choice, so that choice cannot act on it. It is there to show that a
    // confirmation removes it.
    put(ui / "pending.json", R"({"version":"1.4.2","previous":null})");
    HeadlessWindow window(c.shown);
    app_.window = &window;
    koru_common::log::Capture logs;
    // The page may report more than once in a run. The second call must also answer null, and in
    // the confirming row it logs again, hence the two log lines expected below.
    for (int i = 0; i < 2; ++i) {
      auto answer = call("pendra_ui_boot_ok", json::object());
      ASSERT_TRUE(answer) << c.what;
      EXPECT_EQ(*answer, json(nullptr));
    }
    // The marker file is what records the confirmation on disk. The command answers null either
    // way, so only the marker and the log tell the rows apart.
    EXPECT_EQ(fs::exists(ui / "1.4.2" / ".boot_ok"), c.confirms) << c.what;
    EXPECT_EQ(logs.count(koru_common::log::Level::Info, "UI: 界面启动确认"), c.confirms ? 2u : 0u) << c.what;
    if (!c.confirms) continue;
    EXPECT_FALSE(fs::exists(ui / "pending.json")) << c.what;
    EXPECT_EQ(slurp(ui / "1.4.2" / ".boot_ok"), "1");
    auto records = logs.records();
    auto it = std::ranges::find_if(records, [](const auto& r) { return r.message == "UI: 界面启动确认"; });
    ASSERT_NE(it, records.end());
    // Checked before it is dereferenced on the next line, as a record without the field would give
    // a null pointer.
    ASSERT_NE(it->field("version"), nullptr);
    EXPECT_EQ(*it->field("version"), "1.4.2");
  }
  // The window was a local of the loop body, so the app would otherwise keep a pointer to a
  // destroyed object.
  app_.window = nullptr;
}

TEST_F(InlineCommands, FirstSavedPrefsHandTheWindowToTheInstalledPackageOnce) {
  const fs::path ui = app_.data_dir / "ui";
  const std::string page = "http://127.0.0.1:5/index.html";
  struct Case {
    std::string what;
    std::optional<std::string> current;
    bool confirmed;
    bool window;
    std::string moved_to;  // empty: the window stays
    std::optional<std::string> pending;
  };
  // A package that has not been confirmed leaves a pending.json with its version and the previous
  // one; a confirmed one moves the window just the same but leaves none. Without a window there is
  // no move and no pending.json either.
  const Case cases[] = {
      {"no package", std::nullopt, false, true, "", std::nullopt},
      {"an unconfirmed package", R"({"version":"1.4.2","previous":"1.4.1"})", false, true,
       "http://127.0.0.1:5/pendra/index.html?v=1.4.2#prefs=eyJhIjoxfQ==", R"({"version":"1.4.2","previous":"1.4.1"})"},
      {"no previous version", R"({"version":"1.4.2","previous":null})", false, true,
       "http://127.0.0.1:5/pendra/index.html?v=1.4.2#prefs=eyJhIjoxfQ==", R"({"version":"1.4.2","previous":null})"},
      {"a confirmed package", R"({"version":"1.4.2"})", true, true,
       "http://127.0.0.1:5/pendra/index.html?v=1.4.2#prefs=eyJhIjoxfQ==", std::nullopt},
      {"no window", R"({"version":"1.4.2"})", false, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(ui);
    fresh_run();
    // The package's files are there in every row; it is current.json that makes it the installed
    // one. In the first row the folder alone must not move the window.
    pendra_app_test::put_ui_package(ui, "1.4.2", {{"index.html", "<p>"}});
    if (c.current) put(ui / "current.json", *c.current);
    // The same marker that a confirmed start writes, put here by hand to stand for an earlier run.
    if (c.confirmed) put(ui / "1.4.2" / ".boot_ok", "1");
    HeadlessWindow window(page);
    // The window object exists even in the row without one, so the address check below can run for
    // every row.
    app_.window = c.window ? &window : nullptr;
    ASSERT_TRUE(call("pendra_ui_save_prefs", {{"prefs", {{"a", 1}}}})) << c.what;
    EXPECT_EQ(window.current_url(), c.moved_to.empty() ? page : c.moved_to) << c.what;
    EXPECT_EQ(fs::exists(ui / "pending.json"), c.pending.has_value()) << c.what;
    if (c.pending) {
      EXPECT_EQ(slurp(ui / "pending.json"), *c.pending) << c.what;
    }
    // Only the first call of the run moves the window.
    window.navigate(page);
    // In the first row the package becomes current only after the first save. The second save
    // still leaves the window alone, so the run's one chance is used up even when the first call
    // had nothing to move to.
    if (!c.current) put(ui / "current.json", R"({"version":"1.4.2"})");
    ASSERT_TRUE(call("pendra_ui_save_prefs", {{"prefs", {{"b", 2}}}})) << c.what;
    EXPECT_EQ(window.current_url(), page) << c.what;
    // The move happens once, but saving does not stop with it: the second preferences replace the
    // first.
    EXPECT_EQ(slurp(ui / "prefs.json"), R"({"b":2})") << c.what;
  }
  app_.window = nullptr;
}

// No update server set, as by default: nothing is newer, and that is no
// failure.
TEST_F(InlineCommands, UiCheckUpdateWithoutAnUpdateServerFindsNothing) {
  // The fixture's task context is never run, so work posted there would leave the command without
  // an answer. On the main loop, call() runs it to the end.
  app_.tasks = io_.get_executor();
  auto answer = call("pendra_ui_check_update", json::object());
  ASSERT_TRUE(answer) << answer.error();
  // Null means that no newer package was found, and it comes as a success, so the page has no
  // error to show.
  EXPECT_EQ(*answer, json(nullptr));
}

}  // namespace
