#include "engine/xray_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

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
    // Only the standard streams and the report pipe go into the child: the
    // engine's listeners and sockets stay ours.
    int report_fd = report[1];
    if (report_fd != 3) {
      report_fd = ::dup3(report[1], 3, O_CLOEXEC);
      if (report_fd < 0) ::_exit(127);
    }
    ::close_range(4, ~0U, 0);
    report[1] = report_fd;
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

// Looks at the child without reaping it: until stop() waits for it, its pid
// stays ours (a zombie at worst), so a kill never reaches another process.
bool XrayService::peek_locked() {
  if (child_ <= 0) return true;
  if (exit_code_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  if (info.si_pid == 0) return false;  // still running
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

bool XrayService::is_running() {
  std::lock_guard lock(mu_);
  return child_ > 0 && !peek_locked();
}

std::optional<int> XrayService::exit_code() {
  std::lock_guard lock(mu_);
  (void)peek_locked();
  return exit_code_;
}

bool XrayService::listens_on(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (child_ <= 0 || peek_locked()) return false;
  // The inodes of listening sockets on 127.0.0.1:port ...
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::vector<std::string> inodes;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local_addr, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local_addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local_addr == local && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  // ... held by the child.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", child_), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}

int XrayService::open_pidfd() {
  std::lock_guard lock(mu_);
  if (child_ <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, child_, 0));
}

pid_t XrayService::pid() {
  std::lock_guard lock(mu_);
  return child_;
}

void XrayService::stop() {
  std::lock_guard lock(mu_);
  if (child_ <= 0) return;
  ::kill(-child_, SIGKILL);  // the whole group
  ::kill(child_, SIGKILL);
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
}

}  // namespace tarvo_engine
