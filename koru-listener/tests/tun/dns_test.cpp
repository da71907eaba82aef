#include "tun/dns.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <koru_common/log.hpp>

namespace koru_listener::tun::dns {
namespace {

namespace fs = std::filesystem;
namespace log = koru_common::log;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class TunDnsGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("koru-dns-guard-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    conf_ = dir_ / "resolv.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  GuardSettings settings(bool v6 = true) const { return GuardSettings{conf_.string(), v6, std::nullopt}; }
  fs::path backup() const { return backup_path(conf_.string()); }

  fs::path dir_;
  fs::path conf_;
};

constexpr const char* kOriginal =
    "# managed by dhcp\nsearch lan.example\nnameserver 192.0.2.53\noptions edns0\n";

TEST_F(TunDnsGuard, PointsAtLoopbackAndRestoresExactlyOnce) {
  put(conf_, kOriginal);
  log::Capture capture;
  for (bool v6 : {true, false}) {
    auto guard = setup_guard(settings(v6));
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    ASSERT_TRUE(guard->has_value());

    const std::string live = slurp(conf_);
    EXPECT_NE(live.find("nameserver 127.0.0.1\n"), std::string::npos) << live;
    EXPECT_EQ(live.find("nameserver ::1\n") != std::string::npos, v6) << live;
    EXPECT_EQ(live.find("192.0.2.53"), std::string::npos) << live;
    EXPECT_NE(live.find("search lan.example\n"), std::string::npos) << live;
    // The crash-safe copy, readable by its owner only.
    EXPECT_EQ(slurp(backup()), kOriginal);
    EXPECT_EQ(fs::status(backup()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    (*guard)->restore();
    EXPECT_EQ(slurp(conf_), kOriginal);
    EXPECT_FALSE(fs::exists(backup()));
    put(conf_, "changed by someone else later\n");
    (*guard)->restore();  // already done: nothing
    guard->reset();       // nor on drop
    EXPECT_EQ(slurp(conf_), "changed by someone else later\n");
    put(conf_, kOriginal);
  }
  EXPECT_EQ(capture.count(log::Level::Info, "tun dns-guard: DNS settings restored (backup 73 bytes)"), 2u);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "tun dns-guard: DNS set to 127.0.0.1 / ::1 (loopback)"));
}

TEST_F(TunDnsGuard, DropAndMoveRestoreOnceWithABackupElsewhere) {
  put(conf_, kOriginal);
  fs::create_directories(dir_ / "private");
  GuardSettings s = settings();
  s.backup_file = (dir_ / "private" / "copy").string();
  {
    auto guard = setup_guard(s);
    ASSERT_TRUE(guard.has_value() && guard->has_value());
    EXPECT_EQ(slurp(*s.backup_file), kOriginal);
    EXPECT_FALSE(fs::exists(backup()));
    DnsGuard moved = std::move(**guard);
    guard->reset();  // the moved-from guard restores nothing
    EXPECT_NE(slurp(conf_), kOriginal);
  }
  EXPECT_EQ(slurp(conf_), kOriginal);
  EXPECT_FALSE(fs::exists(*s.backup_file));
}

// A run that ended without restoring left the loopback setting and the
// backup behind: the next set-up puts the original back first, so that it
// does not back up the loopback setting and lose the original for good.
TEST_F(TunDnsGuard, StaleBackupFromAnUncleanEndIsRestoredFirst) {
  // What a process that died under its guard leaves behind.
  put(conf_, "nameserver 127.0.0.1\nnameserver ::1\n");
  put(backup(), kOriginal);
  ASSERT_NE(slurp(conf_), kOriginal);
  ASSERT_TRUE(fs::exists(backup()));

  log::Capture capture;
  auto second = setup_guard(settings());
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->backup(), kOriginal);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "leftover from an unclean shutdown?"));
  second->reset();
  EXPECT_EQ(slurp(conf_), kOriginal);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(TunDnsGuard, FailuresLeaveTheFileAlone) {
  log::Capture capture;
  // Nothing to back up: no guard, nothing written.
  auto missing = setup_guard(settings());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(conf_));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "tun dns-guard: failed to back up DNS settings: "));

  // A backup that cannot be written: no guard, the file unchanged.
  put(conf_, kOriginal);
  fs::create_directories(dir_ / "resolv.conf.koru-backup.tmp" / "blocker");
  auto blocked = setup_guard(settings());
  ASSERT_TRUE(blocked.has_value());
  EXPECT_FALSE(blocked->has_value());
  EXPECT_EQ(slurp(conf_), kOriginal);
  fs::remove_all(dir_ / "resolv.conf.koru-backup.tmp");

  GuardSettings same = settings();
  same.backup_file = conf_.string();
  for (const GuardSettings& bad : {GuardSettings{"", true, std::nullopt},
                                   GuardSettings{std::string("a\0b", 3), true, std::nullopt}, same}) {
    auto r = setup_guard(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), koru_common::IoErrorKind::InvalidInput);
  }
  EXPECT_EQ(slurp(conf_), kOriginal);
}

}  // namespace
}  // namespace koru_listener::tun::dns
