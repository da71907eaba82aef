// Anomaly detection: the per-key rules exact at their thresholds, the turns
// that count as flapping, and the correlation, merging, recovery, expiry and
// bound of anomaly records.

#include <gtest/gtest.h>

#include "intelligence/probe_store.hpp"

namespace tarvo_engine::intelligence {
namespace {

// The entry carries a latency and no stage; a failed one is the reverse, so failures add nothing
// to the medians.
WindowEntry ok(std::uint64_t ms) { return {true, ms, std::nullopt}; }
// Without a stage the entry still counts as a failure in the rates but names no stage, which keeps
// the stage-shift rule out of a case.
WindowEntry failed(std::optional<FailureStage> stage = std::nullopt) { return {false, std::nullopt, stage}; }

// Only the outcomes are filled, oldest first. The medians and the flap count that the rules keep
// in the window stay at their defaults, so each window built here starts with no history.
ProbeWindow window_of(std::vector<WindowEntry> entries) {
  ProbeWindow w;
  w.recent_outcomes.assign(entries.begin(), entries.end());
  return w;
}

std::vector<WindowEntry> repeat(std::size_t n, WindowEntry e) { return std::vector<WindowEntry>(n, e); }
// The left side is taken by value, so a shared piece such as `base` is copied and can open several
// windows. Chained sums read from oldest to newest.
std::vector<WindowEntry> operator+(std::vector<WindowEntry> a, const std::vector<WindowEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The window must not be empty, because `back()` on an empty one is undefined. Only the success
// flag follows the window; node and transport are fixed.
ProbeOutcome last_of(const ProbeWindow& w) {
  ProbeOutcome o;
  o.node_id = "n";
  o.transport = "koru";
  o.success = w.recent_outcomes.back().success;
  return o;
}

// The order of the findings is kept and the evidence dropped, so a comparison with `Found` also
// checks the order in which the rules report.
std::vector<std::pair<AnomalyType, AnomalySeverity>> kinds(const std::vector<AnomalyCandidate>& found) {
  std::vector<std::pair<AnomalyType, AnomalySeverity>> out;
  for (const auto& f : found) out.emplace_back(f.anomaly_type, f.severity);
  return out;
}

using Found = std::vector<std::pair<AnomalyType, AnomalySeverity>>;
constexpr auto Spike = AnomalyType::LatencySpike, Burst = AnomalyType::FailureBurst,
               Shift = AnomalyType::FailureStageShift, Streak = AnomalyType::ConsecutiveFailure,
               Flap = AnomalyType::Flapping;
constexpr auto Low = AnomalySeverity::Low, Medium = AnomalySeverity::Medium, High = AnomalySeverity::High;

TEST(PerKeyRules, AtTheirThresholds) {
  // `streak` goes to the rules as its own argument and need not match the window: the case "streak
  // 9" has a single failed entry.
  struct Case {
    std::string what;
    std::vector<WindowEntry> window;
    std::uint64_t streak;
    Found expected;
  };
  const auto base = repeat(44, ok(50));  // a baseline median of 50 ms
  // The last twenty entries are judged against those before them. Over a median of 50 ms, four
  // times is 200 and plus 300 is 350, so the added 300 decides, and eight times, 400, makes the
  // spike high. With sixteen failures among the last twenty only four latencies remain, too few
  // for a spike, but 80% failed is a high burst. Half failed is a medium burst when nothing came
  // before, and none at all after 6 of 24 (25%) or 20 of 24 failed.
  const std::vector<Case> cases = {
      {"349 ms over 50: below max(4x, +300)", base + repeat(20, ok(349)), 0, {}},
      {"350 ms over 50", base + repeat(20, ok(350)), 0, {{Spike, Medium}}},
      {"399 ms over 50", base + repeat(20, ok(399)), 0, {{Spike, Medium}}},
      {"400 ms over 50: eight times", base + repeat(20, ok(400)), 0, {{Spike, High}}},
      {"spike needs five successes", base + repeat(16, failed()) + repeat(4, ok(900)), 0, {{Burst, High}}},
      {"four failures, streak 4", repeat(4, failed()), 4, {}},
      {"four failures, streak 5: only the streak", repeat(4, failed()), 5, {{Streak, Medium}}},
      {"streak 9", repeat(1, failed()), 9, {{Streak, Medium}}},
      {"streak 10", repeat(1, failed()), 10, {{Streak, High}}},
      {"twenty failures after twenty successes, no stage",
       repeat(20, ok(10)) + repeat(20, failed()),
       20,
       {{Burst, High}, {Streak, High}}},
      {"twenty failures at one stage after twenty successes",
       repeat(20, ok(10)) + repeat(20, failed(FailureStage::Tls)),
       3,
       {{Burst, High}, {Shift, Medium}}},
      {"half of the recent failed, none before",
       repeat(10, ok(10)) + repeat(10, failed()),
       0,
       {{Burst, Medium}}},
      {"half failed after 25% before",
       repeat(6, failed()) + repeat(18, ok(10)) + repeat(10, ok(10)) + repeat(10, failed()),
       0,
       {}},
      {"a burst at the stage that already dominated",
       repeat(20, failed(FailureStage::Dns)) + repeat(4, ok(1)) + repeat(18, failed(FailureStage::Dns)) +
           repeat(2, ok(1)),
       0,
       {{Burst, High}}},
      {"half failed after mostly failures before",
       repeat(20, failed(FailureStage::Dns)) + repeat(4, ok(1)) + repeat(10, failed(FailureStage::Dns)) +
           repeat(10, ok(1)),
       0,
       {}},
  };
  for (const Case& c : cases) {
    // The rules write to the window they are given, so every case needs its own, held in a
    // variable that can be changed.
    ProbeWindow w = window_of(c.window);
    EXPECT_EQ(kinds(per_key_rules(w, last_of(w), c.streak)), c.expected) << c.what;
  }
}

// The window has the shape of the table's case with failures at one stage, so the burst comes
// first and the stage shift second; the streak of 2 adds nothing.
TEST(PerKeyRules, EvidenceOfTheFindings) {
  ProbeWindow w = window_of(repeat(20, ok(10)) + repeat(19, failed(FailureStage::Tcp)) +
                            repeat(1, failed(FailureStage::Tls)));
  const auto found = per_key_rules(w, last_of(w), 2);
  // This must stop the test on a mismatch, since the lines below index into the result.
  ASSERT_EQ(found.size(), 2u);
  // The twenty entries before hold no failure and the last twenty nothing else, which gives the
  // rates 0 and 1 exactly, so plain float equality is enough.
  EXPECT_EQ(found[0].evidence.failure_rate_before, 0.0f);
  EXPECT_EQ(found[0].evidence.failure_rate_after, 1.0f);
  EXPECT_EQ(found[0].evidence.window_samples, 20u);
  EXPECT_EQ(found[0].evidence.dominant_failure_stage, 1) << "tcp";
  EXPECT_EQ(found[1].evidence.window_samples, 20u);
  // Equal counts: the higher stage.
  ProbeWindow tie =
      window_of(repeat(3, failed(FailureStage::Dns)) + repeat(3, failed(FailureStage::Response)));
  // Six entries in all are enough for a burst; the rule does not wait for twenty. `at(0)` throws
  // if nothing was found, where `[0]` would read past the end.
  EXPECT_EQ(per_key_rules(tie, last_of(tie), 0).at(0).evidence.dominant_failure_stage, 6);

  ProbeWindow spike = window_of(repeat(44, ok(50)) + repeat(20, ok(350)));
  const auto s = per_key_rules(spike, last_of(spike), 0).at(0);
  EXPECT_EQ(s.evidence.baseline_p50_ms, 50u);
  EXPECT_EQ(s.evidence.current_p50_ms, 350u);
  // The count covers the recent entries that gave the current median, not the 44 of the baseline.
  EXPECT_EQ(s.evidence.window_samples, 20u);
}

TEST(PerKeyRules, ADegradingTrendAgainstTheFirstMedian) {
  // One window serves all the calls up to the zero case, because the rule compares medians that
  // earlier calls left in it.
  ProbeWindow w = window_of(repeat(5, ok(100)));
  EXPECT_TRUE(per_key_rules(w, last_of(w), 0).empty());
  EXPECT_EQ(w.reference_p50, 100u);
  // 110 then 130: the previous median must be 1.1 times the reference too.
  w.recent_outcomes.assign(5, ok(130));
  // Set by hand just under the limit: 1.1 times the reference of 100 is 110, so 109 blocks the
  // finding although the current 130 reaches 1.3 times.
  w.previous_p50 = 109;
  EXPECT_TRUE(per_key_rules(w, last_of(w), 0).empty());
  // The call that found nothing still stored its own median as the previous one. That is why the
  // same window, judged again, now meets both limits.
  EXPECT_EQ(w.previous_p50, 130u);
  const auto found = per_key_rules(w, last_of(w), 0);
  ASSERT_EQ(kinds(found), (Found{{AnomalyType::DegradingTrend, Low}}));
  EXPECT_EQ(found[0].evidence.baseline_p50_ms, 100u);
  EXPECT_EQ(w.reference_p50, 100u) << "set once";
  // The previous median is still 130, so only the current one falls short here: 129 against 130.
  w.recent_outcomes.assign(5, ok(129));
  EXPECT_TRUE(per_key_rules(w, last_of(w), 0).empty()) << "below 1.3 times";

  // A first median of 0 turns the rule off for good.
  ProbeWindow zero = window_of(repeat(5, ok(0)));
  // The result is not needed; the call is made so that the window takes its reference from a
  // median of 0.
  per_key_rules(zero, last_of(zero), 0);
  EXPECT_EQ(zero.reference_p50, 0u);
  zero.recent_outcomes.assign(5, ok(10'000));
  // This call leaves 10'000 as the previous median, so the one after it sees a high previous and a
  // high current median and must still report nothing.
  per_key_rules(zero, last_of(zero), 0);
  EXPECT_TRUE(per_key_rules(zero, last_of(zero), 0).empty());
}

// Anomalous and quiet recordings in turn: the third turn to quiet flaps;
// quiet recordings in a row take turns back, and a key that has settled no
// longer flaps.
TEST(PerKeyRules, FlappingCountsTurnsAndSettles) {
  // The flap count lives in this window, so it has to survive all the steps; a new window for each
  // step would never count past the first turn.
  ProbeWindow w = window_of(repeat(5, ok(10)));
  const auto anomalous = repeat(5, failed());
  const auto quiet = repeat(5, ok(10));
  // The pointer refers to one of the two vectors above, which outlive the steps.
  struct Step {
    const std::vector<WindowEntry>* window;
    std::uint32_t flap_count;
    bool flapping;
  };
  // A quiet step after an anomalous one adds a turn, an anomalous step leaves the count alone, and
  // a quiet step after a quiet one takes one back. From 4 the count falls to 3, which still flaps,
  // then to 2, which does not. The last step repeats quiet at 0 to show that the unsigned count
  // stops there and does not wrap.
  const std::vector<Step> steps = {
      {&quiet, 0, false}, {&anomalous, 0, false}, {&quiet, 1, false}, {&anomalous, 1, false},
      {&quiet, 2, false}, {&anomalous, 2, false}, {&quiet, 3, true},  {&anomalous, 3, true},
      {&quiet, 4, true},  {&quiet, 3, true},      {&quiet, 2, false}, {&quiet, 1, false},
      {&quiet, 0, false}, {&quiet, 0, false},
  };
  int i = 0;
  for (const Step& step : steps) {
    // Only the outcomes are replaced; the flap count and the medians carry over from the step
    // before.
    w.recent_outcomes.assign(step.window->begin(), step.window->end());
    // The streak is 0 throughout, so an anomalous step gets its anomaly from the five failures in
    // the window and not from the streak rule.
    const auto found = per_key_rules(w, last_of(w), 0);
    const bool flapping = std::any_of(found.begin(), found.end(),
                                      [](const AnomalyCandidate& f) { return f.anomaly_type == Flap; });
    EXPECT_EQ(w.flap_count, step.flap_count) << "step " << i;
    EXPECT_EQ(flapping, step.flapping) << "step " << i;
    if (flapping) {
      // This relies on flapping being reported after the other findings: in an anomalous step the
      // burst stands before it.
      EXPECT_EQ(found.back().evidence.flapping_count, step.flap_count);
    }
    ++i;
  }
}

ProbeOutcome failure_at(std::string node, std::string transport, std::int64_t t) {
  return connection_failure(std::move(node), std::move(transport), t, std::nullopt, std::nullopt,
                            std::nullopt, "connection_failed");
}

// The defaults give a medium streak signal without a stage, so the grouping cases differ just in
// node, transport and time.
AnomalySignal signal(std::string node, std::string transport, std::int64_t t,
                     AnomalySeverity severity = AnomalySeverity::Medium,
                     std::optional<std::uint8_t> stage = std::nullopt, AnomalyType type = Streak) {
  return {std::move(node), std::move(transport), t, stage, severity, type};
}

// The outcomes go through the store, so the test covers the whole path from recording to signals,
// correlation and recovery. The other correlation test calls `correlate` directly.
TEST(Correlation, RunsAtEvery32ndRecording) {
  ProbeStore store;
  std::int64_t t = 1'000'000;
  // Three nodes failing on "xray" in turn: each one's fifth failure on
  // leaves streak signals.
  for (int i = 0; i < 31; ++i)
    store.record_outcome(failure_at("n" + std::to_string(i % 3), "xray", t += 1000));
  // The three nodes reach their fifth failures at recordings 13, 14 and 15, all within 31 seconds.
  // Signals, nodes and time would already suffice, so an empty map here shows that the recording
  // count holds correlation back.
  store.inspect([](const ProbeStore::State& s) {
    EXPECT_GE(s.signal_queue.size(), 5u);
    EXPECT_TRUE(s.anomalies.empty());
  });
  // The 32nd recording. It moves `t` on once more, and the record must carry this time as its
  // first sighting.
  store.record_outcome(failure_at("n2", "xray", t += 1000));
  store.inspect([&](const ProbeStore::State& s) {
    ASSERT_EQ(s.anomalies.size(), 1u);
    // The id joins type, scope and scope key with bars and is also the key in the map, so a
    // repeated anomaly finds its earlier record.
    const AnomalyRecord& a = s.anomalies.at("CROSS_NODE_ANOMALY|transport|xray");
    EXPECT_EQ(a.id, "CROSS_NODE_ANOMALY|transport|xray");
    EXPECT_EQ(a.scope, AnomalyScope::Transport);
    EXPECT_EQ(a.scope_key, "xray");
    EXPECT_EQ(a.severity, AnomalySeverity::High);
    EXPECT_EQ(a.confidence, 0.85f);
    EXPECT_EQ(a.evidence.window_seconds, 600);
    EXPECT_EQ(a.evidence.affected_nodes, 3u);
    EXPECT_EQ(a.evidence.affected_transports, 1u);
    EXPECT_EQ(a.first_seen, t);
    EXPECT_EQ(a.occurrence_count, 1u);
    EXPECT_EQ(a.status, AnomalyStatus::Detected);
    EXPECT_EQ(a.explanation,
              "3 nodes on transport xray showed 3 anomaly type(s) in the same 10-minute window (1 transports "
              "affected)");
    EXPECT_EQ(s.anomaly_touched.at(a.id), t);
  });
  // A healthy key on "xray" (five quiet recordings) recovers it.
  for (int i = 0; i < 4; ++i) {
    // Node "d" has not been seen before, so its window holds nothing but these successes and the
    // failing nodes stay as they were.
    ProbeOutcome good;
    good.node_id = "d";
    good.transport = "xray";
    good.success = true;
    good.timestamp_unix_ms = t + 10 + i;
    store.record_outcome(good);
  }
  store.inspect([](const ProbeStore::State& s) {
    EXPECT_EQ(s.anomalies.begin()->second.status, AnomalyStatus::Detected) << "four are not enough";
  });
  ProbeOutcome fifth;
  fifth.node_id = "d";
  fifth.transport = "xray";
  fifth.success = true;
  fifth.timestamp_unix_ms = t + 500;
  // This is the 37th recording, well short of the 64th, so recovery follows from the recording
  // itself and not from another correlation run.
  store.record_outcome(fifth);
  store.inspect([&](const ProbeStore::State& s) {
    const AnomalyRecord& a = s.anomalies.begin()->second;
    EXPECT_EQ(a.status, AnomalyStatus::Recovered);
    EXPECT_EQ(a.recovered_at, t + 500);
    // Measured from `t`, when the anomaly was raised, to the fifth success at `t + 500`.
    EXPECT_EQ(a.evidence.recovery_duration_ms, 500);
    EXPECT_TRUE(s.decisions.empty());
  });
}

TEST(Correlation, GroupsByTransport) {
  struct Case {
    std::string what;
    std::vector<AnomalySignal> signals;
    std::vector<std::string> ids;
  };
  const std::int64_t t = 10'000'000;
  // A group needs five signals, three nodes and an age of at most 600'000 ms; the first three
  // cases each miss one of these by the least step. In the last case "xray" has just four signals
  // of its own, so the five are counted over all transports. The signal on "koru" then turns the
  // cross-node record into a network-environment one and adds a cross-transport record, while
  // "koru" with its single node gets none.
  const std::vector<Case> cases = {
      {"four signals",
       {signal("a", "xray", t), signal("b", "xray", t), signal("c", "xray", t), signal("a", "xray", t)},
       {}},
      {"two nodes",
       {signal("a", "xray", t), signal("b", "xray", t), signal("a", "xray", t), signal("b", "xray", t),
        signal("a", "xray", t)},
       {}},
      {"one signal too old",
       {signal("a", "xray", t - 600'001), signal("b", "xray", t), signal("c", "xray", t),
        signal("a", "xray", t), signal("b", "xray", t)},
       {}},
      {"at the window's edge",
       {signal("a", "xray", t - 600'000), signal("b", "xray", t), signal("c", "xray", t),
        signal("a", "xray", t), signal("b", "xray", t)},
       {"CROSS_NODE_ANOMALY|transport|xray"}},
      {"a second transport",
       {signal("a", "xray", t), signal("b", "xray", t), signal("c", "xray", t), signal("a", "xray", t),
        signal("d", "koru", t)},
       {"NETWORK_ENVIRONMENT_ANOMALY|transport|xray", "CROSS_TRANSPORT_ANOMALY|network_environment|*"}},
  };
  for (const Case& c : cases) {
    ProbeStore::State s;
    // Filling the queue by hand skips the count of recordings, so each case is correlated at once.
    s.signal_queue.assign(c.signals.begin(), c.signals.end());
    correlate(s, t);
    std::vector<std::string> ids;
    for (const auto& [id, a] : s.anomalies) ids.push_back(id);
    // Both lists are sorted so that the check does not depend on the order of the anomaly map.
    std::sort(ids.begin(), ids.end());
    auto expected = c.ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << c.what;
  }

  ProbeStore::State s;
  s.signal_queue = {
      signal("a", "xray", t, AnomalySeverity::Low, 2), signal("b", "xray", t, AnomalySeverity::Low, 1),
      signal("c", "xray", t, AnomalySeverity::Low, 1), signal("a", "xray", t, AnomalySeverity::Low, 2),
      signal("d", "koru", t, AnomalySeverity::Info)};
  correlate(s, t);
  const AnomalyRecord& env = s.anomalies.at("NETWORK_ENVIRONMENT_ANOMALY|transport|xray");
  // Critical, although the signals are low or info: the severity comes from the kind of anomaly
  // and not from its signals.
  EXPECT_EQ(env.severity, AnomalySeverity::Critical);
  // 0.3 + min(3/5, 0.3) + min(2/3, 0.25) in 32-bit floats.
  EXPECT_EQ(env.confidence, 0.85f);
  EXPECT_EQ(env.evidence.affected_transports, 2u);
  // The samples are those on "xray" alone, whereas the transports counted just above include
  // "koru".
  EXPECT_EQ(env.evidence.window_samples, 4u);
  // Stages 2, 1, 1, 2: each later one held as often replaces the best.
  EXPECT_EQ(env.evidence.dominant_failure_stage, 2);
  const AnomalyRecord& cross = s.anomalies.at("CROSS_TRANSPORT_ANOMALY|network_environment|*");
  EXPECT_EQ(cross.severity, AnomalySeverity::High);
  // Node "a" sent two signals but counts once, so five samples come from four nodes.
  EXPECT_EQ(cross.evidence.affected_nodes, 4u);
  EXPECT_EQ(cross.evidence.window_samples, 5u);
  // No stage is given across transports, even though four of the signals carry one.
  EXPECT_FALSE(cross.evidence.dominant_failure_stage);
  // Both fractions hit their caps, so the sum is 0.3 + 0.3 + 0.25, under the limit of 0.9. It is
  // written out in floats so that it rounds as the code does.
  EXPECT_EQ(cross.confidence,
            std::min(0.3f + std::min(4.0f / 5.0f, 0.3f) + std::min(2.0f / 3.0f, 0.25f), 0.9f));
  EXPECT_EQ(cross.explanation, "2 transports showed anomalies in the same window across 4 nodes");
}

// No times are set here; the time handed to `raise_anomaly` supplies them.
AnomalyRecord raised(std::string id, AnomalySeverity severity = AnomalySeverity::High,
                     float confidence = 0.5f) {
  AnomalyRecord a;
  a.id = std::move(id);
  a.anomaly_type = AnomalyType::CrossNodeAnomaly;
  a.scope = AnomalyScope::Transport;
  a.severity = severity;
  a.confidence = confidence;
  a.explanation = "first";
  return a;
}

TEST(AnomalyMap, MergesWithinFiveMinutesExpiresAfterADayAndStaysBounded) {
  constexpr std::int64_t minute = 60'000;
  ProbeStore::State s;
  raise_anomaly(s, raised("x"), 0);
  raise_anomaly(s, raised("x", AnomalySeverity::Medium, 0.7f), 4 * minute);
  AnomalyRecord& x = s.anomalies.at("x");
  EXPECT_EQ(x.occurrence_count, 2u);
  EXPECT_EQ(x.first_seen, 0);
  EXPECT_EQ(x.last_seen, 4 * minute);
  EXPECT_EQ(x.severity, AnomalySeverity::High) << "the higher of the two";
  EXPECT_EQ(x.confidence, 0.7f);
  // Nine minutes after the first sighting but five after the last, so the merge window runs from
  // the last one.
  raise_anomaly(s, raised("x"), 9 * minute);
  EXPECT_EQ(s.anomalies.at("x").occurrence_count, 3u) << "exactly five minutes still merges";
  s.anomalies.at("x").status = AnomalyStatus::Recovered;
  // The last sighting was at nine minutes, so the gap is six. The old record is replaced under the
  // same id, and its recovered status goes with it.
  raise_anomaly(s, raised("x"), 15 * minute);
  EXPECT_EQ(s.anomalies.at("x").occurrence_count, 1u) << "six minutes after: a new record";
  EXPECT_EQ(s.anomalies.at("x").first_seen, 15 * minute);
  EXPECT_EQ(s.anomalies.at("x").status, AnomalyStatus::Detected);

  // Raising "y" is what makes the map check the age of "x"; no separate call expires records.
  raise_anomaly(s, raised("y"), 15 * minute + 86'400'000);
  EXPECT_EQ(s.anomalies.at("x").status, AnomalyStatus::Detected) << "exactly a day is not more";
  raise_anomaly(s, raised("z"), 15 * minute + 86'400'001);
  // The expired record stays in the map and only its status changes.
  EXPECT_EQ(s.anomalies.at("x").status, AnomalyStatus::Expired);

  // The 513th id drops the one raised longest ago.
  ProbeStore::State full;
  // "a7" is added eighth but carries the earliest time, so dropping it shows that the time decides
  // and not the order of insertion. The other times lie within seconds of each other, so expiry
  // plays no part.
  for (int i = 0; i < 512; ++i) raise_anomaly(full, raised("a" + std::to_string(i)), i == 7 ? -1 : 1000 + i);
  raise_anomaly(full, raised("new"), 5000);
  EXPECT_EQ(full.anomalies.size(), 512u);
  EXPECT_FALSE(full.anomalies.contains("a7"));
  // The touch times are a second map beside the records and must lose the id too, or they would
  // grow past the bound.
  EXPECT_FALSE(full.anomaly_touched.contains("a7"));
  EXPECT_TRUE(full.anomalies.contains("new"));
}

}  // namespace
}  // namespace tarvo_engine::intelligence
