// The first start, as a new user meets it: `pendra --help` and
// `--version`, `pendra` started with no option on a machine without a
// display (as scripts/run starts it), and the README's first screen: its
// door lines typed into bash, one at a time, against that program, with a
// subscription served on loopback to ss-server.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using nlohmann::json;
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

// One bash, fed a line at a time as a user types them; its standard error
// goes to "stderr.txt" in its folder.
class Bash {
 public:
  Bash(const fs::path& dir, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // What a terminal shows apart: curl's progress meter and its complaints.
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> argv_text = {"/bin/bash", "--norc", "--noprofile"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Bash() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // What `line` printed on the standard output, or none when it did not end
  // within `limit`.
  std::optional<std::string> run(const std::string& line, std::chrono::milliseconds limit = 60s) {
    static constexpr std::string_view kDone = "\n--line done--\n";
    const std::string text = line + "\nprintf '\\n--line done--\\n'\n";
    if (pid_ <= 0 || ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.find(kDone) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find(kDone));
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The lines of the README's block that its marker names.
std::vector<std::string> readme_block(std::string_view marker) {
  std::ifstream in(PENDRA_README);
  std::vector<std::string> lines;
  std::string line;
  bool seen = false, inside = false;
  while (std::getline(in, line)) {
    if (!seen) {
      seen = line.find(marker) != std::string::npos;
    } else if (!inside) {
      inside = line.starts_with("```");
    } else if (line.starts_with("```")) {
      break;
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

// The "name=value" of the one cookie in a curl cookie jar (its lines:
// domain, flag, path, secure, expiry, name, value, tab-separated).
std::string jar_cookie(const fs::path& jar) {
  std::istringstream in(read_file(jar));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#HttpOnly_")) line.erase(0, std::string_view("#HttpOnly_").size());
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() == 7) return fields[5] + "=" + fields[6];
  }
  return {};
}

class FirstStartFromTheDoor : public pendra_app_test::CommandTest {};

// The README's door lines, as they stand, with the placeholders a reader
// fills in filled: the boot address printed, the subscription's address,
// the node's id and the proxy address the earlier lines answered.
TEST_F(FirstStartFromTheDoor, TheReadmeLinesSubscribeConnectAndBrowse) {
  KORU_REQUIRE_PEER(koru_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  const std::string sub = serve_subscription("sub.txt", {pendra_app_test::ss_link(ss, "first")});
  peers.write("hello.txt", "hello through pendra");
  const auto lines = readme_block("FirstStartFromTheDoor");
  ASSERT_GE(lines.size(), 5u) << "the README's door block is missing";

  Home home;
  // The user's data folder, its remote endpoints on loopback.
  pendra_test::write_file(user_data(home) / "app_settings.json",
                          json{{"mixed_port", koru_test::free_port()},
                               {"api_port", koru_test::free_port()},
                               {"dns_nameserver", "127.0.0.1"},
                               {"test_url", web().url("/status/204")}}
                              .dump());
  auto p = PendraProcess::start(
      home, {.args = {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)}, .headless_data_dir = false});
  // The README's own lines spend the boot token.
  ASSERT_TRUE(p && p->wait_boot_line()) << (p ? p->output() : "");
  const std::string boot_url = p->boot_line().substr(std::string_view("boot ").size());

  koru_test::TempDir cwd;
  Bash bash(cwd.path(), home.environment());
  std::vector<std::pair<std::string, std::string>> fill = {
      {"http://127.0.0.1:PORT/boot?t=TOKEN", boot_url},
      {"https://example.com/sub", sub},
      {"https://example.com/", web().url("/file/hello.txt")},
  };
  std::set<std::string> used;
  std::vector<std::string> answers;
  for (std::string line : lines) {
    for (const auto& [placeholder, value] : fill) {
      for (std::size_t at; (at = line.find(placeholder)) != std::string::npos;) {
        line.replace(at, placeholder.size(), value);
        used.insert(placeholder);
      }
    }
    // The test's target is on loopback, which the rule mode sends direct: the
    // global mode sends it through the node too.
    if (line.starts_with("curl -x ")) {
      p->set_cookie(jar_cookie(cwd.path() / "door.jar"));
      ASSERT_EQ(p->call("pendra_proxy_mode", {{"mode", "global"}}), json({{"ok", nullptr}}));
    }
    const auto out = bash.run(line);
    ASSERT_TRUE(out) << line << "\n" << read_file(cwd.path() / "stderr.txt");
    answers.push_back(*out);
    const json answer = json::parse(*out, nullptr, false);
    if (line.find("\"pendra_nodes\"") != std::string::npos) {
      ASSERT_TRUE(answer.contains("ok") && answer["ok"].size() == 1) << *out;
      EXPECT_EQ(answer["ok"][0]["name"], "first");
      fill.emplace_back("NODE-ID", answer["ok"][0]["id"].get<std::string>());
    } else if (line.find("\"pendra_connect\"") != std::string::npos) {
      ASSERT_TRUE(answer.contains("ok")) << *out << p->output();
      fill.emplace_back("127.0.0.1:17890", answer["ok"].get<std::string>());
    } else if (line.find("\"pendra_subscription_add\"") != std::string::npos) {
      EXPECT_EQ(answer, json({{"ok", {{"count", 1}, {"skipped", json::array()}}}})) << *out;
    }
  }
  for (const char* placeholder :
       {"http://127.0.0.1:PORT/boot?t=TOKEN", "https://example.com/sub", "https://example.com/", "NODE-ID",
        "127.0.0.1:17890"})
    EXPECT_TRUE(used.contains(placeholder)) << placeholder << " is not in the README's lines";
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), "hello through pendra");

  // What the user has now lives in the user's data folder.
  EXPECT_TRUE(fs::exists(user_data(home) / "profiles.json"));
  EXPECT_EQ(p->terminate(), 0) << p->output();
  EXPECT_TRUE(p->nothing_left_listening());
}

}  // namespace
