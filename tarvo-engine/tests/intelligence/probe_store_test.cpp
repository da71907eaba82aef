// The probe store: recording into aggregates, windows and the history within
// their bounds, the saved document and the save rule.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include <koru_common/fs.hpp>

#include "intelligence/probe_store.hpp"
#include "koru_test/peer_process.hpp"

namespace tarvo_engine::intelligence {
namespace {

namespace jr = tarvo_profile::json_record;

// On success the stage is ignored. On failure the kind depends on it: Unknown with a stage, empty
// without, so a failure can be recorded with no cause at all.
ProbeOutcome outcome(std::string node, std::string transport, std::int64_t t, bool success,
                     std::optional<std::uint64_t> total = std::nullopt,
                     std::optional<FailureStage> stage = std::nullopt) {
  ProbeOutcome o;
  o.node_id = std::move(node);
  o.transport = std::move(transport);
  o.timestamp_unix_ms = t;
  o.success = success;
  o.total_ms = total;
  if (!success) {
    o.failure_stage = stage;
    o.failure_kind = stage ? std::optional(FailureKind::Unknown) : std::nullopt;
  }
  return o;
}

// The document is built inside the callback and only the copy leaves it.
ProbeStoreState state_of(const ProbeStore& store) {
  ProbeStoreState doc;
  store.inspect([&](const ProbeStore::State& s) { doc = s.document(); });
  return doc;
}

// The pointer leads into the store's map. Use it only within the inspect callback, since a later
// recording may evict the key; null means there is no such key.
const KeyState* key_of(const ProbeStore::State& s, std::string_view node, std::string_view transport) {
  const auto it = s.keys.find(aggregate_key(node, transport));
  return it == s.keys.end() ? nullptr : &it->second;
}

std::string read(const std::filesystem::path& p) {
  auto text = koru_common::fs::read_file(p);
  // A failed read becomes a text no document contains, so the searches in the tests fail in the
  // normal way.
  return text ? *text : std::string("<missing>");
}

TEST(ProbeStore, RecordsIntoAggregatesSeriesAndWindows) {
  ProbeStore store;
  store.record_outcome(outcome("n", "koru", 1, false));
  // An assertion in this lambda leaves only the lambda; the rest of the test still runs.
  store.inspect([](const ProbeStore::State& s) {
    const KeyState* k = key_of(s, "n", "koru");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->aggregate.probe_count, 1u);
    EXPECT_EQ(k->aggregate.consecutive_failure, 1u);
    EXPECT_EQ(k->aggregate.last_failure_at, 1);
    EXPECT_TRUE(k->aggregate.total_series.samples.empty() && k->aggregate.tcp_series.samples.empty() &&
                k->aggregate.tls_series.samples.empty() && k->aggregate.ttfb_series.samples.empty());
  });
  // A success without a total counts, ends the streak and adds no sample.
  store.record_outcome(outcome("n", "koru", 2, true));
  // TLS is left unset, so three of the four series should gain a sample and that one should stay
  // empty.
  ProbeOutcome timed = outcome("n", "koru", 3, true, 10);
  timed.tcp_ms = 4;
  timed.ttfb_ms = 9;
  store.record_outcome(timed);
  store.record_outcome(outcome("n", "xray", 4, true, 20));
  store.inspect([](const ProbeStore::State& s) {
    const KeyState* k = key_of(s, "n", "koru");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->aggregate.probe_count, 3u);
    EXPECT_EQ(k->aggregate.success_count, 2u);
    EXPECT_EQ(k->aggregate.failure_count, 1u);
    EXPECT_EQ(k->aggregate.consecutive_failure, 0u);
    EXPECT_EQ(k->aggregate.consecutive_success, 2u);
    // Only the third outcome had a total, so of three probes a single sample remains.
    EXPECT_EQ(k->aggregate.total_series.samples, std::vector<std::uint64_t>{10});
    EXPECT_EQ(k->aggregate.tcp_series.samples, std::vector<std::uint64_t>{4});
    EXPECT_TRUE(k->aggregate.tls_series.samples.empty());
    EXPECT_EQ(k->aggregate.ttfb_series.samples, std::vector<std::uint64_t>{9});
    // The touch time is that of the outcome, not of the machine's clock.
    EXPECT_EQ(k->touched, 3);
    // Two back ends of one node are two keys.
    EXPECT_EQ(s.keys.size(), 2u);
    EXPECT_EQ(key_of(s, "n", "xray")->aggregate.probe_count, 1u);
    // The history is common to all keys: three outcomes of one back end and one of the other.
    EXPECT_EQ(s.history.size(), 4u);
  });
}

