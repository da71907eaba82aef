// The learning, scheduler and assistant stores: their readers at the edges
// (positional arrays, duplicates, 2^32, 1.0, offsets), their all-or-nothing
// loading; and every store saving and loading back equal.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <koru_test/peer_process.hpp>

#include "tarvo_engine/intelligence/memory/assistant_store.hpp"
#include "tarvo_engine/intelligence/memory/learning.hpp"
#include "tarvo_engine/intelligence/memory/memory_state.hpp"
#include "tarvo_engine/intelligence/memory/scheduler.hpp"

namespace tarvo_engine::intelligence {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced without a check, so the text has to be a complete RFC 3339 time
// with an offset or Z; a malformed literal has no defined outcome.
Time at(std::string_view text) { return *tarvo_profile::rfc3339::parse(text); }

// The values differ from the defaults (a tolerance of 0.25 against 0.5, for one), which lets a
// test tell a loaded profile from a fallback. The key order matters too: total_feedback stands
// last, so a case can cut it off with its comma, or add a key just before the closing brace.
constexpr std::string_view kProfile =
    R"({"schema_version":1,"category_scores":{"stability":0.9,"performance":0.5,"speed":0.1},)"
    R"("notification_tolerance":0.25,"action_acceptance_rate":1,"dismiss_patterns":{"night":3},)"
    R"("total_feedback":7})";

// The profile goes in as raw JSON, and the doubled braces are how fmt writes single ones. Nothing
// is checked here, so broken text reaches the loader unchanged, as the refusal cases need.
std::string learning_file(std::string_view profile) {
  return fmt::format(R"({{"schema_version":1,"profile":{}}})", profile);
}

// The tests read no error from load: a refusal shows only as a state still holding the default
// profile. Each case therefore writes its text over the same file, loads it and compares the
// profile with a default one.
TEST(LearningStore, LoadsTheProfileOrFallsBackToDefaults) {
  koru_test::TempDir dir;
  const LearningState defaults = LearningState::load(std::nullopt);
  EXPECT_EQ(defaults.profile, UserPreferenceProfile{});
  EXPECT_EQ(defaults.profile.schema_version, 1u);
  EXPECT_EQ(defaults.profile.notification_tolerance, 0.5f);
  EXPECT_TRUE(defaults.category_bias.empty());
  EXPECT_EQ(LearningState::load(dir.path() / "missing.json").profile, UserPreferenceProfile{});

  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  std::string without_feedback(kProfile);
  // Nineteen characters are the comma, the quoted key of sixteen, the colon and the 7. The closing
  // brace stays, so the text is still valid JSON and can be refused only for the missing key.
  without_feedback.erase(without_feedback.find(R"(,"total_feedback":7)"), 19);
  // The positional form lists the file's version and then the profile's seven fields in order. An
  // object may leave out last_updated, but an array of six is refused, since a position cannot be
  // skipped. 4294967296 is one past the largest unsigned 32-bit value, and 1.0 is refused although
  // it is whole. Inserting at index 1 puts a second total_feedback right after the opening brace.
  const std::vector<Case> cases = {
      {"object", learning_file(kProfile), true},
      {"without last_updated", learning_file(kProfile), true},
      {"last_updated null",
       learning_file(std::string(kProfile).insert(kProfile.size() - 1, R"(,"last_updated":null)")), true},
      {"without total_feedback", learning_file(without_feedback), false},
      {"trailing value", learning_file(kProfile) + " {}", false},
      {"trailing white space", learning_file(kProfile) + " \n\t", true},
      {"version 2^32", R"({"schema_version":4294967296,"profile":)" + std::string(kProfile) + "}", false},
      {"version 1.0", R"({"schema_version":1.0,"profile":)" + std::string(kProfile) + "}", false},
      {"positional", R"([1, [1, {"stability":0.9}, 0.25, 1, {}, 7, "2024-03-01T10:00:00+08:00"]])", true},
      {"positional profile of six", R"([1, [1, {}, 0.25, 1, {}, 7]])", false},
      {"duplicate key", learning_file(std::string(kProfile).insert(1, R"("total_feedback":1,)")), false},
      {"unknown key skipped", R"({"x":[1,{}],"schema_version":1,"profile":)" + std::string(kProfile) + "}",
       true},
      {"empty", "", false},
      {"a string", R"("profile")", false},
      {"dismiss count fractional",
       learning_file(R"({"schema_version":1,"category_scores":{},"notification_tolerance":1,)"
                     R"("action_acceptance_rate":1,"dismiss_patterns":{"a":1.5},"total_feedback":0})"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.write("learning.json", c.text);
    const LearningState s = LearningState::load(p);
    // This stands for "was loaded" only while every loading case carries a value other than the
    // default; a new case made of default values would look like a refusal.
    EXPECT_EQ(s.profile != UserPreferenceProfile{}, c.loads);
    // The path is kept on a refusal as well, so the state still knows which file it belongs to.
    EXPECT_EQ(s.path, p);
    EXPECT_TRUE(fs::exists(p));  // never set aside
  }
}

TEST(LearningStore, BiasesFromTheCategoryScores) {
  koru_test::TempDir dir;
  // Only the scores vary. The single pair of braces takes them, while the doubled pair after
  // dismiss_patterns comes out as an empty object. The other values are fixed, so a difference in
  // the bias map can come only from the scores.
  const auto biases = [&](std::string_view scores) {
    const std::string profile = fmt::format(
        R"({{"schema_version":1,"category_scores":{},"notification_tolerance":0.5,"action_acceptance_rate":0.5,)"
        R"("dismiss_patterns":{{}},"total_feedback":0}})",
        scores);
    return LearningState::load(dir.write("l.json", learning_file(profile))).category_bias;
  };
  // A bias is the score less 0.5. It is written as a subtraction because 0.9f - 0.5f is not the
  // same float as 0.4f, and the maps are compared exactly. Performance at 0.5 comes to zero and
  // gets no entry; speed would come to -0.4, so its absence shows that the name is not taken as a
  // category.
  EXPECT_EQ(biases(R"({"stability":0.9,"performance":0.5,"speed":0.1})"),
            (std::map<PreferenceCategory, float>{{PreferenceCategory::Stability, 0.9f - 0.5f}}));
  // The bias stops at 0.5: a score of 1.5 would otherwise give 1.0.
  EXPECT_EQ(biases(R"({"optimization":1.5})"),
            (std::map<PreferenceCategory, float>{{PreferenceCategory::Optimization, 0.5f}}));
  // The lower end stops at -0.5 instead of -2.5. Names match by exact case, or "Stability" at 1
  // would add a bias of 0.5.
  EXPECT_EQ(biases(R"({"optimization":-2,"Stability":1})"),
            (std::map<PreferenceCategory, float>{{PreferenceCategory::Optimization, -0.5f}}));
  // Taking the first of the two values would give a bias of 0.5. The empty map agrees with the
  // last one, 0.5 - 0.5 = 0, which leaves no entry.
  EXPECT_EQ(biases(R"({"preference":1,"preference":0.5})"), (std::map<PreferenceCategory, float>{}));
}

// The three last_ times are absent, which makes this the test of leaving them out. The cases edit
// this text by searching for exact pieces, so the space after each colon is part of what they
// match.
constexpr std::string_view kSchedulerDoc =
    R"({"schema_version": 1, "stats": {"tick_count": 5, "trigger_count": 2, "notification_count": 1},)"
    R"( "policy": {"interval_secs": 120, "min_check_interval_secs": 30, "cooldown_secs": 60,)"
    R"( "recommendation_cooldown_secs": 900, "max_notifications_per_hour": 6, "adaptive_enabled": false}})";

// As with the profile, a refusal is visible only through the values. Policy and stats are checked
// together, because a document must be taken as a whole or not at all.
TEST(SchedulerStoreLoad, TakesAWholeDocumentOrKeepsTheDefaults) {
  koru_test::TempDir dir;
  const SchedulerStore defaults = SchedulerStore::load(std::nullopt, system_time());
  EXPECT_EQ(defaults.policy, (SchedulerPolicy{60, 15, 300, 600, 3, true}));
  EXPECT_EQ(defaults.stats, SchedulerStats{});

  // Every field differs from its default, so a single field left at the default in a loaded
  // policy, or taken over from a refused document, breaks the comparison.
  const SchedulerPolicy file_policy{120, 30, 60, 900, 6, false};
  // Replaces the first match only. The opening quote in a needle keeps "interval_secs" from
  // matching inside min_check_interval_secs. A needle that is not found is reported first, and
  // then replace throws, since npos lies past the end of the text.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s(kSchedulerDoc);
    const auto at_pos = s.find(from);
    EXPECT_NE(at_pos, std::string::npos) << from;
    return s.replace(at_pos, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  // The version number does not decide here: 99 loads like 1. In the positional form the three
  // times must be present as nulls, and stats of three entries are refused although the object
  // form may omit those keys. A flag must be a JSON boolean, and text after the first document
  // refuses the whole file.
  const std::vector<Case> cases = {
      {"object", std::string(kSchedulerDoc), true},
      {"version 99", replaced(R"("schema_version": 1)", R"("schema_version": 99)"), true},
      {"without policy",
       R"({"schema_version": 1, "stats": {"tick_count": 5, "trigger_count": 2, "notification_count": 1}})",
       false},
      {"flag as 1", replaced(R"("adaptive_enabled": false)", R"("adaptive_enabled": 1)"), false},
      {"notifications 2^32",
       replaced(R"("max_notifications_per_hour": 6)", R"("max_notifications_per_hour": 4294967296)"), false},
      {"interval -1", replaced(R"("interval_secs": 120)", R"("interval_secs": -1)"), false},
      {"interval 60.0", replaced(R"("interval_secs": 120)", R"("interval_secs": 60.0)"), false},
      {"unknown keys", replaced(R"("tick_count": 5)", R"("x": {"y": [1]}, "tick_count": 5)"), true},
      {"duplicate key", replaced(R"("tick_count": 5)", R"("tick_count": 1, "tick_count": 5)"), false},
      {"positional", "[1, [5, 2, 1, null, null, null], [120, 30, 60, 900, 6, false]]", true},
      {"positional stats short", "[1, [5, 2, 1], [120, 30, 60, 900, 6, false]]", false},
      {"second document", std::string(kSchedulerDoc) + std::string(kSchedulerDoc), false},
      {"too deep", std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulerStore s = SchedulerStore::load(dir.write("s.json", c.text), system_time());
    if (c.loads) {
      EXPECT_EQ(s.policy, file_policy);
      EXPECT_EQ(s.stats.tick_count, 5u);
      EXPECT_EQ(s.stats.notification_count, 1u);
      // An absent key and a positional null both have to end as an empty optional.
      EXPECT_FALSE(s.stats.last_tick || s.stats.last_trigger || s.stats.last_notification);
    } else {
      // Whole equality matters because some errors come late. With "adaptive_enabled": 1 the fault
      // is in the last key, after tick_count 5 and interval 120 were read, and none of those may
      // remain.
      EXPECT_EQ(s.policy, defaults.policy);
      EXPECT_EQ(s.stats, defaults.stats);
    }
  }
  // An offset is taken into UTC; 4294967295 notifications fit.
  const SchedulerStore s = SchedulerStore::load(
      dir.write("s.json",
                R"({"schema_version": 1, "stats": {"tick_count": 5, "trigger_count": 2,)"
                R"( "notification_count": 1, "last_tick": "2024-03-01T02:00:00+08:00"}, "policy": {)"
                R"("interval_secs": 120, "min_check_interval_secs": 30, "cooldown_secs": 60,)"
                R"( "recommendation_cooldown_secs": 900, "max_notifications_per_hour": 4294967295,)"
                R"( "adaptive_enabled": false}})"),
      system_time());
  // Taking off eight hours moves 02:00 on 1 March back to 18:00 the day before, which is 29
  // February in the leap year 2024.
  EXPECT_EQ(s.stats.last_tick, at("2024-02-29T18:00:00Z"));
  // This is 2^32 - 1, the largest value the field takes; the table above has the next number
  // refused.
  EXPECT_EQ(s.policy.max_notifications_per_hour, 4294967295u);
}

// Severity is raw JSON and not a plain name, so a text value has to bring its own quotes; this is
// what lets a case pass a number or an object. The extra text follows the explanation array
// directly and must begin with a comma.
std::string message_json(std::string_view severity = R"("warning")", std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"m1","title":"t","summary":"s","detail":"d","severity":{},"category":"stability",)"
      R"("created_at":"2024-05-01T08:30:00+08:00","explanation":[{{"factor":"f","value":"v",)"
      R"("impact":"i"}}]{}}})",
      severity, extra);
}
// All three arguments are raw JSON. The version is the last parameter, though it is written first
// in the document.
std::string assistant_file(std::string_view messages, std::string_view feedback = "[]",
                           std::string_view version = "1") {
  return fmt::format(R"({{"schema_version":{},"messages":{},"feedback":{}}})", version, messages, feedback);
}

// The number of messages is the sign of success. A case that should load therefore holds at least
// one message, and a refused one comes back with none, even if only a single field of it is wrong.
TEST(AssistantStoreLoad, AllOrNothing) {
  koru_test::TempDir dir;
  EXPECT_TRUE(AssistantStore::load(std::nullopt).messages.empty());
  EXPECT_TRUE(AssistantStore::load(dir.path() / "none.json").messages.empty());
  // Loading a missing path must leave the disk as it was; the file is not created by reading.
  EXPECT_FALSE(fs::exists(dir.path() / "none.json"));

  // The first entry names a message that is not in the file and has no category; the second has
  // both. Both must load, as feedback is not matched against the messages.
  const std::string fb =
      R"([{"id":"f1","message_id":"nobody","feedback":"later","created_at":"2024-05-01T00:30:00Z"},)"
      R"({"id":"f2","message_id":"m1","feedback":"dismiss","category":"preference",)"
      R"("created_at":"2024-05-01T00:30:00Z"}])";
  struct Case {
    const char* name;
    std::string text;
    std::size_t messages;  // 0: the load failed (or an empty file)
  };
  // Eleven entries in field order: four texts, severity, confidence, category, time, two related
  // ids and the explanation. Optional fields need an explicit null here.
  const std::string positional =
      R"(["m1","t","s","d","info",null,"stability","2024-05-01T00:30:00Z",null,null,[]])";
  // One related id is missing, so the explanation array stands where the second id belongs and the
  // count is ten.
  const std::string positional10 =
      R"(["m1","t","s","d","info",null,"stability","2024-05-01T00:30:00Z",null,[]])";
  // A severity is either its lower-case name or an object with that name as key and null as value.
  // The edits call message_json twice, once to find the place and once to change it, which works
  // because both texts are identical. The 27 replaced characters are the 25 of the time and its
  // two quotes. Index 10 falls inside the key "schema_version", and 0xFF cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"version 99", assistant_file("[]", "[]", "99"), 0},
      {"one message", assistant_file("[" + message_json() + "]", fb), 1},
      {"severity as an object", assistant_file("[" + message_json(R"({"warning":null})") + "]"), 1},
      {"severity in capitals", assistant_file("[" + message_json(R"("Warning")") + "]"), 0},
      {"severity as a number", assistant_file("[" + message_json("2") + "]"), 0},
      {"severity object holding 1", assistant_file("[" + message_json(R"({"warning":1})") + "]"), 0},
      {"duplicate messages kept", assistant_file("[" + message_json() + "," + message_json() + "]"), 2},
      {"no feedback key", R"({"schema_version":1,"messages":[)" + message_json() + "]}", 0},
      {"without explanation",
       assistant_file(R"([{"id":"m","title":"t","summary":"s","detail":"d","severity":"info",)"
                      R"("category":"stability","created_at":"2024-05-01T00:30:00Z"}])"),
       0},
      {"time without offset",
       assistant_file("[" + message_json().replace(message_json().find("+08:00"), 6, "") + "]"), 0},
      {"null created_at",
       assistant_file(
           "[" + message_json().replace(message_json().find(R"("2024-05-01T08:30:00+08:00")"), 27, "null") +
           "]"),
       0},
      {"confidence as text", assistant_file("[" + message_json(R"("info")", R"(,"confidence":"high")") + "]"),
       0},
      {"unknown keys", assistant_file("[" + message_json(R"("info")", R"(,"x":{"a":[1]})") + "]"), 1},
      {"duplicate key", assistant_file("[" + message_json(R"("info")", R"(,"id":"again")") + "]"), 0},
      {"positional message", assistant_file("[" + positional + "]"), 1},
      {"positional message of ten", assistant_file("[" + positional10 + "]"), 0},
      {"positional file", "[0, [" + positional + "], []]", 1},
      {"ends with a newline", assistant_file("[" + message_json() + "]") + "\n", 1},
      {"second value", assistant_file("[" + message_json() + "]") + "{}", 0},
      {"byte order mark", "\xEF\xBB\xBF" + assistant_file("[" + message_json() + "]"), 0},
      {"version 1.0", assistant_file("[" + message_json() + "]", "[]", "1.0"), 0},
      {"version negative", assistant_file("[" + message_json() + "]", "[]", "-1"), 0},
      {"not UTF-8", assistant_file("[" + message_json() + "]").replace(10, 1, "\xff"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.write("a.json", c.text);
    const AssistantStore s = AssistantStore::load(p);
    EXPECT_EQ(s.messages.size(), c.messages);
    // The path is set for refused files too.
    EXPECT_EQ(s.path, p);
  }
  const AssistantStore s =
      AssistantStore::load(dir.write("a.json", assistant_file("[" + message_json() + "]", fb)));
  // An assertion is needed and not an expectation, because the next line indexes the first
  // message.
  ASSERT_EQ(s.messages.size(), 1u);
  const AssistantMessage& m = s.messages[0];
  EXPECT_EQ(m.severity, MessageSeverity::Warning);
  // 08:30 at +08:00 is 00:30 in UTC.
  EXPECT_EQ(m.created_at, at("2024-05-01T00:30:00Z"));
  EXPECT_FALSE(m.confidence || m.related_action_id || m.related_recommendation_id);
  ASSERT_EQ(s.feedback.size(), 2u);
  EXPECT_FALSE(s.feedback[0].category.has_value());
  EXPECT_EQ(s.feedback[1].category, MessageCategory::Preference);
  // The id of the unmatched message is kept as it was written.
  EXPECT_EQ(s.feedback[0].message_id, "nobody");
}

// ---- every store saves and loads back equal ------------------------------

struct Random {
  // The caller seeds the generator, so a failing round comes back on the next run with the same
  // standard library; the distributions may draw differently in another one.
  std::mt19937_64 rng;
  // Both ends are included: u(3) gives 0 to 3, and u(0) gives 0.
  std::uint64_t u(std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(rng); }
  bool flip() { return u(1) == 1; }
  float f() {
    // Bit patterns from 0 to 0x7F7FFFFF are the non-negative finite floats, including zero and the
    // subnormals; the next pattern is infinity. Infinity and NaN have to stay out, because JSON
    // has no number for them and NaN does not equal itself.
    return std::bit_cast<float>(static_cast<std::uint32_t>(u(0x7F7F'FFFF))) * (flip() ? -1.0f : 1.0f);
  }
  Time time() {
    // The upper limit is 9999-12-31T23:59:59 in UTC, the last second that fits the four-digit year
    // of RFC 3339.
    return Time{static_cast<std::int64_t>(u(253'402'300'799)), static_cast<std::uint32_t>(u(999'999'999))};
  }
  std::string text() {
    // The pieces are chosen for the writer's escapes: a quote, a backslash, a newline, a control
    // character and characters of two, three and four bytes in UTF-8.
    static const std::vector<std::string> pieces{"a",    "Z", "\"", "\\", "\n", "\x01",
                                                 "节点", "é", "|",  " ",  "😀"};
    std::string s;
    for (std::uint64_t i = u(6); i > 0; --i) s += pieces[u(pieces.size() - 1)];
    return s;
  }
  template <class T>
  std::optional<T> maybe(T v) {
    // The value is drawn before this call, so the generator moves on even when the result is
    // empty.
    return flip() ? std::optional<T>(std::move(v)) : std::nullopt;
  }
  template <class E>
  E pick(std::size_t n) {
    // The enumerators must run from 0 without gaps, and n is their count. It must be at least 1,
    // since 0 - 1 wraps to the largest value.
    return static_cast<E>(u(n - 1));
  }
};

MemoryState random_memory(Random& r) {
  MemoryState m;
  for (std::uint64_t i = r.u(4); i > 0; --i) {
    // The pieces hold no digits, so the number at the end makes each id unique within the map, and
    // emplace never drops an entry. The braces also fix the order of the draws from left to right.
    MemoryEntry e{r.text() + std::to_string(i),
                  r.pick<MemoryType>(5),
                  r.text(),
                  r.text(),
                  r.f(),
                  r.time(),
                  r.time(),
                  r.maybe(r.time())};
    m.entries.emplace(e.id, e);
  }
  for (std::uint64_t i = r.u(3); i > 0; --i) {
    NodeMemory n;
    n.node_id = r.text() + std::to_string(i);
    for (std::uint64_t k = r.u(3); k > 0; --k)
      n.samples.push_back({r.time(), static_cast<std::uint32_t>(r.u(UINT32_MAX)),
                           r.maybe(static_cast<std::uint32_t>(r.u(UINT32_MAX))), r.flip()});
    // Day 2'900'000 after 1970 is still before the year 10000, so each date keeps a four-digit
    // year.
    for (std::uint64_t k = r.u(3); k > 0; --k)
      n.daily_facts.push_back({std::chrono::sys_days{std::chrono::days{r.u(2'900'000)}},
                               static_cast<std::uint32_t>(r.u(UINT32_MAX)), r.f(),
                               static_cast<std::uint32_t>(r.u(UINT32_MAX)), r.f(),
                               static_cast<std::uint32_t>(r.u(UINT32_MAX))});
    n.degradation_count = static_cast<std::uint32_t>(r.u(UINT32_MAX));
    n.recovery_count = static_cast<std::uint32_t>(r.u(UINT32_MAX));
    n.first_seen = r.time();
    n.last_seen = r.time();
    m.node_memories.emplace(n.node_id, n);
  }
  // The full 64-bit range is used on purpose: counts above 2^53 would change if they passed
  // through a double on the way.
  m.connection_memory = {r.u(UINT64_MAX), r.u(UINT64_MAX), r.u(UINT64_MAX), {}};
  // These names carry no number, so two equal ones, such as two empty texts, share one entry and
  // the map may end smaller than the count drawn.
  for (std::uint64_t i = r.u(3); i > 0; --i)
    m.connection_memory.per_node[r.text()] = {r.u(UINT64_MAX), r.u(9), r.maybe(r.time()), r.maybe(r.time())};
  m.network_memory = {r.u(UINT64_MAX), r.u(9), r.u(9), r.u(9), r.u(UINT64_MAX), r.maybe(r.time())};
  m.user_behavior = {r.u(9), r.u(9), r.u(9), r.u(9), r.u(UINT64_MAX), {}};
  for (std::uint64_t i = r.u(3); i > 0; --i) m.user_behavior.per_action_type[r.text()] = r.u(UINT64_MAX);
  for (std::uint64_t i = r.u(3); i > 0; --i)
    m.recommendation_history.push_back(
        {r.text(), r.text(), r.text(), r.maybe(r.f()), r.time(), r.maybe(r.text())});
  for (std::uint64_t i = r.u(3); i > 0; --i)
    m.action_history.push_back({r.text(), r.text(), r.maybe(r.text()), r.flip(), r.time()});
  return m;
}

// The random values go through save and load of all four stores. The files are reused in every
// round, so each save must also replace whatever the round before left there.
TEST(StoreRoundTrips, EveryStoreSavesAndLoadsBackEqual) {
  koru_test::TempDir dir;
  Random r{std::mt19937_64(2027)};
  // Compaction is a change of its own: the loader's clock is put before
  // every sample, so nothing rolls up or falls past the horizon.
  const koru_common::time::ManualTimeSource early(std::chrono::system_clock::time_point::min());
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    MemoryState memory = random_memory(r);
    for (auto& [id, n] : memory.node_memories) {
      // Daily facts are taken out, so for the nodes the round trip covers the samples, the counts
      // and the seen times.
      n.daily_facts.clear();
      // Keeps every sample at 1970 or later, well after the loader's clock.
      for (auto& s : n.samples) s.timestamp.seconds = std::max<std::int64_t>(s.timestamp.seconds, 0);
    }
    memory.path = dir.path() / "memory.json";
    memory.save();
    MemoryState loaded = MemoryState::load(memory.path, early);
    // An assertion ends the test at the first round that differs; the trace names that round.
    ASSERT_EQ(loaded, memory);

    LearningState learning;
    learning.path = dir.path() / "learning.json";
    // The version is random as well, so the loader has to accept any 32-bit number and give it
    // back.
    learning.profile = {static_cast<std::uint32_t>(r.u(UINT32_MAX)),
                        {},
                        r.f(),
                        r.f(),
                        {},
                        static_cast<std::uint32_t>(r.u(UINT32_MAX)),
                        r.maybe(r.time())};
    // The keys are random texts and not category names: the profile must keep scores it has no
    // category for.
    for (std::uint64_t i = r.u(3); i > 0; --i) learning.profile.category_scores[r.text()] = r.f();
    for (std::uint64_t i = r.u(3); i > 0; --i)
      learning.profile.dismiss_patterns[r.text()] = static_cast<std::uint32_t>(r.u(UINT32_MAX));
    learning.save();
    ASSERT_EQ(LearningState::load(learning.path).profile, learning.profile);

    // The store is obtained by loading: the first round finds no file, and later ones find that of
    // the round before. Both policy and stats are then replaced as a whole, so nothing loaded
    // reaches the comparison.
    SchedulerStore scheduler = SchedulerStore::load(dir.path() / "scheduler.json", system_time());
    scheduler.policy = {
        r.u(UINT64_MAX), r.u(UINT64_MAX), r.u(9), r.u(9), static_cast<std::uint32_t>(r.u(UINT32_MAX)),
        r.flip()};
    scheduler.stats = {r.u(UINT64_MAX),   r.u(9),           r.u(9), r.maybe(r.time()),
                       r.maybe(r.time()), r.maybe(r.time())};
    scheduler.save();
    const SchedulerStore back = SchedulerStore::load(scheduler.path, system_time());
    ASSERT_EQ(back.policy, scheduler.policy);
    ASSERT_EQ(back.stats, scheduler.stats);

    AssistantStore assistant;
    assistant.path = dir.path() / "assistant.json";
    for (std::uint64_t i = r.u(3); i > 0; --i) {
      AssistantMessage m{r.text(),
                         r.text(),
                         r.text(),
                         r.text(),
                         r.pick<MessageSeverity>(4),
                         r.maybe(r.f()),
                         r.pick<MessageCategory>(5),
                         r.time(),
                         r.maybe(r.text()),
                         r.maybe(r.text()),
                         {}};
      // The explanation was left empty in the braces above and is filled here with up to two
      // entries.
      for (std::uint64_t k = r.u(2); k > 0; --k) m.explanation.push_back({r.text(), r.text(), r.text()});
      assistant.messages.push_back(m);
    }
    for (std::uint64_t i = r.u(3); i > 0; --i)
      assistant.feedback.push_back(
          {r.text(), r.text(), r.pick<FeedbackKind>(4), r.maybe(r.pick<MessageCategory>(5)), r.time()});
    assistant.save();
    // Messages and feedback are lists, so their order has to survive too, along with any repeated
    // ids.
    ASSERT_EQ(AssistantStore::load(assistant.path), assistant);
  }
}

}  // namespace
}  // namespace tarvo_engine::intelligence
