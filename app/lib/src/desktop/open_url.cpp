/*
 * Spawns xdg-open and leaves a detached thread to collect its exit status, so the caller returns
 * at once and no zombie stays. posix_spawnp returns its error code directly, hence rc instead of
 * errno.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "desktop/desktop.hpp"

extern char** environ;

namespace pendra_app::desktop {

koru_common::Result<void, int> open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return koru_common::fail(rc);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace pendra_app::desktop