TEST(ProbeStore, EverySeriesWindowAndTheHistoryKeepTheirNewest) {
  ProbeStore store;
  // Each total equals its number, so the values show which samples are left. One more than the 256
  // places pushes out sample 1.
  for (std::uint64_t i = 1; i <= 257; ++i)
    store.record_outcome(outcome("n", "koru", static_cast<std::int64_t>(i), true, i));
  // A second node fills up the history without touching the first one's series and window. Outcome
  // 2001 is one past the limit, so the one at time 1 goes.
  for (std::int64_t i = 258; i <= 2001; ++i) store.record_outcome(outcome("m", "koru", i, true));
  store.inspect([](const ProbeStore::State& s) {
    const auto& series = key_of(s, "n", "koru")->aggregate.total_series.samples;
    ASSERT_EQ(series.size(), 256u);
    EXPECT_EQ(series.front(), 2u);
    EXPECT_EQ(series.back(), 257u);
    const auto& window = key_of(s, "n", "koru")->window.recent_outcomes;
    ASSERT_EQ(window.size(), 64u);
    // The last 64 of 257 outcomes start at 257 - 64 + 1 = 194.
    EXPECT_EQ(window.front().total_ms, 194u) << "the 65th and later dropped the oldest";
    ASSERT_EQ(s.history.size(), 2000u);
    EXPECT_EQ(s.history.front().timestamp_unix_ms, 2);
    EXPECT_EQ(s.history.back().timestamp_unix_ms, 2001);
  });
}

TEST(ProbeStore, ANewKeyBeyondTheBoundEvictsTheLeastRecentlyTouched) {
  ProbeStore store;
  // Touch times run backwards: key 5 is touched first of all.
  for (int i = 0; i < 8192; ++i)
    store.record_outcome(outcome("k" + std::to_string(i), "koru", i == 5 ? 0 : 100 + i, true));
  // The map is full at 8192 keys, so this one needs a place. The oldest touch is 0, of k5, which
  // was the sixth key inserted; eviction by order of insertion would have taken k0.
  store.record_outcome(outcome("new", "koru", 50, false));
  store.inspect([](const ProbeStore::State& s) {
    EXPECT_EQ(s.keys.size(), 8192u);
    EXPECT_FALSE(key_of(s, "k5", "koru"));
    const KeyState* fresh = key_of(s, "new", "koru");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->touched, 50);
    EXPECT_EQ(fresh->window.recent_outcomes.size(), 1u);
    EXPECT_TRUE(key_of(s, "k6", "koru"));
  });
  // The evicted key comes back from scratch.
  store.record_outcome(outcome("k5", "koru", 60000, false));
  store.inspect(
      [](const ProbeStore::State& s) { EXPECT_EQ(key_of(s, "k5", "koru")->aggregate.probe_count, 1u); });
}

TEST(ProbeStore, FiveConnectFailuresRaiseTheStreakSignal) {
  ProbeStore store;
  // The times run from 1000 to 1004, so the fifth failure can be picked out by its time.
  for (int i = 0; i < 5; ++i)
    store.record_outcome(connection_failure("n", "koru", 1000 + i, std::nullopt, std::nullopt, std::nullopt,
                                            "connection_failed"));
  store.inspect([](const ProbeStore::State& s) {
    const KeyState* k = key_of(s, "n", "koru");
    EXPECT_EQ(k->aggregate.consecutive_failure, 5u);
    EXPECT_EQ(k->aggregate.last_failure_stage, FailureStage::Unknown);
    EXPECT_EQ(k->aggregate.last_failure_kind, FailureKind::Unknown);
    std::vector<AnomalyType> at_fifth;
    // One outcome may raise several signals, so the types at that time are collected and then
    // searched for the streak.
    for (const AnomalySignal& sig : s.signal_queue)
      if (sig.time == 1004) at_fifth.push_back(sig.anomaly_type);
    EXPECT_NE(std::find(at_fifth.begin(), at_fifth.end(), AnomalyType::ConsecutiveFailure), at_fifth.end());
  });
}

