// UI package updates from nginx over TLS with a test CA, and what the shell
// does with an installed package on a clock the test drives: the window's
// move, the 25-second confirmation and its rollback, the update task's
// schedule.

#include <gtest/gtest.h>

#include "support/pendra_process.hpp"

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <koru_common/log.hpp>
#include <koru_test/require_peer.hpp>
#include <koru_common/time/clock.hpp>

#include "pendra_app/app.hpp"
#include "pendra_app/headless.hpp"
#include "shell/setup.hpp"
#include "support/ui_update_server.hpp"
#include "ui/ui_loader.hpp"
#include "ui/ui_shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace ul = pendra_app::ui_loader;
using namespace std::chrono_literals;
using koru_common::log::Level;
using nlohmann::json;
using pendra_app_test::put_ui_package;
using pendra_app_test::UiUpdateServer;
using tarvo_profile_test::slurp;
using tarvo_profile_test::spill;

// Until `done` holds, for at most 10 s of real time (the tasks run on
// other threads; the clock they wait on is the test's).
bool eventually(const std::function<bool()>& done) { return pendra_test::eventually(done, 10s); }

class UiUpdate : public ::testing::Test {
 protected:
  // Started in SetUp so that the test bodies can count on a running server.
  void SetUp() override { KORU_REQUIRE_PEER(server.start(), "nginx or openssl is not available"); }

  // Runs one check to its end on an event loop of its own. There are two layers of result: the
  // outer one says whether the coroutine finished, the inner one is the check's outcome. An
  // unfinished check becomes an ordinary error, so callers can inspect it like any other.
  ul::Outcome check(ul::Limits limits = {}) {
    asio::io_context io;
    auto r = tarvo_test::run_on(io, ul::check_update(data.path(), {server.base(), server.ca_file()}, limits));
    EXPECT_TRUE(r) << "the check did not end";
    return r ? std::move(*r) : ul::Outcome(koru_common::fail(std::string("no outcome")));
  }

  UiUpdateServer server;
  koru_test::TempDir data;
  const std::map<std::string, std::string> files{{"index.html", "<p>new</p>"}, {"assets/app.js", "let a;"}};
};

TEST_F(UiUpdate, InstallsANewerPackageOverVerifiedTls) {
  server.release("1.5.0", files);
  auto outcome = check();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "1.5.0");
  EXPECT_EQ(slurp(data.path() / "ui" / "1.5.0" / "index.html"), "<p>new</p>");
  EXPECT_EQ(ul::current_ui_version(data.path()), "1.5.0");
  // The log line has the path directly followed by the client's name, so this one search proves
  // both the address asked and the application version sent with it.
  EXPECT_NE(server.access_log().find("/ui/stable/manifest.json Pendra-Updater/0.2.0"), std::string::npos)
      << server.access_log();

  // Not newer: nothing, and the package is not asked for again.
  const auto asked = server.access_log();
  auto again = check();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, std::nullopt);
  // "1.5" equals 1.5.0 by numbers, so it is not newer. The bad package address shows the order of
  // the checks: the version is compared first, and the address is not looked at.
  auto manifest = pendra_app_test::ui_manifest("1.5", files);
  manifest["package"] = "http://elsewhere.invalid/x.zip";  // refused only when newer
  server.publish(manifest);
  auto older = check();
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(*older, std::nullopt);
  EXPECT_EQ(server.access_log().find("/ui/pkg/", asked.size()), std::string::npos);
}

