// The profile store is written once per subscription change, however many
// nodes the change carries: the program's data folder watched from outside
// while the page's calls add, refresh and delete a subscription of 1,000
// links.

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::answer;
using pendra_test::Home;

// Counts the times one file of a folder is put in place (written and
// closed, or renamed into place), as the kernel saw it.
class FileWrites {
 public:
  FileWrites(const std::filesystem::path& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileWrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  bool watching() const { return fd_ >= 0; }
  // The writes since the previous call.
  int take() {
    int n = 0;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  std::string name_;
};

class SubscriptionWrites : public pendra_test::ProgramTest {};

TEST_F(SubscriptionWrites, EachChangeOfAThousandLinksWritesTheStoreOnce) {
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto links = [](std::uint16_t first) {
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < 1000; ++i) out.push_back(ss_link(first + i, fmt::format("n{}", first + i)));
    return out;
  };
  const std::string url = serve_subscription("big.txt", links(20000));
  FileWrites writes(home.data(), "profiles.json");
  ASSERT_TRUE(writes.watching());

  ASSERT_EQ(answer(*p, "pendra_subscription_add", {{"name", "Big"}, {"url", url}}), json({{"count", 1000}, {"skipped", json::array()}}));
  EXPECT_EQ(writes.take(), 1);
  const json subs = answer(*p, "pendra_subscriptions");
  ASSERT_EQ(subs.size(), 1u) << subs.dump();
  EXPECT_EQ(subs[0]["node_count"], 1000);
  const std::string id = subs[0]["id"];

  serve_subscription("big.txt", links(30000));
  ASSERT_EQ(answer(*p, "pendra_subscription_refresh", {{"id", id}}), json(1000));
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(answer(*p, "pendra_nodes")[0]["port"], 30000);

  ASSERT_EQ(answer(*p, "pendra_subscription_delete", {{"id", id}}), json(nullptr));
  EXPECT_EQ(writes.take(), 1);
  EXPECT_EQ(answer(*p, "pendra_subscriptions"), json::array());
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