TEST(ProbeStore, TheDocumentWritesEveryKeyNullsAndShortFloats) {
  koru_test::TempDir dir;
  const auto file = dir.path() / "probes.json";
  ProbeStore empty(file);
  empty.save();
  // The whole text is compared byte for byte: two spaces of indent, empty lists written out, and
  // no newline at the end.
  EXPECT_EQ(read(file),
            "{\n  \"schema_version\": 3,\n  \"aggregates\": [],\n  \"history\": [],\n  \"anomalies\": [],\n"
            "  \"decisions\": []\n}");

  // The state is filled by hand, because values such as an infinite rate or a NaN confidence are
  // needed without depending on how recordings are analysed.
  ProbeStore::State s;
  // The id holds a quote, a backslash, a control character and a three-byte character. The first
  // three must be escaped, and the last is written as it is.
  ProbeOutcome o = outcome("n\"\\\x01\xe8\x8a\x82", "koru", -5, false);
  s.history.push_back(o);
  AnomalyRecord older, newer;
  older.id = "older";
  older.last_seen = 10;
  older.confidence = 0.1f;
  older.evidence.dominant_failure_stage = 7;
  older.evidence.failure_rate_after = std::numeric_limits<float>::infinity();
  newer.id = "newer";
  newer.last_seen = 20;
  newer.confidence = std::numeric_limits<float>::quiet_NaN();
  // The map is keyed by id, but the document orders by last_seen, so the record at 20 comes before
  // the one at 10.
  s.anomalies = {{"older", older}, {"newer", newer}};
  auto text = jr::write(s.document());
  ASSERT_TRUE(text);
  const std::string& t = *text;
  EXPECT_LT(t.find("\"newer\""), t.find("\"older\"")) << "newest last_seen first";
  // The comma after 0.1 belongs to the check: a longer text such as 0.10000000149 would not match.
  // Infinity and NaN have no JSON form and come out as null, just like the empty optionals.
  for (const char* piece :
       {"\"node_id\": \"n\\\"\\\\\\u0001\xe8\x8a\x82\"", "\"timestamp_unix_ms\": -5", "\"dns_ms\": null",
        "\"failure_stage\": null", "\"confidence\": 0.1,", "\"confidence\": null",
        "\"dominant_failure_stage\": 7,", "\"failure_rate_after\": null", "\"recovery_duration_ms\": null",
        "\"recovered_at\": null", "\"scope\": \"node\"", "\"anomaly_type\": \"LATENCY_SPIKE\"",
        "\"status\": \"detected\""})
    EXPECT_NE(t.find(piece), std::string::npos) << piece << "\n" << t;
  EXPECT_EQ(t.back(), '}');
}

