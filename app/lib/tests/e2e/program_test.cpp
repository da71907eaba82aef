// The program `pendra` started as a user or a script would: headless on a
// data folder of the test's, driven through its door, ended by a signal.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using pendra_test::read_file;
using pendra_test::write_file;
using pendra_test::log_file;
using pendra_test::occurrences;
using pendra_test::eventually;

using namespace std::chrono_literals;
using pendra_test::Home;
using pendra_test::PendraProcess;



// Each signal gets a Home of its own, so the log read at the end holds one run only and its lines
// cannot come from the round before.
TEST(Program, EndsOnItsSignalWithNothingLeftListening) {
  for (int sig : {SIGTERM, SIGINT}) {
    Home home;
    auto p = PendraProcess::start(home);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->boot()) << p->output();
    // Equality, not a search: with no settings file, standard output holds the boot line and
    // nothing more, and log lines go to the file.
    EXPECT_EQ(p->stdout_text(), p->boot_line() + "\n");
    // The door answers a command of the page.
    const auto stats = p->call("pendra_stats", nlohmann::json::object());
    EXPECT_TRUE(stats.contains("ok") && stats["ok"].contains("install_id_masked")) << stats;
    // The door's port has to be seen open here, while the program runs. Without this, the check
    // after the end would also pass for a program that never listened.
    const auto ports = p->listening_ports();
    EXPECT_NE(std::find(ports.begin(), ports.end(), p->port()), ports.end());
    EXPECT_EQ(p->terminate(sig), 0) << sig << p->output();
    EXPECT_TRUE(p->nothing_left_listening()) << sig;
    // Read only after terminate has returned, because the EXIT line is written on the way out.
    const std::string log = read_file(log_file(home));
    EXPECT_NE(log.find("APP_START: Pendra shell initialized"), std::string::npos) << log;
    EXPECT_NE(log.find("EXIT: system proxy restored"), std::string::npos) << log;
    // The boot token never reaches the log.
    const std::string token = p->boot_line().substr(p->boot_line().find("t=") + 2);
    EXPECT_EQ(log.find(token), std::string::npos);
  }
}

// The first process runs through the whole test while two more start on the same Home and end by
// themselves. The steps build on each other: the event stream is opened and the page reported up
// before any link is handed over.
TEST(Program, SecondStartHandsOverAndEnds) {
  Home home;
  auto first = PendraProcess::start(home);
  ASSERT_TRUE(first && first->boot()) << (first ? first->output() : "");
  auto events = first->events();
  ASSERT_TRUE(events);
  // The page is up: links may reach it.
  EXPECT_EQ(first->call("pendra_ui_boot_ok", nlohmann::json::object()), nlohmann::json({{"ok", nullptr}}));

  // Without a link: a show request for the running window, a fresh boot
  // address of the running instance, and a word of what to do with it.
  auto second = PendraProcess::start(home);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  const std::string out = second->stdout_text();
  // The port is the first process's, although the second one prints the line: the address leads to
  // the running instance.
  const std::string prefix = "boot http://127.0.0.1:" + std::to_string(first->port()) + "/boot?t=";
  ASSERT_TRUE(out.starts_with(prefix)) << second->output();
  // The token is what stands between the prefix and the first line break. Rebuilding the text from
  // prefix, token and line break then shows that standard output holds nothing else.
  const std::string token = out.substr(prefix.size(), out.find('\n') - prefix.size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(out, prefix + token + "\n");
  // output() holds more than stdout_text(): the notice is expected here but not in the standard
  // output compared above, so a script reading that gets the boot line alone.
  EXPECT_EQ(second->output(),
            out + "pendra: Pendra is already running on the data folder " + home.data().string() + " (process " +
                std::to_string(first->pid()) +
                "); open the boot address above in a browser to reach its page (it works once; start pendra again "
                "for another)\n");
  // It opens the door once, for a client that never had the cookie.
  auto boot = [&] { return first->fetch({.target = "/boot?t=" + token}); };
  auto in = boot();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303);
  EXPECT_TRUE(in->header("set-cookie").starts_with("pendra_door=")) << in->header("set-cookie");
  // Every call of boot() sends a new request with the same token. The first got 303 and the
  // cookie, this one only has to be answered, and the next must get 403.
  ASSERT_TRUE(boot());
  EXPECT_EQ(boot()->status, 403);
  EXPECT_EQ(read_file(log_file(home)).find(token), std::string::npos);
  // The show request is carried out by the first process, and the second one's exit does not tell
  // when. So the log is polled, and the pending file is looked for only once the line is there.
  EXPECT_TRUE(eventually([&] { return read_file(log_file(home)).find("WINDOW: show") != std::string::npos; }))
      << read_file(log_file(home));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "pending_show.txt"));

  // With a link: it reaches the page, once, and the pending file is gone.
  const std::string link = "PENDRA://import?url=http%3A%2F%2F127.0.0.1%2Fs";
  auto third = PendraProcess::start(home, {.args = {link}});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait_exit(), 0) << third->output();
  // With a link the handing process prints nothing at all, neither a boot address nor the notice.
  EXPECT_EQ(third->output(), "");
  auto event = events->next(15s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "pendra-deeplink");
  // The link arrives as it was given: the upper-case scheme and the percent escapes are unchanged.
  EXPECT_EQ(event->data, nlohmann::json(link));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "pending_deeplink.txt"));
  EXPECT_FALSE(events->next(3s));

  // Only the first start logged its start.
  EXPECT_EQ(occurrences(read_file(log_file(home)), "APP_START:"), 1u);
  EXPECT_EQ(first->terminate(), 0);
}

