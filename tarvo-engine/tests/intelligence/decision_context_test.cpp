// The decision context: its level, success rate and top candidate, the
// memory recall with its confidence floor and screen, and the habit hints.
#include "tarvo_engine/intelligence/decision_context.hpp"

#include <gtest/gtest.h>

namespace tarvo_engine::intelligence {
namespace {

const Time kNow{1'700'000'000, 0};

// `updated` is a bare count of seconds, and the creation time is the same for every entry, so just
// the update time can order entries of equal confidence.
MemoryEntry entry(std::string id, MemoryType type, std::string key, std::string value, float confidence,
                  std::int64_t updated) {
  return {std::move(id), type, std::move(key),   std::move(value),
          confidence,    kNow, Time{updated, 0}, std::nullopt};
}

TEST(DecisionContextLevel, FromSignalsStreakSuccessRateAndEvents) {
  struct Case {
    const char* name;
    std::vector<ScenarioSignalKind> signals;
    std::uint64_t streak;
    std::optional<float> rate;
    std::uint64_t events;
    std::uint8_t level;
    std::optional<float> success_rate;
  };
  // A streak of 3 gives level 3, as do the two failure signals; a rate under 70 gives 2; at least
  // one event gives 1. Five events weigh no more than one. The percentage becomes a fraction held
  // between 0 and 1, so 150 turns into 1.0 and -5 into 0.0, which still counts as a low rate. 69.9
  // is divided in floats here so that the comparison is exact.
  const std::vector<Case> cases = {
      {"five events", {}, 0, std::nullopt, 5, 1, std::nullopt},
      {"nothing", {}, 0, std::nullopt, 0, 0, std::nullopt},
      {"streak of 3", {}, 3, 90.0f, 0, 3, 0.9f},
      {"streak of 2", {}, 2, std::nullopt, 0, 0, std::nullopt},
      {"69.9 percent", {}, 0, 69.9f, 0, 2, 69.9f / 100.0f},
      {"70 percent", {}, 0, 70.0f, 1, 1, 0.7f},
      {"150 percent", {}, 0, 150.0f, 0, 0, 1.0f},
      {"-5 percent", {}, 0, -5.0f, 0, 2, 0.0f},
      {"success rate drop",
       {ScenarioSignalKind::ConnectionSuccessRateDrop},
       0,
       std::nullopt,
       0,
       3,
       std::nullopt},
      {"failure streak signal",
       {ScenarioSignalKind::ConnectionFailureStreak},
       0,
       std::nullopt,
       0,
       3,
       std::nullopt},
      {"latency degradation", {ScenarioSignalKind::LatencyDegradation}, 0, std::nullopt, 0, 0, std::nullopt},
  };
  const MemoryState memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionInput in;
    in.failure_streak = c.streak;
    in.success_rate_percent = c.rate;
    in.recent_event_count = c.events;
    std::vector<ScenarioSignal> signals;
    // Only the kind is set, since the level is expected to follow from that alone.
    for (auto k : c.signals) signals.push_back({k});
    const DecisionContext ctx = DecisionContext::build(in, signals, memory, kNow);
    EXPECT_EQ(ctx.level, c.level);
    EXPECT_EQ(ctx.success_rate, c.success_rate);
    EXPECT_EQ(ctx.failure_streak, c.streak);
    EXPECT_EQ(ctx.time, kNow);
  }
}

TEST(DecisionContextCandidates, TheLaterOfEqualScoresWins) {
  DecisionInput in;
  in.candidates = {{"a", 5}, {"b", 9}, {"c", 9}, {"d", 1}};
  in.current_node = "n1";
  in.passthrough_value = 7;
  const DecisionContext ctx = DecisionContext::build(in, {}, MemoryState{}, kNow);
  EXPECT_EQ(ctx.top_candidate, "c");
  EXPECT_EQ(ctx.current_node, "n1");
  EXPECT_EQ(ctx.passthrough_value, 7u);
  // Without candidates the field is absent, not an empty name.
  EXPECT_FALSE(DecisionContext::build({}, {}, MemoryState{}, kNow).top_candidate.has_value());
}

TEST(DecisionContextRecall, ConfidenceFloorTypesAndScreen) {
  MemoryState memory;
  // Entry 1 sits exactly on the floor of 0.3 and stays, while 0.29 falls out. Entry 3 is dropped
  // for its type despite 0.9. Entries 6 and 7 would lead by confidence but are screened out; the
  // value of 7 is a plain "x", so its key alone is enough.
  for (MemoryEntry e : {entry("1", MemoryType::Preference, "k03", "v", 0.3f, 10),
                        entry("2", MemoryType::Preference, "k029", "v", 0.29f, 11),
                        entry("3", MemoryType::Temporary, "tmp", "v", 0.9f, 12),
                        entry("4", MemoryType::Performance, "k08", "v", 0.8f, 13),
                        entry("5", MemoryType::Decision, "k08b", "v", 0.8f, 14),
                        entry("6", MemoryType::Decision, "secret", "my PassWord", 0.95f, 15),
                        entry("7", MemoryType::Decision, "Authorization", "x", 0.95f, 16)})
    memory.entries.emplace(e.id, e);
  const DecisionContext ctx = DecisionContext::build({}, {}, memory, kNow);
  // By confidence, highest first; equal ones newest first.
  EXPECT_EQ(ctx.memories, (std::vector<RecalledMemory>{{"decision", "k08b", "v", 0.8f},
                                                       {"performance", "k08", "v", 0.8f},
                                                       {"preference", "k03", "v", 0.3f}}));
  // The store applies neither the floor nor the screen, so all seven come back; both belong to
  // building the context. Entries 6 and 7 tie at 0.95, and 7 leads as the newer.
  const auto all = memory.entries_of_type(kAllMemoryTypes);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.front().id, "7");
  // The argument is a mask of type bits, so a single type is passed as its own bit. Entries 5, 6
  // and 7 match.
  EXPECT_EQ(memory.entries_of_type(static_cast<std::uint8_t>(MemoryType::Decision)).size(), 3u);
}

TEST(DecisionContextHabits, HourAndTextFromTheValue) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::uint8_t, std::string>> hint;
  };
  // Blanks around both parts are trimmed, and a second bar ends the text. An hour of 30 is lowered
  // to 23, but 256 does not fit in eight bits and gives no hint, as do a negative hour, a word or
  // a missing bar. An empty text is allowed, while a value that the screen catches is not.
  const std::vector<Case> cases = {
      {" 8 | office ", std::pair<std::uint8_t, std::string>{8, "office"}},
      {"30|x", std::pair<std::uint8_t, std::string>{23, "x"}},
      {"8", std::nullopt},
      {"morning|x", std::nullopt},
      {"+7|a|b", std::pair<std::uint8_t, std::string>{7, "a"}},
      {"8|", std::pair<std::uint8_t, std::string>{8, ""}},
      {"256|x", std::nullopt},
      {"-1|x", std::nullopt},
      {"9|token here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MemoryState memory;
    // The confidence is 0, far under the recall floor, and hints still appear: the floor does not
    // apply to habits.
    memory.entries.emplace("h", entry("h", MemoryType::Habit, "habit-key", c.value, 0.0f, 1));
    const DecisionContext ctx = DecisionContext::build({}, {}, memory, kNow);
    if (!c.hint) {
      EXPECT_TRUE(ctx.habits.empty());
      continue;
    }
    ASSERT_EQ(ctx.habits.size(), 1u);
    EXPECT_EQ(ctx.habits[0].hour, c.hint->first);
    EXPECT_EQ(ctx.habits[0].text, c.hint->second);
    EXPECT_EQ(ctx.habits[0].key, "habit-key");
  }

  MemoryState memory;
  // The entries are added out of order with equal confidence. Hints sort by hour and then by text,
  // so "ab" comes second although it is the newest.
  memory.entries.emplace("c", entry("c", MemoryType::Habit, "k", "9|c", 0.5f, 3));
  memory.entries.emplace("b", entry("b", MemoryType::Habit, "k", "8|b", 0.5f, 2));
  memory.entries.emplace("a", entry("a", MemoryType::Habit, "k", "8|a", 0.5f, 1));
  memory.entries.emplace("ab", entry("ab", MemoryType::Habit, "k", "8|ab", 0.5f, 4));
  // The hour is widened to `int` so that a failed check prints a number and not a character.
  std::vector<std::pair<int, std::string>> order;
  // The loop keeps the temporary context alive because `habits` is a data member of it; a
  // reference returned by a getter would dangle before C++23.
  for (const HabitHint& h : DecisionContext::build({}, {}, memory, kNow).habits)
    order.emplace_back(h.hour, h.text);
  EXPECT_EQ(order, (std::vector<std::pair<int, std::string>>{{8, "a"}, {8, "ab"}, {8, "b"}, {9, "c"}}));
}

}  // namespace
}  // namespace tarvo_engine::intelligence