TEST_F(UiUpdate, RefusesWhatItMustNotInstall) {
  const std::string good_package = server.put_package("good.zip", files);
  // The same server and port under another host name. Hosts are compared as written, so an alias
  // that reaches the same machine is still refused.
  const std::string other_host = "https://localhost:" + std::to_string(server.port) + "/ui/pkg/good.zip";
  struct Case {
    const char* what;
    std::function<void(json&)> change;  // the published manifest
    std::string error;
  } cases[] = {
      {"an app too old", [](json& m) { m["min_core_version"] = "0.3"; }, "该界面要求主程序 0.3，当前 0.2.0，跳过"},
      {"no package", [](json& m) { m.erase("package"); }, "清单缺少 package 地址"},
      {"plain http", [&](json& m) { m["package"] = "http://127.0.0.1:" + std::to_string(server.port) + "/ui/pkg/good.zip"; },
       "package 地址不在允许的域名: http://127.0.0.1:"},
      {"another host", [&](json& m) { m["package"] = other_host; }, "package 地址不在允许的域名: " + other_host},
      {"not an address", [](json& m) { m["package"] = "::"; }, "package 地址非法: "},
      {"a bad digest", [](json& m) { m["files"][1]["sha256"] = std::string(64, 'a'); }, "index.html 校验和不匹配"},
      {"no version", [](json& m) { m["version"] = "  "; }, "清单缺少版本号"},
      {"a broken manifest", [](json& m) { m["files"] = "x"; }, "清单格式错误: invalid type: string \"x\""},
      {"a missing archive", [&](json& m) { m["package"] = server.base() + "/pkg/none.zip"; },
       "安装包返回 HTTP 404 Not Found"},
  };
  // Each case starts from a manifest that would install and changes one thing. Since refusals
  // leave no current version behind, 2.0 stays newer for the next case; otherwise a later check
  // would end early with nothing to do.
  for (const auto& c : cases) {
    json manifest = pendra_app_test::ui_manifest("2.0", files);
    manifest["package"] = good_package;
    c.change(manifest);
    server.publish(manifest);
    auto outcome = check();
    ASSERT_FALSE(outcome) << c.what;
    // Compared by its beginning, because some messages end in a port number or in text from a
    // library.
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.what << ": " << outcome.error();
    EXPECT_FALSE(fs::exists(data.path() / "ui" / "current.json")) << c.what;
    // The bad digest shows up after the archive has been fetched, so a package that got that far
    // must not leave its version folder either.
    EXPECT_FALSE(fs::exists(data.path() / "ui" / "2.0")) << c.what;
  }
  fs::remove(server.www / "ui" / "stable" / "manifest.json");
  auto missing = check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "清单返回 HTTP 404 Not Found");
}

TEST_F(UiUpdate, OverSizedArchivesAreRefusedByLengthAndByChunkedBody) {
  const std::string big(4000, 'b');
  const std::map<std::string, std::string> heavy{{"index.html", "<p>"}, {"big.bin", big}};
  auto manifest = server.release("2.0", heavy);
  // Measured instead of assumed, because the compressed size depends on the zip maker. The limits
  // below sit one byte under it and exactly on it.
  const auto archive_size = fs::file_size(server.www / "ui" / "pkg" / "2.0.zip");
  // The unpacked limit is far above the roughly 4000 bytes of content, so the archive limit alone
  // can cause the refusal.
  const ul::Limits limits{.archive = archive_size - 1, .unpacked = 1 << 20};
  auto by_length = check(limits);
  ASSERT_FALSE(by_length);
  EXPECT_EQ(by_length.error(), "安装包过大: " + std::to_string(archive_size) + " 字节");

  // The same bytes from a location that sends no length up front. The size can then be noticed
  // only while the body arrives, which is why this message names no number of bytes.
  fs::copy_file(server.www / "ui" / "pkg" / "2.0.zip", server.www / "ui" / "chunked" / "2.0.zip");
  manifest["package"] = server.base() + "/chunked/2.0.zip";
  server.publish(manifest);
  auto chunked = check(limits);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error(), "安装包超过大小上限");
  // The same chunked archive within the limit installs.
  auto fits = check({.archive = archive_size, .unpacked = 1 << 20});
  // A limit equal to the archive's size is accepted, so the bound is inclusive.
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(*fits, "2.0");
}

