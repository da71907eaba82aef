// Events: the vocabulary, the fingerprint, the deduplicator's windows (from
// the last admitted report) and the bound of its map, the sensitive-text
// screen, the event ring.
#include "tarvo_engine/intelligence/events.hpp"

#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tarvo_engine/intelligence/event_store.hpp"

namespace tarvo_engine::intelligence {
namespace {

// Seconds count from one fixed base instant, so the cases can use small numbers. at_secs(179,
// 999'999'999) lies one nanosecond before at_secs(180).
Time at_secs(std::int64_t s, std::uint32_t nanos = 0) { return Time{1'700'000'000 + s, nanos}; }

// Type, severity and source are fixed here, so two reports differ only by the arguments unless a
// test overwrites a field afterwards. The fingerprint and window cases rely on that.
IntelEvent failure(std::string node, Time t, std::optional<std::uint32_t> latency = std::nullopt,
                   BackendKind backend = BackendKind::Embedded) {
  IntelEvent e;
  e.payload = BackendConnection{std::move(node), latency, backend};
  e.event_type = EventType::BackendConnectionFailed;
  e.severity = EventSeverity::Warning;
  e.source = 1;
  e.timestamp = t;
  return e;
}

TEST(EventVocabulary, FiftyOneWordsEachNamingItsIndex) {
  std::set<std::string_view> words;
  // Each index is turned into its word and back. The set catches two types sharing one word, which
  // would leave fewer than 51 members.
  for (std::size_t i = 0; i < kEventTypeCount; ++i) {
    const auto word = event_type_word(static_cast<EventType>(i));
    ASSERT_FALSE(word.empty()) << i;
    words.insert(word);
    EXPECT_EQ(event_type_of(word), static_cast<EventType>(i));
  }
  EXPECT_EQ(words.size(), 51u);
  EXPECT_EQ(event_type_word(EventType::BackendConnectionFailed), "backend_connection_failed");
  EXPECT_EQ(event_type_word(EventType::NodeDegraded), "node_degraded");
  EXPECT_EQ(event_type_word(EventType::InternetRecovered), "internet_recovered");
  EXPECT_EQ(event_type_word(EventType::RuleApplyFailed), "rule_apply_failed");
  // 51 is one past the last index. A value outside the vocabulary has to answer with an empty
  // word, which is why an empty word inside the loop stops the test.
  EXPECT_EQ(event_type_word(static_cast<EventType>(51)), "");
  EXPECT_EQ(severity_name(EventSeverity::Critical), "Critical");
}

TEST(EventFingerprint, CountsTypeSourceAndTextsOnly) {
  const IntelEvent a = failure("n1", at_secs(0), 100, BackendKind::Embedded);
  // Time, latency and backend all change at once and the fingerprint still agrees, so a repeated
  // failure with new measurements counts as the same report.
  EXPECT_EQ(event_fingerprint(a), event_fingerprint(failure("n1", at_secs(5), 900, BackendKind::Xray)));
  EXPECT_NE(event_fingerprint(a), event_fingerprint(failure("n2", at_secs(0))));
  IntelEvent success = a;
  success.event_type = EventType::BackendConnectionSucceeded;
  EXPECT_NE(event_fingerprint(a), event_fingerprint(success));
  IntelEvent other_source = a;
  other_source.source = 2;
  EXPECT_NE(event_fingerprint(a), event_fingerprint(other_source));
  // The text's end is marked: "ab" + "c" is not "a" + "bc"; an absent
  // optional text is not an empty one.
  auto texts = [](std::vector<OtherPayload::Text> t) {
    // Only the texts vary between calls. The event type stays at its default and the number 14 is
    // the same each time, so a differing hash can come from the texts alone.
    IntelEvent e;
    e.payload = OtherPayload{14, std::move(t)};
    return event_fingerprint(e);
  };
  EXPECT_NE(texts({{false, "ab"}, {false, "c"}}), texts({{false, "a"}, {false, "bc"}}));
  EXPECT_NE(texts({{true, std::nullopt}}), texts({{true, ""}}));
  // A fixed, zero-keyed hash: the same in every run.
  EXPECT_EQ(event_fingerprint(failure("n1", at_secs(0))), event_fingerprint(failure("n1", at_secs(0))));
}

TEST(EventDeduplication, WindowsCountFromTheLastAdmittedReport) {
  struct Step {
    std::int64_t at;
    std::uint32_t nanos;
    bool admitted;
  };
  struct Case {
    const char* name;
    EventType type;
    std::vector<Step> steps;
  };
  // The window's end is inclusive: at 180 s the report is admitted again, one nanosecond earlier
  // it is not. After that the count restarts, so 200 is refused (20 s after 180) and 360 is
  // admitted (180 s after 180). When the clock steps back from 500 to 100 the elapsed time is
  // negative, which is below the window, so the report is refused.
  const std::vector<Case> cases = {
      // A report repeated every 100 s is admitted once per 180 s window, not
      // suppressed for ever.
      {"default window",
       EventType::BackendConnectionFailed,
       {{0, 0, true},
        {100, 0, false},
        {179, 999'999'999, false},
        {180, 0, true},
        {200, 0, false},
        {360, 0, true}}},
      {"node degraded", EventType::NodeDegraded, {{0, 0, true}, {299, 0, false}, {300, 0, true}}},
      {"internet unavailable", EventType::InternetUnavailable, {{0, 0, true}, {59, 0, false}, {60, 0, true}}},
      {"recovered", EventType::NodeRecovered, {{0, 0, true}, {119, 0, false}, {120, 0, true}}},
      {"clock stepped back", EventType::BackendConnectionFailed, {{500, 0, true}, {100, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new deduplicator for each case keeps the admitted times of one case from suppressing
    // reports in the next.
    EventDeduplicator dedup;
    for (const Step& s : c.steps) {
      IntelEvent e = failure("n1", at_secs(s.at, s.nanos));
      e.event_type = c.type;
      EXPECT_EQ(dedup.admit(e), s.admitted) << s.at;
    }
  }
  EventDeduplicator dedup;
  ASSERT_TRUE(dedup.admit(failure("n1", at_secs(0))));
  // Refused reports still update the entry: after 0, 10 and 20 the count is 3 and last_seen is 20,
  // though the window keeps running from 0. Counting the window from last_seen instead would
  // suppress a steady repeat without end.
  ASSERT_FALSE(dedup.admit(failure("n1", at_secs(10))));
  ASSERT_FALSE(dedup.admit(failure("n1", at_secs(20))));
  // The entry can be looked up with a rebuilt event because the fingerprint ignores the time.
  const auto* entry = dedup.entry(event_fingerprint(failure("n1", at_secs(0))));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->count, 3u);
  EXPECT_EQ(entry->first_seen, at_secs(0));
  EXPECT_EQ(entry->last_seen, at_secs(20));
}

TEST(EventDeduplication, SweepingStaleFingerprintsKeepsTheMapBoundedAndTheAnswersTheSame) {
  EventDeduplicator dedup;
  // 50,000 distinct reports, 10 per second: at most 1,800 are live in a
  // 180 s window, so the map never grows far past the sweep mark.
  std::size_t largest = 0;
  // The integer division puts ten reports in each second, so the last one, node-49999, arrives at
  // second 4999.
  for (int i = 0; i < 50'000; ++i) {
    ASSERT_TRUE(dedup.admit(failure(fmt::format("node-{}", i), at_secs(i / 10))));
    largest = std::max(largest, dedup.fingerprints());
  }
  EXPECT_LE(largest, EventDeduplicator::kSweepAbove + 1);
  // A live report is still a duplicate after the sweeps; a swept one is new.
  EXPECT_FALSE(dedup.admit(failure("node-49999", at_secs(5000))));
  // node-0 was admitted at second 0, so by 5000 its window is long over and it would be admitted
  // with or without its entry. That is why dropping stale entries cannot change an answer.
  EXPECT_TRUE(dedup.admit(failure("node-0", at_secs(5000))));
}

TEST(SensitiveTextScreen, MarkersInAnyCaseFailPlainWordsPass) {
  struct Case {
    std::string text;
    bool shareable;
  };
  // The word "trojan" alone passes and fails only as a scheme with "://". In the second Kelvin
  // sign case the literal must be split, since the hex escape would otherwise take the E of "EN"
  // as another digit.
  for (const Case& c : std::vector<Case>{
           {"office wifi", true},
           {"my PASSWORD is", false},
           {"Token: x", false},
           {"uses the trojan protocol", true},
           {"TROJAN://host", false},
           {"vless://uuid@h", false},
           {"ss://abc", false},
           {"Cookie", false},
           {"AUTHORIZATION", false},
           {"COO\xE2\x84\xAA"
            "IE",
            false},  // the Kelvin sign lowers to "k"
           {"TO\xE2\x84\xAA"
            "EN",
            false},
           {"passw0rd", true},
           {"", true},
       }) {
    EXPECT_EQ(is_shareable_text(c.text), c.shareable) << c.text;
  }
}

TEST(EventRing, KeepsTheNewestThousandNewestFirst) {
  IntelEventStore store;
  // Five more reports than the ring holds push out n0 to n4, leaving n5 as the oldest and n1004 as
  // the newest.
  for (int i = 0; i < 1005; ++i) store.push(failure(fmt::format("n{}", i), at_secs(i)));
  EXPECT_EQ(store.size(), 1000u);
  // SIZE_MAX asks for more than is stored, so the answer is cut to the stored count, and on an
  // empty store to nothing.
  const auto all = store.recent(SIZE_MAX);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(std::get<BackendConnection>(all.front().payload).node_id, "n1004");
  EXPECT_EQ(std::get<BackendConnection>(all.back().payload).node_id, "n5");
  EXPECT_EQ(store.recent(2).size(), 2u);
  EXPECT_TRUE(IntelEventStore().recent(SIZE_MAX).empty());
}

TEST(EventTimes, WallClockReadingsAndElapsedSeconds) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(to_time(system_clock::time_point(nanoseconds(1'500'000'000))), (Time{1, 500'000'000}));
  // The nanoseconds are unsigned, so instants before the epoch round the seconds down: -1 ns
  // becomes second -1 plus 999'999'999 ns.
  EXPECT_EQ(to_time(system_clock::time_point(nanoseconds(-1))), (Time{-1, 999'999'999}));
  // Toward zero both ways.
  EXPECT_EQ(elapsed_secs(Time{10, 0}, Time{310, 999'999'999}), 300);
  // Half a second back gives 0 and one and a half seconds back gives -1. Rounding down would give
  // -1 and -2.
  EXPECT_EQ(elapsed_secs(Time{10, 500'000'000}, Time{10, 0}), 0);
  EXPECT_EQ(elapsed_secs(Time{12, 0}, Time{10, 500'000'000}), -1);
  // Days round down, unlike elapsed seconds: one second before the epoch belongs to the day before
  // it, not to day 0.
  EXPECT_EQ(utc_day(Time{-1, 0}), std::chrono::sys_days{std::chrono::days{-1}});
}

// Elapsed seconds agree with the span counted in 128-bit nanoseconds:
// signs both ways, leap-second fractions up to 2 s, spans at the ends of
// the 64-bit seconds.
TEST(EventTimes, ElapsedSecondsAgreeWithTheNanosecondSpan) {
  const auto reference = [](const Time& since, const Time& now) {
    // The widening comes before the subtraction because the span between the ends of the 64-bit
    // range does not fit in 64 bits.
    const __int128 ns = (static_cast<__int128>(now.seconds) - since.seconds) * 1'000'000'000 +
                        (static_cast<__int128>(now.nanos) - since.nanos);
    // Division truncates toward zero, and the cast wraps a quotient that is too large. From {kMin,
    // 0} to {kMax, 999'999'999} the quotient is 2^64 - 1, which becomes -1, and elapsed_secs has
    // to give the same.
    return static_cast<std::int64_t>(ns / 1'000'000'000);
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Several pairs have fractions that cancel a difference in the seconds: from {5, 1'500'000'000}
  // to {6, 400'000'000} is -0.1 s, so the answer is 0 although the seconds field grew by one.
  const std::vector<std::pair<Time, Time>> edges = {
      {{0, 999'999'999}, {1, 0}},           {{1, 0}, {0, 999'999'999}},
      {{0, 0}, {0, 1'999'999'999}},         {{0, 1'999'999'999}, {0, 0}},
      {{5, 1'500'000'000}, {6, 400'000'000}}, {{6, 400'000'000}, {5, 1'500'000'000}},
      {{10, 0}, {311, 0}},                  {{10, 1}, {311, 0}},
      {{kMin, 0}, {kMax, 999'999'999}},     {{kMax, 0}, {kMin, 1}},
      {{kMin, 1'999'999'999}, {0, 0}},      {{0, 0}, {kMax, 1'999'999'999}},
  };
  for (const auto& [since, now] : edges)
    EXPECT_EQ(elapsed_secs(since, now), reference(since, now)) << since.seconds << "." << since.nanos << " to "
                                                               << now.seconds << "." << now.nanos;
  // The fixed seed gives the same sequence in every run, so a failing pair can be reproduced.
  std::mt19937_64 rng(51);
  for (int i = 0; i < 200'000; ++i) {
    const auto time = [&] {
      // Every third round draws from the whole 64-bit range. The others stay within -1000 to 999,
      // where close seconds let the fractions decide the result.
      const std::int64_t secs = i % 3 == 0 ? static_cast<std::int64_t>(rng()) : static_cast<std::int64_t>(rng() % 2000) - 1000;
      return Time{secs, static_cast<std::uint32_t>(rng() % 2'000'000'000)};
    };
    const Time since = time(), now = time();
    ASSERT_EQ(elapsed_secs(since, now), reference(since, now)) << since.seconds << "." << since.nanos << " to "
                                                               << now.seconds << "." << now.nanos;
  }
}

TEST(EventIds, AreRandomVersionFourUuids) {
  const Uuid a = Uuid::v4(), b = Uuid::v4();
  EXPECT_NE(a, b);
  const std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  // In the 36-character form the version digit stands at index 14. The character at index 19
  // carries the variant bits, which leave only 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(text[8], '-');
}

}  // namespace
}  // namespace tarvo_engine::intelligence
