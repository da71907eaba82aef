// A child that saves a sealed and a plain store in a loop is killed with
// SIGKILL 100 times at points its own writes choose: after a few reported
// rounds the parent counts the file events of the child's next writes
// (temporary file created, written, closed, renamed) and kills at the n-th.
// After every kill both files read, and each holds the last reported
// generation or the next one.

#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "koru_test/peer_process.hpp"
#include "support/files.hpp"
#include "tarvo_profile/store_file.hpp"

extern char** environ;

namespace {

using namespace tarvo_profile_test;
using koru_test::TempDir;

// The generation held by a store file, or a failure naming why it is unreadable.
std::uint64_t generation_in(const std::filesystem::path& path, const tarvo_profile::KeyProvider* key) {
  auto read = tarvo_profile::read_store_file(path, key);
  EXPECT_TRUE(read) << path << ": " << read.error().message();
  if (!read || read->state.profiles.empty() || read->state.profiles[0].config.proxies.empty()) return 0;
  return std::stoull(read->state.profiles[0].config.proxies[0].id.substr(1));
}

TEST(StoreCrash, KilledMidSaveBothFilesReadOldOrNew) {
  TempDir dir;
  const FixedKey key;
  const auto sealed = dir.path() / "profiles.json";
  const auto plain = dir.path() / "plain" / "profiles.json";
  std::filesystem::create_directories(plain.parent_path());
  std::mt19937 rng(7);
  std::uint64_t reported_total = 0;
  std::uint64_t sealed_gen = 0;
  int cut_inside_a_write = 0;  // kills that left a temporary file behind
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  for (const auto& folder : {sealed.parent_path(), plain.parent_path()})
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  for (int round = 0; round < 100; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = TARVO_PROFILE_SAVE_LOOP;
    std::string a1 = sealed.string(), a2 = plain.string();
    char* argv[] = {program.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Wait for 1 to 3 rounds of the child, then kill it at the 1st to 6th
    // file event of its next writes.
    const int wanted = 1 + static_cast<int>(rng() % 3);
    int seen = 0;
    char c = 0;
    while (seen < wanted && ::read(out[0], &c, 1) == 1) ++seen;
    ASSERT_EQ(seen, wanted) << "the child ended early";
    const int events_wanted = 1 + static_cast<int>(rng() % 6);
    int events = 0;
    alignas(inotify_event) char buf[4096];
    while (::read(watch, buf, sizeof buf) > 0) {
    }  // the events of the rounds already reported
    while (events < events_wanted) {
      pollfd p{watch, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the child stopped writing";
      const ssize_t n = ::read(watch, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      ASSERT_GT(n, 0);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        ++events;
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::uint64_t reported = static_cast<std::uint64_t>(seen);
    while (::read(out[0], &c, 1) == 1) ++reported;  // rounds reported before the kill landed
    ::close(out[0]);

    for (const auto& f : {sealed, plain})
      if (std::filesystem::exists(tarvo_profile::store_temp_path(f))) ++cut_inside_a_write;

    // Every reported round reached both files; the round cut short may have
    // reached one or both, never half of either.
    const std::uint64_t before = sealed_gen;
    sealed_gen = generation_in(sealed, &key);
    const std::uint64_t plain_gen = generation_in(plain, nullptr);
    const std::uint64_t last = before + reported;
    EXPECT_TRUE(sealed_gen == last || sealed_gen == last + 1) << round << ": " << sealed_gen << " vs " << last;
    EXPECT_TRUE(plain_gen == last || plain_gen == last + 1) << round << ": " << plain_gen << " vs " << last;
    EXPECT_LE(plain_gen, sealed_gen);
    reported_total += reported;
    if (::testing::Test::HasFailure()) break;
  }
  ::close(watch);
  EXPECT_GE(reported_total, 100u);
  EXPECT_GT(cut_inside_a_write, 10) << "the kills should land inside writes";
  std::printf("kills inside a write: %d of 100\n", cut_inside_a_write);
}

}  // namespace
