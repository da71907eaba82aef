// The restls script: what parses into which items, every refusal with its
// item and reason, the per-record draws, and the record plans at their bounds;
// random scripts always parse to a value and plans keep their invariants.

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "restls/script.hpp"

namespace {

using namespace koru_transport::restls::script;

TEST(RestlsScript, ParsesItemsAndSkipsEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<Item> items;
  } cases[] = {
      {"1000 , 2000, 3000 ", {{1000, 0, false, 0}, {2000, 0, false, 0}, {3000, 0, false, 0}}},
      {",,,", {}},
      {"", {}},
      {"32767,32767~1", {{32767, 0, false, 0}, {32767, 1, false, 0}}},
      {"100<254", {{100, 0, true, 254}}},
      {"100<", {{100, 0, true, 0}}},
      {"~50", {{0, 50, false, 0}}},
      {"<2", {{0, 0, true, 2}}},
      {"350~100<1", {{350, 100, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.items);
  }
}

TEST(RestlsScript, RefusalsNameTheItemAndTheReason) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"100,\t200", "restls: invalid script \"\\t200\": unexpected content"},
      {"32768", "restls: invalid script \"32768\": target len > 32767"},
      {"32769", "restls: invalid script \"32769\": target len overflow"},
      {"99999", "restls: invalid script \"99999\": target len overflow"},
      {"100~32669", "restls: invalid script \"100~32669\": random target len > 32768"},
      {"1~32768", "restls: invalid script \"1~32768\": random target range > 32767"},
      {"1~99999", "restls: invalid script \"1~99999\": random range overflow"},
      {"100<255", "restls: invalid script \"100<255\": response count >= 255"},
      {"100<99999", "restls: invalid script \"100<99999\": response count overflow"},
      {"100<1x", "restls: invalid script \"100<1x\": trailing garbage after '<'"},
      {"100~5?3", "restls: invalid script \"100~5?3\": unexpected content"},
      {"100x", "restls: invalid script \"100x\": unexpected content"},
      {"1,\"q\"", "restls: invalid script \"\\\"q\\\"\": unexpected content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("invalid config: ") + c.message);
  }
}

TEST(RestlsScript, FixedDrawsHappenOncePerParseAndRangesPerRecord) {
  std::set<std::uint32_t> fixed;
  for (int i = 0; i < 40; ++i) {
    auto r = parse("250?100");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].range, 0u);
    EXPECT_GE((*r)[0].target, 250u);
    EXPECT_LT((*r)[0].target, 350u);
    fixed.insert((*r)[0].target);
  }
  EXPECT_GT(fixed.size(), 1u);
  auto r = parse("350~100");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (Item{350, 100, false, 0}));
  std::set<std::size_t> totals;
  for (int i = 0; i < 200; ++i) {
    const RecordPlan p = plan_record(0, 0, *r, 12);
    EXPECT_GE(p.total, 362u);
    EXPECT_LT(p.total, 462u);
    totals.insert(p.total);
  }
  EXPECT_GT(totals.size(), 10u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(sample(5, 3), 8u);
  EXPECT_EQ(sample(7, 0), 7u);
}

TEST(RestlsScript, PlansCarryDataAndPadding) {
  const std::vector<Item> script = {{300, 0, false, 0}, {0, 0, true, 3}, {16380, 0, false, 0}};
  struct Case {
    std::size_t data, index, overhead;
    std::size_t total, carried, padding;
  } cases[] = {
      {100, 0, 12, 312, 100, 200},
      {1000, 0, 12, 312, 300, 0},
      {20000, 5, 12, 16384, 16372, 0},
      {100, 2, 20, 16384, 84, 16280},
  };
  for (const Case& c : cases) {
    const RecordPlan p = plan_record(c.data, c.index, script, c.overhead);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.data, c.carried);
    EXPECT_EQ(p.padding, c.padding);
    EXPECT_EQ(p.command, 0);
  }
  // A drawn target of 0 sends no data and 19 to 118 padding bytes; so does an
  // empty record beyond the script.
  for (std::size_t index : {1u, 7u}) {
    const RecordPlan p = plan_record(index == 1 ? 500 : 0, index, script, 12);
    EXPECT_EQ(p.data, 0u);
    EXPECT_GE(p.padding, 19u);
    EXPECT_LE(p.padding, 118u);
    EXPECT_EQ(p.command, index == 1 ? 1 : 0);
    EXPECT_EQ(p.count, index == 1 ? 3 : 0);
  }
}

TEST(RestlsScript, RandomScriptsParseToAValueAndPlansKeepTheirBounds) {
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789~?<, x";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const std::size_t n = rng() % 24;
    for (std::size_t k = 0; k < n; ++k) text += alphabet[rng() % alphabet.size()];
    auto r = parse(text);
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("invalid config: restls: invalid script \"")) << text;
      continue;
    }
    for (std::size_t idx = 0; idx < r->size() + 1; ++idx) {
      const std::size_t data = rng() % 40000;
      const RecordPlan p = plan_record(data, idx, *r, idx % 2 ? 20 : 12);
      EXPECT_LE(p.total, 16384u);
      EXPECT_EQ(p.total, (idx % 2 ? 20 : 12) + p.data + p.padding);
      EXPECT_LE(p.data, data);
    }
  }
}

}  // namespace
