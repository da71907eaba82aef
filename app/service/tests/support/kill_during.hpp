#pragma once
// A writer killed in the middle of its writes: a forked child runs write(0),
// write(1), ... until it is killed with SIGKILL after round % 5 + 1 complete
// writes, inside the next; check(round) then looks at what it left.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace pendra_service_test {

inline void kill_during_writes(int rounds, const std::function<void(unsigned)>& write,
                               const std::function<void(int)>& check) {
  for (int round = 0; round < rounds; ++round) {
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(written[0]);
      for (unsigned i = 0;; ++i) {
        write(i);
        const char done = 1;
        if (::write(written[1], &done, 1) != 1) ::_exit(1);
      }
    }
    ::close(written[1]);
    for (int k = 0; k <= round % 5; ++k) {
      char done = 0;
      ASSERT_EQ(::read(written[0], &done, 1), 1);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(written[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    check(round);
  }
}

}  // namespace pendra_service_test