TEST(ProbeStore, TheSaveRuleFollowsTheOutcomesClock) {
  koru_test::TempDir dir;
  const auto file = dir.path() / "probes.json";
  {
    ProbeStore store(file);
    // The first recording is saved at once, and its own time becomes the time of the last save.
    store.record_outcome(outcome("n", "koru", 1000, true));
    EXPECT_FALSE(store.dirty());
    EXPECT_EQ(store.last_saved_ms(), 1000);
    EXPECT_NE(read(file).find("\"probe_count\": 1"), std::string::npos);
    // Earlier than the last save: not saved, still dirty.
    store.record_outcome(outcome("n", "koru", 999, true));
    // At 999 the outcome lies one millisecond before the last save, so it is counted in memory
    // while the file still shows one probe.
    EXPECT_TRUE(store.dirty());
    EXPECT_EQ(store.last_saved_ms(), 1000);
    EXPECT_NE(read(file).find("\"probe_count\": 1"), std::string::npos);
  }
  // Dropped dirty: saved at the end.
  EXPECT_NE(read(file).find("\"probe_count\": 2"), std::string::npos);
  // The temporary file must be gone once it has been renamed over the document.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "probes.json.tmp"));

  // With an interval, a recording within it waits for a later one.
  ProbeStore paced(file, 500);
  // Measured from a last save of 0, 400 is short of the interval of 500. At exactly 500 the save
  // is due, so the limit itself is included.
  paced.record_outcome(outcome("n", "koru", 400, true));
  EXPECT_TRUE(paced.dirty());
  paced.record_outcome(outcome("n", "koru", 500, true));
  EXPECT_FALSE(paced.dirty());
  EXPECT_EQ(paced.last_saved_ms(), 500);

  // No file: nothing anywhere.
  koru_test::TempDir other;
  {
    ProbeStore unbound;
    unbound.record_outcome(outcome("n", "koru", 1, true));
    unbound.record_outcome(outcome("n", "koru", 0, true));
  }
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
}

TEST(ProbeStore, AFailedSaveIsSilentAndTheNextRecordingTriesAgain) {
  koru_test::TempDir dir;
  // A folder where the document goes: the rename cannot replace it.
  const auto file = dir.path() / "probes.json";
  std::filesystem::create_directory(file);
  // With something inside, the folder cannot be replaced or removed as an empty one might be.
  std::filesystem::create_directory(file / "inside");
  ProbeStore store(file);
  store.record_outcome(outcome("n", "koru", 10, true));
  // The flag is cleared by the attempt, not by its success. A false here therefore does not prove
  // that the file was written.
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
  std::filesystem::remove_all(file);
  store.record_outcome(outcome("n", "koru", 20, true));
  // A count of 2 shows that the outcome of the failed save was kept in memory and went out with
  // the next one.
  EXPECT_NE(read(file).find("\"probe_count\": 2"), std::string::npos);
}

TEST(ProbeStore, TemporarySiblingReplacesTheExtension) {
  struct Case {
    std::string name, temp;
  };
  // Only the last extension is replaced, so a.b.c keeps its "a.b". The filesystem library treats
  // the name ".x" as having no extension, so there the ending is added.
  for (const Case& c : {Case{"x.json", "x.json.tmp"}, Case{"x", "x.json.tmp"}, Case{".x", ".x.json.tmp"},
                        Case{"a.b.c", "a.b.json.tmp"}, Case{"probe.dat", "probe.json.tmp"}})
    EXPECT_EQ(temporary_sibling(std::filesystem::path("/d") / c.name), std::filesystem::path("/d") / c.temp)
        << c.name;
}

// Times are signed 64-bit integers and nothing else; a 32-bit float takes
// any number and writes its shortest text.
TEST(ProbeStoreDocument, TimesAndFloatsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> time;  // none: refused
  };
  // One past either limit would not fit 64 bits, and the upper case must be refused, not wrapped.
  // 1.0 and 1e3 are refused for their form although both are whole numbers.
  for (const Case& c : {Case{"0", 0}, Case{"-5", -5}, Case{"9223372036854775807", INT64_MAX},
                        Case{"-9223372036854775808", INT64_MIN}, Case{"9223372036854775808", std::nullopt},
                        Case{"1.0", std::nullopt}, Case{"1e3", std::nullopt}, Case{"\"5\"", std::nullopt},
                        Case{"null", std::nullopt}}) {
    const auto r = jr::read_text<std::int64_t>(c.text);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.time) << c.text;
  }
  // 16777217 is 2^24 + 1, which a 32-bit float cannot hold; it reads as 16777216, the same result
  // as the cast gives. A plain integer such as 1 is accepted for a float.
  for (const char* text : {"0.1", "1", "-2.5", "1e-3", "16777217"}) {
    const auto r = jr::read_text<float>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, static_cast<float>(std::stod(text))) << text;
  }
  EXPECT_FALSE(jr::read_text<float>("\"0.1\""));
  struct Written {
    float value;
    std::string text;
  };
  // Whole values keep ".0", so they still read as fractions. Values that are not finite are
  // written as null.
  for (const Written& w : {Written{0.1f, "0.1"}, Written{0.85f, "0.85"}, Written{1.0f, "1.0"},
                           Written{50.0f, "50.0"}, Written{std::numeric_limits<float>::quiet_NaN(), "null"},
                           Written{-std::numeric_limits<float>::infinity(), "null"}})
    EXPECT_EQ(jr::write(w.value).value_or("?"), w.text) << w.text;
}