// No event stream is opened here, so the evidence of the delivery is the log line and the vanished
// pending file.
TEST(Program, LinkOnTheFirstStartIsKeptAndDelivered) {
  Home home;
  auto p = PendraProcess::start(home, {.args = {"pendra://open?x=1"}});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  EXPECT_EQ(p->call("pendra_ui_boot_ok", nlohmann::json::object()), nlohmann::json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    return read_file(log_file(home)).find("DEEPLINK: delivering pending url to ui") != std::string::npos;
  })) << read_file(log_file(home));
  const std::string log = read_file(log_file(home));
  // A missing "captured" line fails this too: find then gives npos, the largest value, which is
  // not less than any position.
  EXPECT_LT(log.find("DEEPLINK: pending url captured from argv"),
            log.find("DEEPLINK: delivering pending url to ui"));
  EXPECT_FALSE(std::filesystem::exists(home.data() / "pending_deeplink.txt"));
  EXPECT_EQ(p->terminate(), 0);
}

TEST(Program, LogLinesAndRotation) {
  Home home;
  const auto logs = home.data() / "logs";
  write_file(logs / "tarvo-runtime.log", "old");
  // Resizing fills the three bytes of "old" up with zeros to 8,388,609 bytes, one more than 8 MiB
  // (8 * 1024 * 1024 = 8,388,608).
  std::filesystem::resize_file(logs / "tarvo-runtime.log", 8'388'609);
  write_file(logs / "tarvo-runtime.log.1", "older");
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const pid_t pid = p->pid();
  EXPECT_EQ(p->terminate(), 0);
  // The size tells which file this is: "older" had five bytes, so the big log has taken its place.
  EXPECT_EQ(std::filesystem::file_size(logs / "tarvo-runtime.log.1"), 8'388'609u);
  const std::string log = read_file(logs / "tarvo-runtime.log");
  ASSERT_FALSE(log.empty());
  // Levels are padded to five characters, so INFO and WARN carry a leading space and two spaces
  // follow the Z. The message itself must not begin with a space.
  const std::regex line(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [^ "
      "].*$");
  // Every line has to match, the first included: had the old content stayed in the file, that line
  // would begin with "old" and fail.
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(l.find("pendra_lib"), std::string::npos) << l;  // no target
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;        // no colour
  }
  // The closing line break pins the end of the entry, so nothing may follow the version. A new
  // program version has to be entered here as well.
  EXPECT_NE(
      log.find(" INFO APP_START: Pendra shell initialized pid=" + std::to_string(pid) + " version=0.2.0\n"),
      std::string::npos)
      << log;
}

TEST(Program, LogSettingsFromTheSettingsFile) {
  // Each case says where the INFO start line must appear. The third lets it through by its own
  // directive although the general level is warn; in the last, both values have the wrong type and
  // the defaults hold: to the file, at info.
  struct Case {
    const char* settings;
    bool start_in_file;
    bool start_on_stdout;
  } cases[] = {
      {R"({"log_level":"info"})", true, false},
      // One directive that does not parse: "warn", so no INFO line.
      {R"({"log_level":"info,pendra_lib=chatty"})", false, false},
      {R"({"log_level":"warn,pendra_lib=info"})", true, false},
      {R"({"log_to_file":false})", false, true},
      {R"({"log_to_file":"no","log_level":7})", true, false},
  };
  for (const auto& c : cases) {
    Home home;
    write_file(home.data() / "app_settings.json", c.settings);
    auto p = PendraProcess::start(home);
    ASSERT_TRUE(p && p->boot()) << c.settings << (p ? p->output() : "");
    EXPECT_EQ(p->terminate(), 0) << c.settings;
    const std::string needle = "INFO APP_START: Pendra shell initialized";
    // Comparing with the expected flag checks both directions: a line in the wrong place fails
    // just as a missing one does.
    EXPECT_EQ(read_file(log_file(home)).find(needle) != std::string::npos, c.start_in_file) << c.settings;
    EXPECT_EQ(p->stdout_text().find(needle) != std::string::npos, c.start_on_stdout) << c.settings;
    // One boot line, on a line of its own, whatever the log does.
    EXPECT_EQ(occurrences(p->stdout_text(), "boot http://"), 1u) << c.settings;
    EXPECT_NE(p->stdout_text().find(p->boot_line() + "\n"), std::string::npos) << c.settings;
    // The folder is made even in the case that logs to standard output.
    EXPECT_TRUE(std::filesystem::is_directory(home.data() / "logs")) << c.settings;
  }
}

