#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include <koru_common/fs.hpp>

namespace pendra_app {

std::filesystem::path single_instance_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / kSingleInstanceLockName;
}

bool acquire_single_instance(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return !held_elsewhere;
  }
  return true;  // `fd` stays open, and the lock with it, until the process ends
}

void note_instance_page(const std::filesystem::path& lock_path, std::string_view page_url) {
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const std::string note = fmt::format("pid {}\npage {}\n", ::getpid(), page_url);
  if (::ftruncate(fd, 0) == 0) {
    std::size_t done = 0;
    while (done < note.size()) {
      const ssize_t n = ::pwrite(fd, note.data() + done, note.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

std::string running_instance_text(const std::filesystem::path& lock_path,
                                  const koru_common::Result<std::string, std::string>& boot) {
  std::string pid, page;
  if (auto note = koru_common::fs::read_regular_file(lock_path)) {
    std::istringstream lines(*note);
    for (std::string word, value; lines >> word >> value;) {
      if (word == "pid") pid = value;
      if (word == "page") page = value;
    }
  }
  std::string text = fmt::format("pendra: Pendra is already running on the data folder {}", lock_path.parent_path().string());
  if (!pid.empty()) text += fmt::format(" (process {})", pid);
  if (boot) return text + "; open the boot address above in a browser to reach its page (it works once; start pendra again for another)";
  text += page.empty() ? "; its page is not open yet" : "; its page: " + page;
  return text + fmt::format(" (it gave no boot address: {})", boot.error());
}

}  // namespace pendra_app
