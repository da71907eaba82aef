/*
 * Checks a replay window that accepts a counter once, refuses repeats and refuses counters too far
 * below the highest one accepted. Tables of steps run against a fresh window each, and later steps
 * depend on the marks earlier ones left. Two further tests check that a refusal changes nothing
 * and that marks survive shifts across word borders.
 */
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "koru_common/replay_window.hpp"

using koru_common::replay_window::ReplayWindow;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Step {
  std::uint64_t counter;
  bool accepted;
};

void run(const std::vector<Step>& steps, const char* name) {
  ReplayWindow w;
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(w.check_and_update(steps[i].counter), steps[i].accepted)
        << name << ": step " << i << " counter " << steps[i].counter;
}

}  // namespace

// The oldest counter still open is the highest minus 2047: after 5000, 2953 is accepted once and
// 2952 is too old. A jump of 2048 therefore puts 10 out of reach but leaves 11 open.
TEST(ReplayWindow, Sequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"zero once", {{0, true}, {0, false}}},
      {"edge below highest", {{5000, true}, {2953, true}, {2953, false}, {2952, false}}},
      {"jump of 2047 keeps marks", {{10, true}, {10 + 2047, true}, {10, false}, {11, true}}},
      {"jump of 2048 clears marks", {{10, true}, {10 + 2048, true}, {10, false}, {11, true}, {11, false}}},
      {"skipped counters stay open", {{1, true}, {100, true}, {50, true}, {50, false}, {1, false}}},
      {"max is refused", {{kMax, false}, {0, true}}},
      {"near max",
       {{kMax - 1, true}, {kMax, false}, {kMax - 1, false}, {kMax - 2048, true}, {kMax - 2049, false}}},
      {"far jump then old", {{1u << 20, true}, {0, false}, {(1u << 20) - 2047, true}}},
      {"from zero to the window edge",
       {{2047, true}, {0, true}, {0, false}, {2048, true}, {0, false}, {1, true}}},
      {"word boundaries",
       {{63, true},
        {64, true},
        {65, true},
        {128, true},
        {63, false},
        {64, false},
        {65, false},
        {0, true},
        {1, true},
        {127, true},
        {127, false}}},
  };
  for (const auto& c : cases) run(c.steps, c.name);
}

TEST(ReplayWindow, RefusalLeavesWindowUnchanged) {
  ReplayWindow w;
  ASSERT_TRUE(w.check_and_update(3000));
  const ReplayWindow before = w;
  EXPECT_FALSE(w.check_and_update(kMax));
  EXPECT_FALSE(w.check_and_update(3000));
  EXPECT_FALSE(w.check_and_update(100));
  EXPECT_EQ(w.highest(), before.highest());
  // Same answers as an untouched copy from here on.
  ReplayWindow copy = before;
  // With 3000 highest, 953 is the last counter in reach and 952 is out. The second 2999 must be
  // refused by the mark the first one set.
  for (std::uint64_t c : {2999u, 953u, 952u, 3001u, 2999u})
    EXPECT_EQ(w.check_and_update(c), copy.check_and_update(c));
}

TEST(ReplayWindow, ShiftsCarryMarksAcrossWords) {
  // Accept every counter of a block, then shift by amounts that are not word
  // multiples and check that every old mark still refuses its counter.
  for (std::uint64_t shift : {1u, 63u, 64u, 65u, 127u, 1000u, 1983u}) {
    ReplayWindow w;
    for (std::uint64_t c = 0; c < 64; ++c) ASSERT_TRUE(w.check_and_update(c));
    // The largest shift makes 2046 the highest, so counter 0 is still in reach and its refusal
    // comes from the mark, not from its age.
    ASSERT_TRUE(w.check_and_update(63 + shift));
    for (std::uint64_t c = 0; c < 64; ++c)
      EXPECT_FALSE(w.check_and_update(c)) << "shift " << shift << " c " << c;
    // Counters jumped over were never accepted and must stay open; a shift that smears marks would
    // refuse them. For shift 1 the range is empty.
    for (std::uint64_t c = 64; c < 63 + shift; ++c)
      EXPECT_TRUE(w.check_and_update(c)) << "shift " << shift << " c " << c;
  }
}