TEST(Program, DamagedFilesGiveTheDefaultsAndTheStartGoesOn) {
  Home home;
  // The closing brace is missing, so this is not valid JSON. The statistics file below does parse,
  // but holds an install_id alone and is still taken as damaged.
  write_file(home.data() / "app_settings.json", "{\"mixed_port\": \"x\"");
  write_file(home.data() / "stats.json", R"({"install_id":"0123456789abcdef"})");
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  // A new statistics state replaced the damaged one.
  const auto stats = p->call("pendra_stats", nlohmann::json::object());
  ASSERT_TRUE(stats.contains("ok")) << stats;
  EXPECT_EQ(stats["ok"]["enabled"], true);
  EXPECT_EQ(stats["ok"]["pings"], 0);
  EXPECT_FALSE(stats["ok"]["install_id_masked"].get<std::string>().starts_with("01234567")) << stats;
  EXPECT_EQ(p->terminate(), 0);
  // The damaged settings are left byte for byte as the user wrote them, unlike the statistics,
  // which are made anew.
  EXPECT_EQ(read_file(home.data() / "app_settings.json"), "{\"mixed_port\": \"x\"");
  const std::string log = read_file(log_file(home));
  EXPECT_NE(log.find("APP_START: Pendra shell initialized"), std::string::npos);  // the default level, info
  EXPECT_NE(log.find("WARN STATS: stats.json 损坏，将重新生成 install_id"), std::string::npos) << log;
}

// The process ends by itself with status 2, so no terminate is needed. "-help" with one dash
// counts as a mistake, not as a request for help.
TEST(Program, UsageMistakeEndsAtOnce) {
  for (const char* option : {"--no-such-option", "-x", "-help"}) {
    Home home;
    auto p = PendraProcess::start(home, {.args = {option}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(), 2) << option;
    EXPECT_NE(p->output().find("usage: pendra"), std::string::npos) << p->output();
  }
}

TEST(Program, HelpPrintsAndEndsWithoutStarting) {
  for (const char* option : {"-h", "--help"}) {
    Home home;
    // Beside a running instance too: the help is no second start.
    auto running = PendraProcess::start(home);
    ASSERT_TRUE(running && running->boot()) << (running ? running->output() : "");
    // Kept for comparison after the help run, which must leave the running instance's lock file as
    // it is.
    const std::string lock = read_file(home.data() / "pendra-singleinstance-v1.lock");
    auto p = PendraProcess::start(home, {.args = {option}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(), 0) << option;
    EXPECT_TRUE(p->stdout_text().starts_with("usage: pendra [--headless]")) << p->output();
    EXPECT_NE(p->stdout_text().find("  -h, --help                    this text\n"), std::string::npos) << p->output();
    EXPECT_EQ(p->output(), p->stdout_text());
    EXPECT_EQ(p->stdout_text().find("boot http"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.data() / "pending_show.txt"));
    EXPECT_EQ(read_file(home.data() / "pendra-singleinstance-v1.lock"), lock);
    EXPECT_EQ(running->terminate(), 0);
    // Alone on a data folder: nothing made in it.
    Home empty;
    // The folder has to be gone before the start, or its absence afterwards would show nothing.
    // remove takes only an empty directory and throws on a filled one.
    std::filesystem::remove(empty.data());
    auto alone = PendraProcess::start(empty, {.args = {option}});
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->wait_exit(), 0) << option;
    EXPECT_FALSE(std::filesystem::exists(empty.data())) << option;
  }
}

TEST(Program, HotkeysWithoutADisplayAreRefused) {
  Home home;
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  EXPECT_EQ(p->call("pendra_hotkeys_set", {{"enabled", true}}),
            nlohmann::json({{"err", "注册快捷键 Ctrl+Shift+P 失败: 无界面运行，没有可注册的全局快捷键"}}));
  // Turning hotkeys off succeeds without a display: the false inside "ok" is the resulting
  // setting, not a failure.
  EXPECT_EQ(p->call("pendra_hotkeys_set", {{"enabled", false}}), nlohmann::json({{"ok", false}}));
  EXPECT_EQ(p->call("pendra_app_settings", nlohmann::json::object())["ok"]["hotkeys_enabled"], false);
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
