#pragma once
// One `koru-cli run` process for the tests, with its output in a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace koru_cli_test {

using namespace std::chrono_literals;

// True under CI (CI=true), where a test whose peer is missing fails instead
// of skipping.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// A peer the test needs: missing, the test fails under CI=true and is
// skipped otherwise, saying why.
#define KORU_CLI_REQUIRE_PEER(present, why)    \
  do {                                          \
    if (!(present)) {                           \
      if (::koru_cli_test::in_ci()) FAIL() << why; \
      GTEST_SKIP() << why;                      \
    }                                           \
  } while (0)

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The standard output of a shell command (curl, sha256sum), without its
// trailing newline; bounded by the command's own limits.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A file of `bytes` random bytes (whole MiB) at `path`; its SHA-256 in hex, as
// sha256sum prints it, for the download to be checked against.
inline std::string write_random_file(const std::filesystem::path& path, std::size_t bytes) {
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t done = 0; done < bytes; done += block.size()) {
      random.read(block.data(), std::streamsize(block.size()));
      out.write(block.data(), std::streamsize(block.size()));
    }
  }
  return shell("sha256sum " + path.string() + " | cut -d' ' -f1");
}

// One koru-cli process with its output in a file.
class Cli {
 public:
  Cli(const std::filesystem::path& document, const std::filesystem::path& config_home,
      const std::filesystem::path& log)
      : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("XDG_CONFIG_HOME=" + config_home.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = KORU_CLI_PATH, command = "run", doc = document.string();
    char* argv[] = {program.data(), command.data(), doc.data(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Cli() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string output() const { return read_file(log_); }

  // Whether the process is still running (it has not ended by itself).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // The process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  // The DNS port it announced once it printed "ready", or none.
  std::optional<std::uint16_t> wait_ready(std::chrono::milliseconds limit = 30s) {
    return wait_announced("dns udp", limit);
  }

  // The port of the first "<what> 127.0.0.1:<port>" line once it printed
  // "ready", or none.
  std::optional<std::uint16_t> wait_announced(const std::string& what, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && pid_ > 0) {
      const std::string out = output();
      if (out.find("ready\n") != std::string::npos) {
        std::smatch m;
        if (std::regex_search(out, m, std::regex(what + " 127\\.0\\.0\\.1:([0-9]+)")))
          return static_cast<std::uint16_t>(std::stoi(m[1]));
        return std::nullopt;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Sends `signal` and waits for the end, at most `limit`: the exit code, or
  // none when it did not end by itself in time (or ended by a signal).
  std::optional<int> terminate(int signal = SIGTERM, std::chrono::milliseconds limit = 10s) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace koru_cli_test
