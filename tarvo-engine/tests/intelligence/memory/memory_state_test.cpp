// The memory file: its reader (object and positional forms, versions, time
// stamps, enumerations, limits), the loader's set-aside of unreadable files,
// the save, and the node records' counting and compaction.
#include "tarvo_engine/intelligence/memory/memory_state.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <koru_test/peer_process.hpp>

namespace tarvo_engine::intelligence {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
Time at(std::string_view text) { return *tarvo_profile::rfc3339::parse(text); }
// A driven time source standing at the given instant.
koru_common::time::ManualTimeSource source_at(std::string_view text) {
  // Seconds and nanoseconds are added first and then cast to the clock's own duration, which
  // compiles even where the clock ticks more coarsely than a nanosecond.
  const Time t = at(text);
  return koru_common::time::ManualTimeSource(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.seconds) +
                                                                      std::chrono::nanoseconds(t.nanos))));
}

// Binary mode keeps the bytes exact, which the checks on line ends and on invalid UTF-8 need. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// This entry has no expires_at key and still reads. Its id "e1" is reused by a second entry in the
// duplicates test.
constexpr std::string_view kEntry =
    R"({"id":"e1","memory_type":"habit","key":"k","value":"8|office","confidence":0.7,)"
    R"("created_at":"2024-03-01T02:00:00Z","updated_at":"2024-03-01T02:00:00Z"})";

// Doubled braces stand for single ones in a format string; only the inner {} takes the entries.
std::string with_entries(std::string_view entries) {
  return fmt::format(R"({{"schema_version":2,"entries":[{}]}})", entries);
}

struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // a part of the message, or null when it reads
};