TEST_F(UiUpdate, AServerOutsideTheTrustAnchorsIsNotAsked) {
  server.release("2.0", files);
  asio::io_context io;
  // Without the CA file the server's certificate has no trusted issuer, so the request fails in
  // the TLS handshake. The error stays general and does not tell this apart from other failures to
  // send.
  auto r = tarvo_test::run_on(io, ul::check_update(data.path(), {server.base(), std::nullopt}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), "拉取清单失败: error sending request");
  // One is a well-formed address with the wrong scheme, the other no address. Both must be refused
  // with the same explanation, before a connection is tried.
  for (const char* base : {"http://127.0.0.1:1/ui", "not a url"}) {
    auto plain = tarvo_test::run_on(io, ul::check_update(data.path(), {base, server.ca_file()}));
    ASSERT_TRUE(plain);
    ASSERT_FALSE(*plain);
    EXPECT_TRUE(plain->error().starts_with("拉取清单失败: 更新地址必须是 https 地址")) << plain->error();
  }
  // None set: nothing to ask, nothing newer.
  auto none = tarvo_test::run_on(io, ul::check_update(data.path(), {"", server.ca_file()}));
  ASSERT_TRUE(none);
  ASSERT_TRUE(*none) << none->error();
  EXPECT_EQ(**none, std::nullopt);
  // None of the checks above got as far as installing, so even the "ui" folder was not created.
  EXPECT_FALSE(fs::exists(data.path() / "ui"));
}

// ---- the shell on a driven clock ----------------------------------------------

// An application with a main loop on its own thread, a headless window on
// the built-in page and a UI loader on a clock that stands still.
class UiShell : public ::testing::Test {
 protected:
  static constexpr const char* kBuiltin = "http://127.0.0.1:7/index.html";

