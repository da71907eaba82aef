#include "engine/xray_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarvo_engine {

namespace {

bool unsafe(const std::filesystem::path& p) {
  const std::string s = p.string();
  if (s.empty() || s.find('\0') != std::string::npos) return true;
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

}  // namespace

XrayService::XrayService(std::filesystem::path location, std::filesystem::path config_file)
    : location_(std::move(location)), config_file_(std::move(config_file)) {}

XrayService::~XrayService() { stop(); }

koru_common::Result<void, std::string> XrayService::start() {
  if (unsafe(location_)) return koru_common::fail(fmt::format("unsafe path: {}", location_.string()));
  if (unsafe(config_file_)) return koru_common::fail(fmt::format("unsafe path: {}", config_file_.string()));
  if (config_file_.extension() != ".json")
    return koru_common::fail(fmt::format("config must be .json: {}", config_file_.string()));
  std::lock_guard lock(mu_);
  if (child_ > 0) return koru_common::fail(std::string("xray already running"));
  std::filesystem::path exe = location_;
  std::error_code ec;
  if (std::filesystem::is_directory(location_, ec)) {
    exe.clear();
    for (const char* name : {"xray", "xray.exe", "xray-x86_64-pc-windows-msvc.exe"}) {
      if (std::filesystem::is_regular_file(location_ / name, ec)) {
        exe = location_ / name;
        break;
      }
    }
    if (exe.empty()) return koru_common::fail(fmt::format("no xray executable in {}", location_.string()));
  }
  if (::access(exe.c_str(), X_OK) != 0) return koru_common::fail(std::string(std::strerror(errno)));

  // The exec's failure comes back through a close-on-exec pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return koru_common::fail(std::string(std::strerror(errno)));
  const pid_t parent = ::getpid();
  const std::string exe_text = exe.string(), config_text = config_file_.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return koru_common::fail(std::string(std::strerror(err)));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    const char* argv[] = {exe_text.c_str(), "run", "-config", config_text.c_str(), nullptr};
    ::execv(exe_text.c_str(), const_cast<char* const*>(argv));
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);  // also from here, so that the group exists before a kill
  int err = 0;
  ssize_t n;
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    return koru_common::fail(std::string(std::strerror(err)));
  }
  child_ = pid;
  exit_code_.reset();
  return {};
}

bool XrayService::reap_locked(int options) {
  if (child_ <= 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(child_, &status, options);
  if (r == 0) return false;
  if (r == child_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool XrayService::is_running() {
  std::lock_guard lock(mu_);
  if (child_ <= 0 || exit_code_) return false;
  return !reap_locked(WNOHANG);
}

std::optional<int> XrayService::exit_code() {
  std::lock_guard lock(mu_);
  if (child_ > 0 && !exit_code_) (void)reap_locked(WNOHANG);
  return exit_code_;
}

int XrayService::open_pidfd() {
  std::lock_guard lock(mu_);
  if (child_ <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, child_, 0));
}

void XrayService::stop() {
  std::lock_guard lock(mu_);
  if (child_ <= 0) return;
  if (!exit_code_) {
    ::kill(-child_, SIGKILL);  // the whole group
    ::kill(child_, SIGKILL);
    (void)reap_locked(0);
  }
  child_ = -1;
}

}  // namespace tarvo_engine
