#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "koru_common/chain_health.hpp"

using namespace koru_common::chain_health;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand, 1000 h from its start.
std::shared_ptr<koru_common::time::ManualTimeSource> manual_clock() {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  clock->advance(1000h);
  return clock;
}

const ChainTargetKey kTarget = HostTarget{"server.example", 443};
const ChainTargetKey kOther = HostTarget{"server.example", 8443};

class ChainHealthTest : public ::testing::Test {
 protected:
  std::shared_ptr<koru_common::time::ManualTimeSource> clock = manual_clock();
  ChainHealth health{true, clock};
};

}  // namespace

TEST(ChainHealthBackoff, LevelTable) {
  struct Case {
    int level;
    std::int64_t seconds;
  } cases[] = {{0, 300},   {1, 600},   {2, 1200},  {3, 2400},  {4, 4800},   {5, 9600},
               {6, 19200}, {7, 21600}, {8, 21600}, {9, 21600}, {255, 21600}};
  for (const auto& c : cases)
    EXPECT_EQ(backoff_for_level(static_cast<std::uint8_t>(c.level)).count(), c.seconds)
        << "level " << c.level;
}

TEST(ChainHealthBackoff, SaturatingAdd) {
  const Instant base = Instant{} + 10s;
  EXPECT_EQ(saturating_add(base, 5s), base + 5s);
  EXPECT_EQ(saturating_add(base, Duration::max()), Instant::max());
  EXPECT_EQ(saturating_add(Instant::max() - 1ns, 2ns), Instant::max());
  EXPECT_EQ(saturating_add(base, -5s), base);
}

TEST(ChainTargetKey, EqualityCoversEveryPart) {
  const auto a6 = asio::ip::make_address("fe80::1");
  auto scoped = a6.to_v6();
  scoped.scope_id(3);
  const ChainTargetKey base = SocketTarget{a6, 80, 0};
  EXPECT_EQ(base, (ChainTargetKey{SocketTarget{a6, 80, 0}}));
  EXPECT_NE(base, (ChainTargetKey{SocketTarget{a6, 81, 0}}));
  EXPECT_NE(base, (ChainTargetKey{SocketTarget{a6, 80, 7}}));
  EXPECT_NE(base, (ChainTargetKey{SocketTarget{asio::ip::address(scoped), 80, 0}}));
  EXPECT_NE((ChainTargetKey{HostTarget{"fe80::1", 80}}), base);
  ChainTargetKeyHash h;
  EXPECT_EQ(h(base), h(ChainTargetKey{SocketTarget{a6, 80, 0}}));
}

TEST_F(ChainHealthTest, BackoffGrowsWithEachMark) {
  EXPECT_EQ(health.mark_down(kTarget, "a", std::nullopt, "e1"), std::nullopt);  // first failure: counted only
  EXPECT_FALSE(health.is_member_down(kTarget, "a"));
  EXPECT_EQ(health.mark_down(kTarget, "a", std::nullopt, "e2"), Duration(300s));
  EXPECT_TRUE(health.is_member_down(kTarget, "a"));
  EXPECT_FALSE(health.is_member_down(kOther, "a"));
  // While down, further failures change nothing.
  EXPECT_EQ(health.mark_down(kTarget, "a", std::nullopt, "e3"), std::nullopt);
  clock->advance(299s);
  EXPECT_TRUE(health.is_member_down(kTarget, "a"));
  clock->advance(1s);  // down_until reached: no longer down
  EXPECT_FALSE(health.is_member_down(kTarget, "a"));
  EXPECT_EQ(health.mark_down(kTarget, "a", std::nullopt, "e4"), Duration(600s));  // at once
  clock->advance(600s);
  EXPECT_EQ(health.mark_down(kTarget, "a", std::nullopt, "e5"), Duration(1200s));
}

TEST_F(ChainHealthTest, HighLevelsAreCapped) {
  health.mark_down(kTarget, "a", std::nullopt, "e");
  std::optional<Duration> last;
  for (int i = 0; i < 12; ++i) {
    last = health.mark_down(kTarget, "a", std::nullopt, "e");
    ASSERT_TRUE(last);
    clock->advance(*last);
  }
  EXPECT_EQ(*last, Duration(21600s));
}

TEST_F(ChainHealthTest, ExplicitDurations) {
  struct Case {
    int marks_before;  // level reached by earlier explicit marks of 1 s
    Duration given;
    Duration applied;
  } cases[] = {
      {0, 1000s, 1000s},  // longer than the level's 300 s
      {2, 10s, 1200s},    // level 2: the back-off is longer
      {0, 10s, 300s},
  };
  int n = 0;
  for (const auto& c : cases) {
    const ChainTargetKey key = HostTarget{"t" + std::to_string(n++), 1};
    for (int i = 0; i < c.marks_before; ++i) {
      auto d = health.mark_down(key, "m", Duration(1s), "x");
      ASSERT_TRUE(d);
      clock->advance(*d);
    }
    EXPECT_EQ(health.mark_down(key, "m", c.given, "x"), c.applied);
  }
}

TEST_F(ChainHealthTest, ExplicitDurationWhileDownExtendsOnly) {
  ASSERT_EQ(health.mark_down(kTarget, "a", Duration(1000s), "x"), Duration(1000s));
  EXPECT_EQ(health.mark_down(kTarget, "a", Duration(10s), "x"), std::nullopt);
  EXPECT_EQ(health.mark_down(kTarget, "a", Duration(5000s), "x"), std::nullopt);
  auto down = health.down_members(kTarget);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0], (DownMember{"a", 5000s}));
}