  // The loop thread starts last, after the application's fields are set, so no handler can run
  // against a half-filled App. The main loop and the tasks share this single thread.
  void SetUp() override {
    app.data_dir = data.path();
    app.main_loop = io.get_executor();
    app.tasks = io.get_executor();
    app.window = &window;
    loop = std::thread([this] { io.run(); });
  }
  // Stopping is needed besides releasing the work guard, since tasks may still be waiting on the
  // test's clock. The join must come before the members go away: destroying a joinable std::thread
  // ends the process.
  void TearDown() override {
    work.reset();
    io.stop();
    loop.join();
  }
  // Stands in for a restart: the new loader knows what is on disk and nothing of the last one's
  // memory. The clock is shared, so time runs on across loaders.
  void new_loader(std::function<ul::UpdateEndpoint()> endpoint = {}) {
    ul::UiLoaderOptions options;
    options.time = time;
    options.endpoint = std::move(endpoint);
    app.ui = std::make_shared<ul::UiLoader>(data.path(), std::move(options));
  }
  // `f` on the main loop, waited for.
  void on_loop(std::function<void()> f) {
    // The handler may capture locals by reference because this call waits until it has run.
    // Calling it from the loop thread itself would wait forever. With an empty function it serves
    // as a barrier: handlers posted earlier have run when it returns.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string shown() const { return window.current_url(); }

  koru_test::TempDir data;
  fs::path ui = data.path() / "ui";
  // Outlive the loop, whose coroutines are destroyed with it.
  std::shared_ptr<koru_common::time::ManualTimeSource> time =
      std::make_shared<koru_common::time::ManualTimeSource>();
  pendra_app::HeadlessWindow window{kBuiltin};
  pendra_app::App app;
  asio::io_context io;
  // Keeps io.run() from returning while the loop has nothing to do, such as before the first post.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread loop;
};

TEST_F(UiShell, AnUnconfirmedPackageRollsBackAfter25Seconds) {
  // The address after a rollback carries no preferences, unlike the one the start step moved to.
  // In the confirmed case the address must stay as it was, preferences included.
  struct Case {
    const char* what;
    bool previous;   // 1.0 installed and named as previous
    bool confirms;   // the page calls pendra_ui_boot_ok in time
    std::string after;  // the window's address after 25 s
  } cases[] = {
      {"back to the previous package", true, false, "http://127.0.0.1:7/pendra/index.html?v=1.0"},
      // The address the set-up recorded, when this process ran one.
      {"back to the built-in page", false, false, pendra_app::builtin_ui_url().value_or(kBuiltin)},
      {"confirmed in time", true, true, "http://127.0.0.1:7/pendra/index.html?v=2.0#prefs=eyJhIjoxfQ=="},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so the folder and the window are put back to a first start.
    fs::remove_all(ui);
    window.navigate(kBuiltin);
    if (c.previous) spill(put_ui_package(ui, "1.0", {{"index.html", "one"}}) / ".boot_ok", "1");
    put_ui_package(ui, "2.0", {{"index.html", "two"}});
    spill(ui / "current.json", c.previous ? R"({"version":"2.0","previous":"1.0"})" : R"({"version":"2.0"})");
    // The window gets these in the address fragment as Base64 of the compact JSON: {"a":1} becomes
    // eyJhIjoxfQ==.
    ul::save_prefs(data.path(), {{"a", 1}});
    new_loader();
    koru_common::log::Capture logs;
    on_loop([&] { ul::ui_start_step(app); });
    EXPECT_EQ(shown(), "http://127.0.0.1:7/pendra/index.html?v=2.0#prefs=eyJhIjoxfQ==") << c.what;
    // The switch is armed on disk as well as in memory, so if the process ended here, the next
    // start could settle it.
    EXPECT_EQ(slurp(ui / "pending.json"),
              c.previous ? R"({"version":"2.0","previous":"1.0"})" : R"({"version":"2.0","previous":null})")
        << c.what;
    // The watchdog must be waiting on the clock before time moves; if the clock advanced first,
    // its 25 seconds would begin later and the steps below would miss them.
    ASSERT_TRUE(eventually([&] { return time->waiting() == 1; })) << c.what;
    if (c.confirms) on_loop([&] { ul::confirm_boot(app); });
    time->advance(24s);
    on_loop([] {});
    // One second before the deadline the record is still there unless the page confirmed.
    // Confirming removes it at once, without waiting for the watchdog.
    EXPECT_TRUE(fs::exists(ui / "pending.json") != c.confirms) << c.what;
    time->advance(1s);
    ASSERT_TRUE(eventually([&] { return !fs::exists(ui / "pending.json") && shown() == c.after; }))
        << c.what << ": " << shown();
    // The watchdog's wake-up, then its step on the main loop, have run.
    on_loop([] {});
    // In the confirmed case the condition above already holds before the watchdog wakes. These
    // barriers let it run, so that the log count below would catch a wrong rollback.
    on_loop([] {});
    EXPECT_EQ(logs.count(Level::Warn, "UI: 新界面 25 秒内未确认启动，回滚"), c.confirms ? 0u : 1u) << c.what;
    if (!c.previous) {
      // With no previous version the pointer goes too; leaving it would select the failed package
      // again on the next start.
      EXPECT_FALSE(fs::exists(ui / "current.json")) << c.what;
      EXPECT_EQ(logs.count(Level::Info, "UI: 已回退到内置界面"), 1u) << c.what;
    } else {
      EXPECT_EQ(ul::current_ui_version(data.path()), c.confirms ? "2.0" : "1.0") << c.what;
    }
    EXPECT_EQ(app.ui->active_ui_root(), c.previous ? std::optional(ui / (c.confirms ? "2.0" : "1.0")) : std::nullopt)
        << c.what;
  }
}

TEST_F(UiShell, TheStartStepWaitsForThePagesPreferencesAndSkipsConfirmedPackages) {
  put_ui_package(ui, "2.0", {{"index.html", "two"}});
  spill(ui / "current.json", R"({"version":"2.0"})");
  // No preferences have been saved yet, so the start step must leave the window on the built-in
  // page: moving now would open the new page without them.
  new_loader();
  koru_common::log::Capture logs;
  on_loop([&] { ul::ui_start_step(app); });
  EXPECT_EQ(shown(), kBuiltin);
  EXPECT_EQ(logs.count(Level::Info, "UI: 首次运行，等待偏好迁移后切换"), 1u);

  // Confirmed before: moved without arming.
  spill(ui / "2.0" / ".boot_ok", "1");
  // An empty list still counts as saved preferences. Its compact form "[]" is W10= in Base64, as
  // the address below shows.
  ul::save_prefs(data.path(), json::array());
  new_loader();
  on_loop([&] { ul::ui_start_step(app); });
  EXPECT_EQ(shown(), "http://127.0.0.1:7/pendra/index.html?v=2.0#prefs=W10=");
  EXPECT_FALSE(fs::exists(ui / "pending.json"));
  // No wait on the clock means that no watchdog was started: a package confirmed earlier is not
  // put on trial again.
  EXPECT_EQ(time->waiting(), 0u);
  // The set-up moved the window: the first saved preferences do not.
  window.navigate(kBuiltin);
  on_loop([&] { ul::hand_over(app, {{"b", 2}}); });
  EXPECT_EQ(shown(), kBuiltin);
}

TEST_F(UiShell, TheUpdateTaskChecksAfter10SecondsThenEverySixHours) {
  // This fixture has no server of its own; the other shell tests work from files alone.
  UiUpdateServer server;
  KORU_REQUIRE_PEER(server.start(), "nginx or openssl is not available");
  server.release("1.0", {{"index.html", "one"}});
  new_loader([&] { return ul::UpdateEndpoint{server.base(), server.ca_file()}; });
  koru_common::log::Capture logs;
  // Spawned without waiting, as the task does not end after a check but goes back to waiting on
  // the clock.
  asio::co_spawn(io, ul::check_ui_update(app), asio::detached);
  ASSERT_TRUE(eventually([&] { return time->waiting() == 1; }));
  time->advance(9s);
  on_loop([] {});
  // At 9 seconds the log is still empty, so the first request falls in the tenth second and not at
  // the start.
  EXPECT_EQ(server.access_log(), "");
  time->advance(1s);
  // The first check's package is shown at once and must confirm its start.
  ASSERT_TRUE(eventually([&] {
    return shown() == "http://127.0.0.1:7/pendra/index.html?v=1.0" && fs::exists(ui / "pending.json");
  })) << shown();
  on_loop([] {});
  EXPECT_EQ(logs.count(Level::Info, "UI: 已下载并校验新界面"), 1u);
  // Nothing was installed before 1.0, so there is no version to return to, and a failed start
  // would lead to the built-in page.
  EXPECT_EQ(slurp(ui / "pending.json"), R"({"version":"1.0","previous":null})");
  on_loop([&] { ul::confirm_boot(app); });
  ASSERT_TRUE(eventually([&] { return time->waiting() == 2; }));  // the watchdog and the task

  // A later check installs for the next start; the window stays.
  server.release("1.1", {{"index.html", "one one"}});
  // Six hours are 21600 seconds, counted from the end of the first check. This stops one second
  // short, and also carries the confirmed watchdog past its deadline without a rollback.
  time->advance(21600s - 1s);
  on_loop([] {});
  EXPECT_EQ(ul::current_ui_version(data.path()), "1.0");
  time->advance(1s);
  ASSERT_TRUE(eventually([&] { return logs.count(Level::Info, "UI: 新界面已安装，下次启动生效") == 1; }));
  EXPECT_EQ(ul::current_ui_version(data.path()), "1.1");
  // The replaced version stays on record as previous, so the next start can go back to it if 1.1
  // is not confirmed.
  EXPECT_EQ(ul::read_current_pointer(data.path())->previous, "1.0");
  EXPECT_EQ(shown(), "http://127.0.0.1:7/pendra/index.html?v=1.0");
  // Arming goes with showing a package. As the window did not move, nothing is on trial yet and no
  // pending record may exist.
  EXPECT_FALSE(fs::exists(ui / "pending.json"));
}

}  // namespace
