#pragma once
// One `koru-cli run` process for the tests, with its output in a file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "koru_test/eventually.hpp"
#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"

extern char** environ;

namespace koru_cli_test {

using namespace std::chrono_literals;

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The descriptors the process `pid` holds open (0 once it is gone).
inline std::size_t descriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

// What `measure` gives once it has not changed for `quiet` (at most ten
// seconds of looking).
template <class F>
auto settled(F measure, std::chrono::milliseconds quiet) {
  auto last = measure();
  auto since = std::chrono::steady_clock::now();
  (void)koru_test::eventually(
      [&] {
        const auto now = measure();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= quiet;
      },
      std::chrono::seconds(10));
  return last;
}

// The standard output of a shell command (curl, sha256sum), without its
// trailing newline; bounded by the command's own limits.
inline std::string shell(const std::string& command) { return koru_test::command_output(command); }

// A listening loopback TCP socket on an ephemeral port (its file
// descriptor, the port in `port`), or -1. The kernel completes up to 512
// connections that nobody accepts: a peer that never answers.
inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

// The loopback HTTP server of data/http_peer.py (the tests run in their own
// folder) serving the files of `root`, with its port file and log in `dir`:
// the running peer and its port, or no peer when it did not start or did not
// tell its port within 5 s.
struct HttpPeer {
  std::unique_ptr<koru_test::Peer> process;
  std::uint16_t port = 0;
};

inline HttpPeer start_http_peer(const std::filesystem::path& root, const std::filesystem::path& dir) {
  const auto port_file = dir / "http.port";
  HttpPeer peer;
  peer.process = koru_test::Peer::start(
      {"/usr/bin/python3", "data/http_peer.py", port_file.string(), root.string()}, dir / "http.log");
  for (int i = 0; peer.process && i < 200 && read_file(port_file).empty(); ++i)
    std::this_thread::sleep_for(25ms);
  const std::string port = peer.process ? read_file(port_file) : std::string();
  if (port.empty()) {
    peer.process.reset();
    return peer;
  }
  peer.port = static_cast<std::uint16_t>(std::stoi(port));
  return peer;
}

// The opening of a test that curls through koru-cli to the HTTP peer: curl
// and /usr/bin/python3 present (missing, the test fails under CI and is
// skipped otherwise); in `dir_` a folder "www" whose "hello.txt" reads
// "hello", served by the peer on `http_port_`, and a folder "home" for the
// core's files.
class HelloPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::find_program("curl"), "curl is not installed (scripts/setup installs it)");
    KORU_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "/usr/bin/python3 is not installed");
    std::filesystem::create_directories(dir_.path() / "www");
    std::filesystem::create_directories(dir_.path() / "home");
    std::ofstream(dir_.path() / "www" / "hello.txt") << "hello";
    http_ = start_http_peer(dir_.path() / "www", dir_.path());
    ASSERT_TRUE(http_.process) << read_file(dir_.path() / "http.log");
    http_port_ = http_.port;
  }

  koru_test::TempDir dir_;
  HttpPeer http_;
  std::uint16_t http_port_ = 0;
};

// The same with a loopback port that listens and never accepts: a server
// that takes connections and never answers.
class SilentPeerTest : public HelloPeerTest {
 protected:
  void SetUp() override {
    HelloPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    silent_fd_ = listen_loopback(silent_port_);
    ASSERT_GE(silent_fd_, 0);
  }
  void TearDown() override {
    if (silent_fd_ >= 0) ::close(silent_fd_);
  }

  int silent_fd_ = -1;
  std::uint16_t silent_port_ = 0;
};

// The doors the core is started through: `koru-cli run`, and the engine's
// embedded start as a program (tests/engine_door.cpp), which speaks the same.
struct Door {
  const char* name;
  const char* program;
};
inline void PrintTo(const Door& door, std::ostream* os) { *os << door.name; }
inline const Door kDoors[] = {{"koru_cli", KORU_CLI_PATH}, {"engine", KORU_ENGINE_DOOR_PATH}};
inline std::string door_name(const ::testing::TestParamInfo<Door>& door) { return door.param.name; }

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
  // `program`: koru-cli, or another door that speaks as `koru-cli run` does
  // (the engine's, KORU_ENGINE_DOOR_PATH).
  // `options` go between "run" and the document (`--threads 4`).
  Cli(const std::filesystem::path& document, const std::filesystem::path& config_home,
      const std::filesystem::path& log, std::string program = KORU_CLI_PATH,
      std::vector<std::string> options = {})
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
    std::string command = "run", doc = document.string();
    std::vector<char*> argv = {program.data(), command.data()};
    for (auto& o : options) argv.push_back(o.data());
    argv.push_back(doc.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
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

  // Whether the output comes to satisfy `shows` within `limit` while the
  // process runs (polled).
  bool wait_output(const std::function<bool(const std::string&)>& shows, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (shows(output())) return true;
      if (std::chrono::steady_clock::now() >= until || !running()) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  // The DNS port it announced once it printed "ready", or none.
  std::optional<std::uint16_t> wait_ready(std::chrono::milliseconds limit = 30s) {
    return wait_announced("dns udp", limit);
  }

  // The port of the first "<what> <address>:<port>" line once it printed
  // "ready", or none.
  std::optional<std::uint16_t> wait_announced(const std::string& what, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && pid_ > 0) {
      const std::string out = output();
      if (out.find("ready\n") != std::string::npos) {
        std::smatch m;
        if (std::regex_search(out, m, std::regex(what + " [^ \\n]*:([0-9]+)\\n")))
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
    return koru_test::wait_child(pid_, limit);
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace koru_cli_test
