#pragma once
// Running a system program without a shell: the program and each argument
// passed on their own, standard input empty, standard output and standard
// error captured.
//
//   SystemCommandRunner runner;                 // 30 s, then the program is killed
//   auto out = co_await runner.run("/usr/sbin/ip", {"-4", "route", "show", "default"});
//   // out: the standard output, trimmed; or RouteOperationFailed with
//   // "<program> exited <code>: <standard error>" or "<program> spawn failed: <reason>"

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarvo_tunnel/tun_backend.hpp"

namespace tarvo_tunnel {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The program's standard output, decoded as UTF-8 (invalid sequences become
  // U+FFFD) and trimmed; any failure is RouteOperationFailed.
  virtual asio::awaitable<TunResult<std::string>> run(std::string program, std::vector<std::string> args) = 0;
};

// Runs the program on the blocking pool, never on the thread that awaits it.
// A program still running after the time limit is killed (its whole process
// group) and reported as "<program> timed out after <limit>".
class SystemCommandRunner final : public CommandRunner {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{30'000};

  explicit SystemCommandRunner(std::chrono::milliseconds time_limit = kDefaultTimeLimit)
      : time_limit_(time_limit) {}

  asio::awaitable<TunResult<std::string>> run(std::string program, std::vector<std::string> args) override;
  // The same on the calling thread, which it blocks until the program ends.
  TunResult<std::string> run_here(const std::string& program, const std::vector<std::string>& args) const;

 private:
  std::chrono::milliseconds time_limit_;
};

}  // namespace tarvo_tunnel