// Long random runs: the store's document reads back equal, and every bound
// holds all along.
TEST(ProbeStoreProperty, DocumentsReadBackAndBoundsHold) {
  std::mt19937_64 rng(51);
  ProbeStore store;
  std::int64_t t = 1'000'000;
  // Every eviction from the anomalies has to remove the touch entry too, and the last check would
  // show one that was left behind.
  auto check_bounds = [&](const ProbeStore::State& s) {
    EXPECT_LE(s.keys.size(), kAggregateLimit);
    EXPECT_LE(s.history.size(), kHistoryLimit);
    EXPECT_LE(s.signal_queue.size(), kSignalLimit);
    EXPECT_LE(s.anomalies.size(), kAnomalyLimit);
    EXPECT_EQ(s.anomalies.size(), s.anomaly_touched.size());
  };
  // Phase one: bursts of failures of four nodes on many transports, so the
  // correlation raises more anomaly ids than the map holds.
  std::size_t most_anomalies = 0;
  for (int transport = 0; transport < 700; ++transport) {
    // The nodes take turns within a round, seven milliseconds apart, so all four fail on the same
    // transport almost together, six times each.
    for (int round = 0; round < 6; ++round)
      for (int node = 0; node < 4; ++node)
        store.record_outcome(outcome("n" + std::to_string(node), "t" + std::to_string(transport), t += 7,
                                     false, std::nullopt, static_cast<FailureStage>(rng() % 8)));
    store.inspect([&](const ProbeStore::State& s) {
      check_bounds(s);
      most_anomalies = std::max(most_anomalies, s.anomalies.size());
    });
  }
  // The peak must reach the limit exactly. Had it stayed below, the bound on anomalies would never
  // have been put to the test.
  EXPECT_EQ(most_anomalies, kAnomalyLimit);
  // Phase two: random outcomes over more keys than the map holds.
  for (int i = 0; i < 30'000; ++i) {
    // Two outcomes in three succeed on average, so streaks keep starting and ending.
    const bool ok = rng() % 3 != 0;
    // 3000 nodes on 3 transports allow 9000 keys, more than the 8192 the map holds, so evictions
    // go on during the run. Successes carry a total and no stage, failures the reverse.
    ProbeOutcome o =
        outcome("r" + std::to_string(rng() % 3000), "t" + std::to_string(rng() % 3), t += 1 + rng() % 900, ok,
                ok ? std::optional<std::uint64_t>(rng() % 2000) : std::nullopt,
                ok ? std::nullopt : std::optional(static_cast<FailureStage>(rng() % 8)));
    if (rng() % 4 == 0) o.tls_ms = rng() % 100;
    store.record_outcome(std::move(o));
    if (i % 1000 == 0) store.inspect(check_bounds);
  }
  store.inspect([&](const ProbeStore::State& s) {
    check_bounds(s);
    // Ending exactly at the limit shows that the map did fill up and that keys were evicted.
    EXPECT_EQ(s.keys.size(), kAggregateLimit);
    for (const auto& [key, k] : s.keys) {
      ASSERT_LE(k.window.recent_outcomes.size(), kWindowLimit);
      ASSERT_LE(k.aggregate.total_series.samples.size(), kSeriesCapacity);
    }
  });
  const ProbeStoreState doc = state_of(store);
  // The store has no file, so the text is made here from the copied document.
  auto text = jr::write(doc);
  ASSERT_TRUE(text);
  auto back = jr::read_text<ProbeStoreState>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == doc);
  // The store's own text must match the one written from the copy, down to the byte.
  EXPECT_EQ(store.document(), *text);
}

}  // namespace
}  // namespace tarvo_engine::intelligence
