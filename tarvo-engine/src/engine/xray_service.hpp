#pragma once
// One Xray child process: started in a process group of its own that dies
// with this process (PR_SET_PDEATHSIG), killed with its group on stop.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <koru_common/result.hpp>

namespace tarvo_engine {

class XrayService {
 public:
  // `location`: the executable, or a folder holding "xray" (or the Windows
  // names "xray.exe", "xray-x86_64-pc-windows-msvc.exe").
  XrayService(std::filesystem::path location, std::filesystem::path config_file);
  ~XrayService();
  XrayService(const XrayService&) = delete;
  XrayService& operator=(const XrayService&) = delete;

  // Runs "<exe> run -config <file>".
  koru_common::Result<void, std::string> start();
  bool is_running();
  // Whether the child itself holds a listening socket on 127.0.0.1:port.
  bool listens_on(std::uint16_t port);
  // The exit status once the child has ended by itself; none while it runs
  // or when none is held.
  std::optional<int> exit_code();
  void stop();
  // A pidfd of the held child (the caller closes it); -1 when none.
  int open_pidfd();
  // The held child's process id; -1 when none.
  pid_t pid();

 private:
  bool peek_locked();  // true once the child has ended

  std::filesystem::path location_;
  std::filesystem::path config_file_;
  std::mutex mu_;
  pid_t child_ = -1;  // -1: none held
  std::optional<int> exit_code_;
};

}  // namespace tarvo_engine
