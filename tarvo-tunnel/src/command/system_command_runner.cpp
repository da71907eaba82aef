#include "tarvo_tunnel/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <span>

#include <fmt/format.h>

#include <koru_common/io_error.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_common/unique_fd.hpp>

extern char** environ;

namespace tarvo_tunnel {
namespace {

using koru_common::UniqueFd;
using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return koru_common::IoError::from_os(err).message(); }

std::string decoded(const std::string& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::string text = koru_common::unicode_text::utf8_lossy(std::span(p, bytes.size()));
  return std::string(koru_common::unicode_text::trim(text));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool make_pipe(Pipe& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  out.read = UniqueFd(fds[0]);
  out.write = UniqueFd(fds[1]);
  return true;
}

// Owns the spawn descriptions for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads both pipes to their ends or until the deadline; false when the
// deadline came first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips it from now on
        --open;
      }
    }
  }
  return true;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace

TunResult<std::string> SystemCommandRunner::run_here(const std::string& program,
                                                     const std::vector<std::string>& args) const {
  using koru_common::fail;
  auto failed = [&](const std::string& what, const std::string& detail) {
    return fail(TunError::route_failed(fmt::format("{} {}: {}", program, what, detail)));
  };

  Pipe out, err;
  if (!make_pipe(out) || !make_pipe(err)) return failed("spawn failed", os_text(errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  // A group of its own, so that a kill at the time limit also reaches what
  // the program started.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&setup.attr, 0);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return failed("spawn failed", os_text(rc));
  (void)out.write.close();
  (void)err.write.close();

  std::string stdout_bytes, stderr_bytes;
  const bool finished =
      drain(out.read.get(), err.read.get(), stdout_bytes, stderr_bytes, Clock::now() + time_limit_);
  if (!finished) {
    ::kill(-pid, SIGKILL);
    (void)wait_for(pid);
    return fail(
        TunError::route_failed(fmt::format("{} timed out after {}", program, limit_text(time_limit_))));
  }
  const int status = wait_for(pid);
  if (status < 0) return failed("wait failed", os_text(errno));
  if (WIFSIGNALED(status))
    return failed(fmt::format("killed by signal {}", WTERMSIG(status)), decoded(stderr_bytes));
  const int code = WEXITSTATUS(status);
  if (code != 0) return failed(fmt::format("exited {}", code), decoded(stderr_bytes));
  return decoded(stdout_bytes);
}

asio::awaitable<TunResult<std::string>> SystemCommandRunner::run(std::string program,
                                                                 std::vector<std::string> args) {
  auto job = [limit = time_limit_, program, args = std::move(args)]() noexcept -> TunResult<std::string> {
    try {
      return SystemCommandRunner(limit).run_here(program, args);
    } catch (const std::exception& e) {
      return koru_common::fail(TunError::route_failed(fmt::format("{} join failed: {}", program, e.what())));
    }
  };
  auto waited = koru_common::runtime::run_blocking(std::move(job));
  co_return co_await std::move(waited);
}

}  // namespace tarvo_tunnel