TEST_F(ChainHealthTest, HugeDurationSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(health.mark_down(kTarget, "a", Duration::max(), "x"), Duration::max());
  EXPECT_TRUE(health.is_member_down(kTarget, "a"));
  EXPECT_EQ(health.mark_down(kTarget, "a", Duration::max(), "x"), std::nullopt);
  clock->advance(1000000h);
  EXPECT_TRUE(health.is_member_down(kTarget, "a"));
  auto down = health.down_members(kTarget);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_GT(down[0].remaining, Duration(0));
}

TEST_F(ChainHealthTest, FourthDistinctFailingMemberBlamesTheTarget) {
  EXPECT_FALSE(health.record_result(kTarget, "a"));
  EXPECT_FALSE(health.record_result(kTarget, "b"));
  EXPECT_FALSE(health.record_result(kTarget, "a"));  // repeats don't count
  EXPECT_FALSE(health.record_result(kTarget, "c"));
  EXPECT_TRUE(health.record_result(kTarget, "d"));
  EXPECT_TRUE(health.record_result(kTarget, "e"));  // already full
  EXPECT_TRUE(health.down_members(kTarget).empty());
  EXPECT_FALSE(health.record_result(kOther, "a"));
}

TEST_F(ChainHealthTest, SwitchClearsMemberStateAndFailures) {
  health.mark_down(kTarget, "a", std::nullopt, "e");
  for (auto m : {"a", "b", "c"}) health.record_result(kTarget, m);
  health.record_switch(kTarget, "a", SwitchMode::Plain, clock->now());
  // The failed list was cleared: three more distinct members fit again.
  for (auto m : {"x", "y", "z"}) EXPECT_FALSE(health.record_result(kTarget, m));
  // a is fresh: its next failure is again a first failure.
  EXPECT_EQ(health.mark_down(kTarget, "a", std::nullopt, "e"), std::nullopt);
  EXPECT_FALSE(health.is_member_down(kTarget, "a"));
}

TEST_F(ChainHealthTest, SwitchReports) {
  health.register_group(kTarget, "r1");
  health.register_group(kTarget, "r2");
  EXPECT_EQ(health.record_switch(kTarget, "a", SwitchMode::Plain, clock->now()), std::nullopt);  // no previous
  EXPECT_EQ(health.current_member(kTarget), "a");
  EXPECT_EQ(health.record_switch(kTarget, "a", SwitchMode::Plain, clock->now()), std::nullopt);  // same member
  EXPECT_EQ(health.record_switch(kTarget, "b", SwitchMode::Plain, clock->now()),
            (SwitchReport{"a", "r2", std::nullopt}));
  EXPECT_EQ(health.record_switch(kTarget, "c", SwitchMode::ReasonDefaultsToDown, clock->now()),
            (SwitchReport{"b", "r2", "down"}));
  // Mode 1 stays while the current member is up...
  EXPECT_EQ(health.record_switch(kTarget, "d", SwitchMode::OnlyWhenCurrentDown, clock->now()), std::nullopt);
  EXPECT_EQ(health.current_member(kTarget), "c");
  // ...and switches once it is down, reporting its reason.
  ASSERT_TRUE(health.mark_down(kTarget, "c", Duration(60s), "refused"));
  EXPECT_EQ(health.record_switch(kTarget, "d", SwitchMode::OnlyWhenCurrentDown, clock->now()),
            (SwitchReport{"c", "r2", "refused"}));
  EXPECT_EQ(health.current_member(kTarget), "d");
  EXPECT_EQ(health.current_member(kOther), std::nullopt);
}

TEST(ChainHealthNoTracking, SwitchOnlyClearsState) {
  auto clock = manual_clock();
  ChainHealth health(false, clock);
  EXPECT_EQ(health.record_switch(kTarget, "a", SwitchMode::Plain, clock->now()), std::nullopt);
  EXPECT_EQ(health.target_count(), 0u);  // nothing created
  health.mark_down(kTarget, "a", Duration(60s), "x");
  EXPECT_EQ(health.record_switch(kTarget, "a", SwitchMode::Plain, clock->now()), std::nullopt);
  EXPECT_FALSE(health.is_member_down(kTarget, "a"));
  EXPECT_EQ(health.current_member(kTarget), std::nullopt);
}

TEST_F(ChainHealthTest, RecentMembersKeepTheNewestFour) {
  for (auto m : {"m1", "m2", "m3", "m4", "m2", "m5"}) health.register_group(kTarget, m);
  health.record_switch(kTarget, "a", SwitchMode::Plain, clock->now());
  auto report = health.record_switch(kTarget, "b", SwitchMode::Plain, clock->now());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->newest_recent, "m5");
}

TEST_F(ChainHealthTest, SixtyFifthTargetEvictsLeastRecentlyTouched) {
  for (int i = 0; i < 64; ++i) {
    health.mark_down(HostTarget{"h" + std::to_string(i), 1}, "m", Duration(60s), "x");
    clock->advance(1s);
  }
  // Touch h0 so that h1 becomes the oldest.
  health.record_result(HostTarget{"h0", 1}, "m");
  clock->advance(1s);
  health.mark_down(HostTarget{"h64", 1}, "m", Duration(600s), "x");
  EXPECT_EQ(health.target_count(), 64u);
  EXPECT_TRUE(health.is_member_down(HostTarget{"h0", 1}, "m"));
  EXPECT_FALSE(health.is_member_down(HostTarget{"h1", 1}, "m"));  // evicted with its member state
  EXPECT_TRUE(health.down_members(HostTarget{"h1", 1}).empty());
  EXPECT_TRUE(health.is_member_down(HostTarget{"h64", 1}, "m"));
}