TEST(MemoryFileReader, AcceptsAndRefusesAsTheRulesSay) {
  // 4294967296 is 2^32, one more than a 32-bit counter can hold. All other values in the record
  // are valid, so the refusal can only come from the counter.
  const std::string node =
      R"({"node_id":"n","samples":[],"daily_facts":[],"degradation_count":4294967296,"recovery_count":0,)"
      R"("first_seen":"2024-03-01T02:00:00Z","last_seen":"2024-03-01T02:00:00Z"})";
  // An absent key and a null one differ: action_history may be left out but may not be null. In
  // positional form the top level needs only its first two values, while an entry needs all eight,
  // with null for no expiry. Unknown keys are skipped, but a repeated known key is refused. The
  // "too deep" case also holds a string with brackets and an escaped quote, which are text and not
  // nesting; the 200 real arrays are what exceed the limit.
  const std::vector<ReadCase> cases = {
      {"minimal object", R"({"schema_version":2,"entries":[]})", nullptr},
      {"without entries", R"({"schema_version":2})", "missing field `entries`"},
      {"without action history", R"({"schema_version":2,"entries":[],"recommendation_history":[]})", nullptr},
      {"positional minimal", "[2, []]", nullptr},
      {"positional too short", "[2]", "the memory state with 8 elements"},
      {"positional nine",
       R"([2,[],[],{"total_connections":0,"total_successes":0,"total_failures":0,"per_node":{}},)"
       R"({"dns_failure_count":0,"dns_recovery_count":0,"internet_outage_count":0,)"
       R"("internet_recovery_count":0,"total_outage_duration_secs":0,"last_outage_at":null},)"
       R"({"recommendations_accepted":0,"recommendations_rejected":0,"recommendations_dismissed":0,)"
       R"("actions_executed":0,"actions_failed":0,"per_action_type":{}},[],[],1])",
       "trailing characters"},
      {"version five", R"({"schema_version":5,"entries":[]})", nullptr},
      {"null for a defaulted key", R"({"schema_version":2,"entries":[],"action_history":null})",
       "invalid type"},
      {"not a record", R"("memory")", "expected the memory state"},
      {"duplicate top key", R"({"schema_version":2,"entries":[],"entries":[]})", "duplicate field `entries`"},
      {"capital memory type",
       with_entries(R"({"id":"e","memory_type":"Habit","key":"k","value":"v","confidence":1,)"
                    R"("created_at":"2024-03-01T02:00:00Z","updated_at":"2024-03-01T02:00:00Z"})"),
       "unknown variant `Habit`, expected one of `preference`, `habit`, `performance`, `decision`, "
       "`temporary`"},
      {"memory type as object",
       with_entries(R"({"id":"e","memory_type":{"habit":null},"key":"k","value":"v",)"
                    R"("confidence":1,"created_at":"2024-03-01T02:00:00Z",)"
                    R"("updated_at":"2024-03-01T02:00:00Z"})"),
       nullptr},
      {"entry with an unknown key",
       with_entries(R"({"id":"e","memory_type":"habit","key":"k","value":"v","x":[1],)"
                    R"("confidence":1,"created_at":"2024-03-01T02:00:00Z",)"
                    R"("updated_at":"2024-03-01T02:00:00Z"})"),
       nullptr},
      {"entry duplicate key",
       with_entries(R"({"id":"e","id":"f","memory_type":"habit","key":"k","value":"v",)"
                    R"("confidence":1,"created_at":"2024-03-01T02:00:00Z",)"
                    R"("updated_at":"2024-03-01T02:00:00Z"})"),
       "duplicate field `id`"},
      {"entry of eight values",
       with_entries(R"(["e","habit","k","v",0.5,"2024-03-01T02:00:00Z",)"
                    R"("2024-03-01T02:00:00Z",null])"),
       nullptr},
      {"entry of seven values",
       with_entries(R"(["e","habit","k","v",0.5,"2024-03-01T02:00:00Z",)"
                    R"("2024-03-01T02:00:00Z"])"),
       "a memory entry with 8 elements"},
      {"time as a number",
       with_entries(R"({"id":"e","memory_type":"habit","key":"k","value":"v","confidence":1,)"
                    R"("created_at":1700000000,"updated_at":"2024-03-01T02:00:00Z"})"),
       "an RFC 3339 formatted date and time string"},
      {"time that does not parse",
       with_entries(R"({"id":"e","memory_type":"habit","key":"k","value":"v",)"
                    R"("confidence":1,"created_at":"2024-03-01",)"
                    R"("updated_at":"2024-03-01T02:00:00Z"})"),
       "premature end of input"},
      {"32-bit counter beyond range",
       fmt::format(R"({{"schema_version":2,"entries":[],"node_memories":[{}]}})", node),
       "invalid value: integer `4294967296`"},
      {"sample without latency",
       R"({"schema_version":2,"entries":[],"node_memories":[{"node_id":"n","samples":[{"timestamp":)"
       R"("2024-03-01T02:00:00Z","success":true}],"daily_facts":[],"degradation_count":0,"recovery_count":0,)"
       R"("first_seen":"2024-03-01T02:00:00Z","last_seen":"2024-03-01T02:00:00Z"}]})",
       "missing field `latency_ms`"},
      {"action record short", R"({"schema_version":2,"entries":[],"action_history":[["a","t",null,true]]})",
       "an action record with 5 elements"},
      {"recommendation record short",
       R"({"schema_version":2,"entries":[],"recommendation_history":[["r","t","k"]]})",
       "a recommendation record with 6 elements"},
      {"fractional counter",
       R"({"schema_version":2,"entries":[],"network_memory":{"dns_failure_count":1.0,)"
       R"("dns_recovery_count":0,"internet_outage_count":0,"internet_recovery_count":0,)"
       R"("total_outage_duration_secs":0}})",
       "invalid type: floating point `1.0`"},
      {"trailing text", R"({"schema_version":2,"entries":[]} x)", "trailing characters"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       R"({"schema_version":2,"entries":[]})",
       "expected value"},
      {"too deep", R"({"entries":[],"s":"[{\"[","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MemoryState::from_json_text(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      // This has to stop the case, because the next line calls error(), which is valid only when
      // there is no value.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

TEST(MemoryFileReader, NestingStopsPastTheHundredAndTwentyEighthLevel) {
  // The root object and an unknown member nested `arrays` deep below it.
  const auto nested = [](std::size_t arrays) {
    // The root object counts as the first level, so 127 arrays make 128 levels and still read,
    // while 128 arrays make 129 and are refused. The member is unknown, so skipped values are held
    // to the limit too.
    return R"({"schema_version":2,"entries":[],"x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}";
  };
  auto deep = MemoryState::from_json_text(nested(127));
  EXPECT_TRUE(deep.has_value()) << deep.error().message;
  auto too_deep = MemoryState::from_json_text(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().message.find("recursion limit exceeded"), std::string::npos)
      << too_deep.error().message;
}

TEST(MemoryFileReader, VersionsAreBroughtUpToDateOnlyInObjectForm) {
  struct Case {
    std::string text;
    std::uint32_t version;
  };
  // A missing version, version 1, and a string, negative or fractional version all become 2 in
  // object form, and a newer one such as 7 is kept. 4294967297 is 2^32 + 1, whose low 32 bits are
  // 1, so it is brought up to date like version 1. The positional form keeps its 1 unchanged.
  for (const Case& c : std::vector<Case>{{R"({"entries":[]})", 2},
                                         {R"({"schema_version":1,"entries":[]})", 2},
                                         {R"({"schema_version":4294967297,"entries":[]})", 2},
                                         {R"({"schema_version":"2","entries":[]})", 2},
                                         {R"({"schema_version":-3,"entries":[]})", 2},
                                         {R"({"schema_version":1.0,"entries":[]})", 2},
                                         {R"({"schema_version":7,"entries":[]})", 7},
                                         {R"([1, []])", 1}}) {
    SCOPED_TRACE(c.text);
    auto r = MemoryState::from_json_text(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->schema_version, c.version);
  }
  // A version past 32 bits that is not version 1 is not a version.
  EXPECT_FALSE(MemoryState::from_json_text(R"({"schema_version":4294967298,"entries":[]})").has_value());
}

TEST(MemoryFileReader, TimesAndFloatsReadAndWriteInTheirOneForm) {
  // Entry "a" spells one instant in two ways: 10:00 at +08:00 with a space for the T, and 02:00
  // with a lowercase "utc". Both are 02:00 UTC.
  const std::string text = with_entries(
      R"({"id":"a","memory_type":"decision","key":"k","value":"v","confidence":0.7,)"
      R"("created_at":"2024-03-01 10:00:00+08:00","updated_at":"2024-03-01T02:00:00utc",)"
      R"("expires_at":"2024-03-01T02:00:00.5Z"},)"
      R"({"id":"b","memory_type":"decision","key":"k","value":"v","confidence":1,)"
      R"("created_at":"2024-03-01T02:00:00.000123Z","updated_at":"2024-03-01T02:00:00.000000001Z"})");
  auto file = MemoryState::from_json_text(text);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  MemoryState state = MemoryState::from_file(*file, std::nullopt);
  const MemoryEntry& a = state.entries.at("a");
  EXPECT_EQ(a.created_at, at("2024-03-01T02:00:00Z"));
  // Equality holds because the offset is applied when reading and not stored beside the time.
  EXPECT_EQ(a.updated_at, a.created_at);
  EXPECT_FALSE(state.entries.at("b").expires_at.has_value());

  // Fractions are written in groups of three digits, as many as needed: .5 becomes .500, .000123
  // stays at six digits and one nanosecond takes nine. A whole confidence gains ".0", and a
  // missing expiry is written as null.
  const std::string out = *tarvo_profile::json_record::write(state.to_file());
  for (const char* piece :
       {R"("created_at": "2024-03-01T02:00:00Z")", R"("expires_at": "2024-03-01T02:00:00.500Z")",
        R"("created_at": "2024-03-01T02:00:00.000123Z")", R"("updated_at": "2024-03-01T02:00:00.000000001Z")",
        R"("expires_at": null)", R"("confidence": 0.7)", R"("confidence": 1.0)"})
    EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
}

TEST(MemoryFileReader, LaterDuplicatesReplaceEarlierOnes) {
  // A repeated field name is refused, but two list entries with the same id, or two equal keys in
  // per_node, are data, and there the later one wins.
  const std::string text = fmt::format(
      R"({{"schema_version":2,"entries":[{0},{1}],"connection_memory":{{"total_connections":0,"total_successes":0,)"
      R"("total_failures":0,"per_node":{{"n":{{"success_count":1,"failure_count":0}},)"
      R"("n":{{"success_count":2,"failure_count":0}}}}}}}})",
      kEntry,
      R"({"id":"e1","memory_type":"habit","key":"later","value":"v","confidence":0.5,)"
      R"("created_at":"2024-03-01T02:00:00Z","updated_at":"2024-03-01T02:00:00Z"})");
  auto file = MemoryState::from_json_text(text);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  // The file form still holds both entries as a list. They become one when from_file keys them by
  // id, and to_file then gives back a single entry.
  MemoryState state = MemoryState::from_file(*file, std::nullopt);
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.entries.at("e1").key, "later");
  EXPECT_EQ(state.connection_memory.per_node.at("n").success_count, 2u);
  EXPECT_EQ(state.to_file().entries.size(), 1u);
}

TEST(MemoryFileSave, WritesEveryKeyIndentedAndNothingWithoutAPath) {
  koru_test::TempDir dir;
  // Nothing exists at this path yet. Loading still returns an empty state that remembers the path,
  // which gives save its target.
  MemoryState state = MemoryState::load(dir.path() / "state.json");
  ASSERT_EQ(state.path, dir.path() / "state.json");
  state.save();
  const std::string text = slurp(dir.path() / "state.json");
  // The first 24 characters run up to the comma after the version, which fixes the key order, the
  // two-space indent and the space after the colon.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"schema_version\": 2,");
  EXPECT_NE(text.back(), '\n');
  for (const char* key : {"\"entries\": []", "\"node_memories\": []", "\"connection_memory\": {",
                          "\"network_memory\": {", "\"user_behavior\": {", "\"recommendation_history\": []",
                          "\"action_history\": []", "\"per_node\": {}"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  // The temporary file next to the target must be gone once save has returned.
  EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));

  MemoryState nowhere;
  // The state is changed before saving, so an untouched directory shows that the missing path
  // stops the write, not a lack of content.
  nowhere.record_node_degraded("n", at("2024-03-01T00:00:00Z"));
  nowhere.save();
  // The one file counted is the state.json saved above.
  EXPECT_TRUE(fs::is_empty(dir.path()) == false &&
              std::distance(fs::directory_iterator(dir.path()), {}) == 1);

  // A name without extension takes ".json.tmp" for its temporary file.
  EXPECT_EQ(state_file::sibling(dir.path() / "memory", "json.tmp"), dir.path() / "memory.json.tmp");
  // The given extension replaces the file's own. Appending it would give
  // "state.json.json.corrupt.1".
  EXPECT_EQ(state_file::sibling(dir.path() / "state.json", "json.corrupt.1"),
            dir.path() / "state.json.corrupt.1");

  // 10,000 action records are all written.
  MemoryState many;
  many.path = dir.path() / "many.json";
  for (int i = 0; i < 10000; ++i)
    many.action_history.push_back(
        {fmt::format("a{}", i), "switch", std::nullopt, true, at("2024-03-01T00:00:00Z")});
  // Saving and loading back gives the full count, so neither direction trims the history.
  many.save();
  EXPECT_EQ(MemoryState::load(many.path).action_history.size(), 10000u);
}

TEST(MemoryFileLoad, VersionOneIsReadAndSavedAsTwo) {
  koru_test::TempDir dir;
  const fs::path path = dir.write("m.json", R"({"schema_version": 1, "entries": []})");
  MemoryState state = MemoryState::load(path);
  EXPECT_TRUE(state.entries.empty());
  // The version is raised in memory while loading, and it is this save that carries it to the
  // disk.
  state.save();
  EXPECT_NE(slurp(path).find("\"schema_version\": 2"), std::string::npos);
}

TEST(MemoryFileLoad, UnreadableFilesAreSetAsideKeepingTheTwoBackupsBefore) {
  koru_test::TempDir dir;
  const fs::path path = dir.path() / "m.json";
  // Number 0 is the newest backup and has no number in its name; higher numbers are older.
  const auto corrupt = [&](int n) {
    return n == 0 ? dir.path() / "m.json.corrupt" : dir.path() / fmt::format("m.json.corrupt.{}", n);
  };
  // Three unreadable files in a row: each is kept, the oldest as ".2".
  for (const char* text : {R"({"schema_version": 2, "entr)", "[2]", "\xff\xfe"}) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(path, std::ios::binary) << text;
    MemoryState state = MemoryState::load(path);
    EXPECT_TRUE(state.entries.empty());
    // The state keeps the original path even though its file was set aside, so a later save writes
    // there and not over a backup.
    EXPECT_EQ(state.path, path);
    EXPECT_FALSE(fs::exists(path));
  }
  // Each new backup shifts the earlier ones by one. The truncated object starts as ".corrupt",
  // moves to ".corrupt.1" when "[2]" fails and to ".corrupt.2" when the invalid bytes fail.
  EXPECT_EQ(slurp(corrupt(0)), "\xff\xfe");
  EXPECT_EQ(slurp(corrupt(1)), "[2]");
  EXPECT_EQ(slurp(corrupt(2)), R"({"schema_version": 2, "entr)");
  // A missing file is not set aside, and a later save creates it.
  MemoryState fresh = MemoryState::load(path);
  EXPECT_FALSE(fs::exists(path));
  // Saving works here because load kept the path although there was no file to read.
  fresh.save();
  EXPECT_TRUE(MemoryState::from_json_text(slurp(path)).has_value());
}

TEST(NodeMemoryCounting, DegradationsAndRecoveriesCountAndMoveLastSeen) {
  MemoryState state;
  const Time t1 = at("2024-03-01T00:00:00Z"), t2 = at("2024-03-01T00:05:00.25Z");
  state.record_node_degraded("n1", t1);
  // This refers to the record inside the state, so the checks after the recovery see the same
  // record changed in place.
  const NodeMemory& n = state.node_memories.at("n1");
  EXPECT_EQ(n.degradation_count, 1u);
  EXPECT_EQ(n.recovery_count, 0u);
  EXPECT_EQ(n.first_seen, t1);
  EXPECT_EQ(n.last_seen, t1);
  EXPECT_TRUE(n.samples.empty() && n.daily_facts.empty());
  // The recovery comes five minutes and a quarter second later: it moves last_seen to t2, while
  // first_seen must stay at t1.
  state.record_node_recovered("n1", t2);
  EXPECT_EQ(n.recovery_count, 1u);
  EXPECT_EQ(n.first_seen, t1);
  EXPECT_EQ(n.last_seen, t2);
}

// Gives one sample per second from midnight UTC, so lists shorter than 86,400 stay within the day.
// Every third sample is a failure: three latencies give two successes and one failure.
std::vector<NodePerformanceSample> day_of(std::string_view day, const std::vector<std::uint32_t>& latencies) {
  std::vector<NodePerformanceSample> out;
  for (std::size_t i = 0; i < latencies.size(); ++i)
    out.push_back({plus_secs(at(fmt::format("{}T00:00:00Z", day)), static_cast<std::int64_t>(i)),
                   latencies[i], std::nullopt, i % 3 != 2});
  return out;
}

TEST(NodeMemoryCompaction, PercentilesByNearestRank) {
  struct Case {
    std::size_t n;
    std::uint32_t p95;
  };
  // Latencies 1..n in shuffled order: the p95 is the rank itself.
  for (const Case& c : std::vector<Case>{{1, 1}, {3, 3}, {20, 19}, {21, 20}, {100, 95}}) {
    SCOPED_TRACE(c.n);
    std::vector<std::uint32_t> latencies;
    for (std::uint32_t i = 1; i <= c.n; ++i) latencies.push_back(i);
    // Shuffling makes the result depend on ordering by latency and not on the order of arrival.
    // The fixed seed keeps it repeatable.
    std::shuffle(latencies.begin(), latencies.end(), std::mt19937(7));
    NodeMemory node;
    // This day lies 51 days before the compaction time, so every sample is old enough to be rolled
    // into a single daily fact.
    node.samples = day_of("2024-01-10", latencies);
    compact_node_memory(node, at("2024-03-01T00:00:00Z"));
    ASSERT_EQ(node.daily_facts.size(), 1u);
    EXPECT_EQ(node.daily_facts[0].p95_latency, c.p95);
    EXPECT_EQ(node.daily_facts[0].sample_count, c.n);
  }
}

TEST(NodeMemoryCompaction, RollsUpOldDaysKeepsRecentSamplesAndPrunesAYear) {
  const Time now = at("2025-03-01T12:00:00Z");
  // 2,592,000 seconds are 30 days, which puts the cutoff at 2025-01-30T12:00:00Z, in the middle of
  // a day.
  const Time cutoff = plus_secs(now, -2'592'000);
  NodeMemory node;
  node.samples = day_of("2025-01-05", {100, 300, 200});
  // One nanosecond before the cutoff: the seconds go down by one and the fraction takes its
  // largest normal value.
  Time just_older = cutoff;
  --just_older.seconds;
  just_older.nanos = 999'999'999;
  // A sample exactly at the cutoff is kept, and the one a nanosecond older is rolled up, although
  // both fall on the same UTC day.
  node.samples.push_back({cutoff, 50, 9, true});
  node.samples.push_back({just_older, 70, std::nullopt, false});
  const auto day = [](std::string_view d) {
    // The date goes through the JSON reader, so the text needs its own quotes. The result is
    // dereferenced unchecked, so only valid dates may be passed.
    return *tarvo_profile::json_record::read_text<std::chrono::sys_days>(fmt::format("\"{}\"", d));
  };
  // The facts are given out of date order, so the expected order below also shows that compaction
  // sorts them.
  node.daily_facts = {
      {day("2025-01-05"), 1, 1, 1, 1, 4},  // overwritten, its degradation events kept
      {day("2024-03-01"), 1, 1, 1, 1, 0},  // exactly 365 days before today: stays
      {day("2024-02-29"), 1, 1, 1, 1, 0},  // 366 days before: dropped
      {day("2024-06-01"), 1, 1, 1, 1, 0},
  };
  compact_node_memory(node, now);

  ASSERT_EQ(node.samples.size(), 1u);
  EXPECT_EQ(node.samples[0].timestamp, cutoff);
  std::vector<std::chrono::sys_days> dates;
  for (const auto& f : node.daily_facts) dates.push_back(f.date);
  // Two dates from the list remain alone, 2025-01-05 merges with its rolled samples, and the day
  // of just_older is added. Only 2024-02-29 is gone.
  EXPECT_EQ(dates,
            (std::vector{day("2024-03-01"), day("2024-06-01"), day("2025-01-05"), utc_day(just_older)}));
  const NodeDailyFact& rolled = node.daily_facts[2];
  EXPECT_EQ(rolled.sample_count, 3u);
  // The mean of 100, 300 and 200 is 200. With three samples the p95 rank is 3, which is the
  // largest latency, 300.
  EXPECT_EQ(rolled.mean_latency, 200.0f);
  EXPECT_EQ(rolled.p95_latency, 300u);
  // The comparison is exact, so the expected value is divided in double and then narrowed to
  // float.
  EXPECT_EQ(rolled.success_rate, static_cast<float>(2.0 / 3.0));
  // The samples carry no degradation events, so the 4 can only come from the earlier fact; its
  // other numbers are replaced.
  EXPECT_EQ(rolled.degradation_events, 4u);
  // The last fact holds only just_older, a failure, so its success rate is 0.
  EXPECT_EQ(node.daily_facts.back().sample_count, 1u);
  EXPECT_EQ(node.daily_facts.back().success_rate, 0.0f);
}

TEST(NodeMemoryCompaction, RunsWhenTheFileIsLoaded) {
  koru_test::TempDir dir;
  // Node "n" appears twice, and the later record replaces the earlier whole, so the count is 7 and
  // not 1 or 8. Its daily facts are listed with 03-05 before 03-02 to show that loading sorts
  // them.
  const fs::path path = dir.write(
      "m.json",
      R"({"schema_version":2,"entries":[],"node_memories":[)"
      R"({"node_id":"n","samples":[],"daily_facts":[],"degradation_count":1,"recovery_count":0,)"
      R"("first_seen":"2024-03-01T02:00:00Z","last_seen":"2024-03-01T02:00:00Z"},)"
      R"({"node_id":"n","samples":[{"timestamp":"2024-03-01T02:00:00Z","latency_ms":80,"success":true}],)"
      R"("daily_facts":[{"date":"2024-03-05","sample_count":1,"mean_latency":1,"p95_latency":1,)"
      R"("success_rate":1,"degradation_events":0},{"date":"2024-03-02","sample_count":1,"mean_latency":1,)"
      R"("p95_latency":1,"success_rate":1,"degradation_events":0}],"degradation_count":7,)"
      R"("recovery_count":0,"first_seen":"2024-03-01T02:00:00Z","last_seen":"2024-03-01T02:00:00Z"}]})");
  // The driven clock stands 92 days after the sample, past the 30 days that samples are kept, and
  // the result does not depend on the day the test runs.
  const auto time = source_at("2024-06-01T00:00:00Z");
  MemoryState state = MemoryState::load(path, time);
  ASSERT_EQ(state.node_memories.size(), 1u);
  const NodeMemory& n = state.node_memories.at("n");
  EXPECT_EQ(n.degradation_count, 7u);
  EXPECT_TRUE(n.samples.empty());
  // The three facts are the sample's own day, 03-01, followed by the stored 03-02 and 03-05.
  ASSERT_EQ(n.daily_facts.size(), 3u);
  // The rolled day comes first as the earliest, and with a single sample its p95 is that sample's
  // latency.
  EXPECT_EQ(n.daily_facts[0].p95_latency, 80u);
  EXPECT_LT(n.daily_facts[1].date, n.daily_facts[2].date);
}

}  // namespace
}  // namespace tarvo_engine::intelligence
