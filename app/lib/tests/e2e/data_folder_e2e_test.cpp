// The program and its data folder: one instance on it whatever the
// environment of a start, files that are the user's alone, and a profile
// store written once per change and clean after a run that was killed.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/pendra_process.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::Home;
using pendra_test::log_file;
using pendra_test::occurrences;
using pendra_test::PendraProcess;
using pendra_test::read_file;
using pendra_test::write_file;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DataFolderProgram, OneInstancePerDataFolderWhateverTheRuntimeFolder) {
  Home home;
  auto first = PendraProcess::start(home);
  ASSERT_TRUE(first && first->boot()) << (first ? first->output() : "");
  // The running instance hands over a boot address of its own; the words
  // after it are the same each time.
  const std::string boot = fmt::format("boot http://127.0.0.1:{}/boot?t=", first->port());
  const std::string said = fmt::format(
      "pendra: Pendra is already running on the data folder {} (process {}); open the boot address above in a "
      "browser to reach its page (it works once; start pendra again for another)\n",
      home.data().string(), first->pid());
  // A cron job, an ssh or su session, a unit: another runtime folder, or none.
  koru_test::TempDir elsewhere;
  for (const std::string& runtime : {elsewhere.path().string(), std::string()}) {
    auto second = PendraProcess::start(home, {.env = {{"XDG_RUNTIME_DIR", runtime}}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(), 0) << runtime;
    const std::string out = second->output();
    EXPECT_TRUE(out.starts_with(boot)) << out;
    EXPECT_EQ(out.find('\n'), boot.size() + 64) << out;
    EXPECT_EQ(out.substr(out.find('\n') + 1), said) << runtime;
  }
  EXPECT_EQ(occurrences(read_file(log_file(home)), "APP_START: Pendra shell initialized"), 1u);
  EXPECT_TRUE(first->call("pendra_state", json::object()).contains("ok"));
  EXPECT_EQ(first->terminate(), 0) << first->output();
}

TEST(DataFolderProgram, TheDataFolderAndTheLogAreTheOwnersAlone) {
  for (const bool earlier_install : {false, true}) {
    SCOPED_TRACE(earlier_install ? "folders and files an earlier version made open to all" : "a first start");
    Home home;
    const fs::path logs = home.data() / "logs";
    if (earlier_install) {
      write_file(logs / "tarvo-runtime.log", "old\n");
      write_file(logs / "tarvo-runtime.log.1", "older\n");
      for (const auto& f : {logs / "tarvo-runtime.log", logs / "tarvo-runtime.log.1"}) ::chmod(f.c_str(), 0644);
      for (const auto& d : {home.data(), logs}) ::chmod(d.c_str(), 0755);
    } else {
      fs::remove_all(home.data());
    }
    auto p = PendraProcess::start(home);
    ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
    EXPECT_EQ(p->terminate(), 0);
    EXPECT_EQ(mode_of(home.data()), 0700u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(log_file(home)), 0600u);
    if (earlier_install) {
      EXPECT_EQ(mode_of(logs / "tarvo-runtime.log.1"), 0600u);
    }
    EXPECT_NE(read_file(log_file(home)).find("APP_START: Pendra shell initialized"), std::string::npos);
  }
}

class StoreProgram : public pendra_app_test::CommandTest {};

// The store's file replaced by a rename: each one is one whole write.
std::size_t renames_onto(int inotify, std::string_view name) {
  std::size_t n = 0;
  alignas(inotify_event) char buf[64 * 1024];
  for (ssize_t got; (got = ::read(inotify, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string_view(e->name) == name) ++n;
      at += sizeof(inotify_event) + e->len;
    }
  }
  return n;
}

TEST_F(StoreProgram, ASubscriptionAddWritesTheStoreOnceAndUnfinishedWritesAreSweptAtStart) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  // What saves of a run that was killed left behind.
  write_file(home.data() / "profiles.tmp", "{\"half\":");
  write_file(home.data() / "profiles.4242.7.tmp", "{");
  auto p = PendraProcess::start(home, {.args = {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)}});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  EXPECT_FALSE(fs::exists(home.data() / "profiles.tmp"));
  EXPECT_FALSE(fs::exists(home.data() / "profiles.4242.7.tmp"));

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, home.data().c_str(), IN_MOVED_TO), 0);
  const std::string sub = serve_subscription("sub.txt", {pendra_app_test::ss_link(ss, "one")});
  for (const char* name : {"A", "B"}) {
    EXPECT_EQ(p->call("pendra_subscription_add", {{"name", name}, {"url", sub}}), json({{"ok", {{"count", 1}, {"skipped", json::array()}}}})) << name;
    EXPECT_EQ(renames_onto(watch, "profiles.json"), 1u) << name;
  }
  ::close(watch);
  const json rows = p->call("pendra_subscriptions", json::object());
  ASSERT_EQ(rows["ok"].size(), 2u) << rows;
  for (const auto& row : rows["ok"]) EXPECT_EQ(row["node_count"], 1) << row;
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
