// Real programs through the runner: output and its trimming, exit codes
// with standard error, programs that cannot start, no shell between, and the
// time limit's kill.

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes.hpp"
#include "tarvo_tunnel/command_runner.hpp"

namespace tarvo_tunnel {
namespace {

TEST(SystemCommandRunner, OutcomesOfRealPrograms) {
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::string output;  // when it succeeds
    std::string error;   // else the display text
  };
  const std::vector<Row> rows = {
      {"/bin/echo", {"  hello  "}, "hello", ""},
      // No shell: the words reach the program as they are.
      {"/bin/echo", {"$HOME", "a;b", "*"}, "$HOME a;b *", ""},
      // Standard input is empty.
      {"/bin/cat", {}, "", ""},
      // Found through the search path when given by name.
      {"printf", {"\\377ok\\n"}, "\xEF\xBF\xBDok", ""},
      {"/bin/sh",
       {"-c", "echo out; printf ' \\tit went wrong \\n' >&2; exit 1"},
       "",
       "route operation failed: /bin/sh exited 1: it went wrong"},
      {"/bin/sh", {"-c", "exit 255"}, "", "route operation failed: /bin/sh exited 255: "},
      {"/nonexistent/route",
       {"print"},
       "",
       "route operation failed: /nonexistent/route spawn failed: No such file or directory (os error 2)"},
      {"/bin/sh", {"-c", "kill -9 $$"}, "", "route operation failed: /bin/sh killed by signal 9: "},
  };
  const SystemCommandRunner runner;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.program);
    auto out = runner.run_here(r.program, r.args);
    if (r.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, r.output);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, TunError::Kind::RouteOperationFailed);
      EXPECT_EQ(out.error().message(), r.error);
    }
  }
}

// The limit is the runner's; a program past it is killed with what it
// started, and nothing is left behind unreaped.
TEST(SystemCommandRunner, TimeLimitKillsTheProgramAndItsChildren) {
  const SystemCommandRunner runner(std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  auto out = runner.run_here("/bin/sh", {"-c", "sleep 30 & sleep 30"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "route operation failed: /bin/sh timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours remains
}

TEST(SystemCommandRunner, RunsOnTheBlockingPoolFromATask) {
  koru_common::runtime::Runtime rt(1);
  SystemCommandRunner runner;
  auto out = test::run(rt, runner.run("/bin/echo", {"from", "a", "task"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "from a task");
}

}  // namespace
}  // namespace tarvo_tunnel
