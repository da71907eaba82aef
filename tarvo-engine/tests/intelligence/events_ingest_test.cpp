// The ingestion road on a clock the test drives: connect failures of several
// nodes become an R003 recommendation, repeated reports are counted and
// dropped, node-latency reports drive the node memory and its save, broken
// locks skip their steps, and every bound holds over long random runs.
#include "tarvo_engine/intelligence/events_ingest.hpp"

#include "tarvo_engine/intelligence.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include <koru_test/peer_process.hpp>

namespace tarvo_engine::intelligence {
namespace {

struct Service {
  koru_common::time::ManualTimeSource time{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  koru_common::BreakableLock<IntelEventStore> events{IntelEventStore(1000)};
  koru_common::BreakableLock<MemoryState> memory;
  koru_common::BreakableLock<std::optional<std::string>> current_node;
  EventIngestor ingestor;
  Time now() const { return utc_now(time); }

  IngestShared shared() { return {events, memory, current_node}; }
  void fail(const std::string& node) {
    ingestor.ingest_event({node, BackendKind::Embedded, false, std::nullopt}, shared(), time);
  }
  void latency(const std::string& node, std::uint32_t ms, std::uint32_t baseline) {
    IntelEvent e;
    e.payload = NodeLatency{node, ms, baseline};
    e.event_type = EventType::LatencyChanged;
    e.severity = EventSeverity::Info;
    e.source = 1;
    e.id = Uuid::v4();
    e.timestamp = now();
    ingestor.ingest(std::move(e), shared(), time);
  }
  void advance(std::int64_t secs) { time.advance(std::chrono::seconds(secs)); }
  std::size_t stored() { return (**events.lock()).size(); }
};

template <class T>
void break_lock(koru_common::BreakableLock<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.broken());
}

TEST(IngestionRoad, FailuresOfSeveralNodesWithin300SecondsGiveALevelTwoRecommendation) {
  Service s;
  s.fail("node-a");
  s.advance(100);
  s.fail("node-b");
  EXPECT_TRUE(s.ingestor.recommendations().empty());
  s.advance(150);
  s.fail("node-c");
  const auto recs = s.ingestor.recommendations();
  ASSERT_EQ(recs.size(), 1u);
  const Recommendation& r = recs[0];
  EXPECT_EQ(r.title, "最近 300s 内检测到 3 次连接失败，连接不稳定");
  EXPECT_EQ(r.detail, "failure_count=3 (last 300s); threshold=3");
  EXPECT_EQ(r.evidence, (std::vector<std::string>{"failure_count=3 (last 300s)", "threshold=3"}));
  EXPECT_EQ(r.source, "decision:R003:backend_connection_failed");
  EXPECT_EQ(r.confidence, 0.65f);
  EXPECT_EQ(r.priority, 1);
  EXPECT_EQ(r.mode, 2);
  EXPECT_EQ(r.created_at, s.now());
  const IngestCounters c = s.ingestor.counters();
  EXPECT_EQ(c.events_received, 3u);
  EXPECT_EQ(c.events_stored, 3u);
  EXPECT_EQ(c.decisions_made, 3u);
  EXPECT_EQ(c.recommendations_created, 1u);

  // The first failure falls out of the 300 s: two left, no new one.
  s.advance(51);
  s.fail("node-d");
  EXPECT_EQ(s.ingestor.recommendations().size(), 2u);  // a, b, c, d: b, c, d within 300 s
  s.advance(400);
  s.fail("node-e");
  EXPECT_EQ(s.ingestor.recommendations().size(), 2u);
}

TEST(IngestionRoad, ARepeatedReportIsCountedAndDroppedBeforeTheRules) {
  Service s;
  s.fail("n1");
  s.advance(100);
  s.fail("n1");
  s.advance(100);
  // 200 s after the last admitted report: admitted again, though only 100 s
  // after the last one seen.
  s.fail("n1");
  {
    auto held = s.events.lock();
    ASSERT_TRUE(held);
    const StoreCounters sc = s.ingestor.store_counters(*held);
    EXPECT_EQ(sc.offered, 3u);
    EXPECT_EQ(sc.admitted, 2u);
    EXPECT_EQ(sc.duplicates, 1u);
  }
  const IngestCounters c = s.ingestor.counters();
  EXPECT_EQ(c.events_deduplicated, 1u);
  EXPECT_EQ(c.events_stored, 2u);
  EXPECT_EQ(c.decisions_made, 2u);
  EXPECT_EQ(s.stored(), 2u);
}

TEST(IngestionRoad, WithRecommendationsOffEventsAreStoredButNotJudged) {
  Service s;
  **s.ingestor.recommendation_setting().lock() = 0;
  for (const char* n : {"a", "b", "c", "d"}) s.fail(n);
  EXPECT_EQ(s.stored(), 4u);
  EXPECT_EQ(s.ingestor.counters().events_stored, 4u);
  EXPECT_EQ(s.ingestor.counters().decisions_made, 0u);
  EXPECT_TRUE(s.ingestor.recommendations().empty());
}

TEST(IngestionRoad, NodeLatencyDrivesNodeMemoryAndItsSave) {
  koru_test::TempDir dir;
  const auto path = dir.path() / "memory.json";
  Service s;
  **s.memory.lock() = MemoryState::load(path, s.time);
  for (int i = 0; i < 6; ++i) s.latency(fmt::format("warm-{}", i), 100, 100);  // a baseline of samples
  s.latency("n1", 900, 100);  // first seen degrading: tracked
  EXPECT_FALSE(std::filesystem::exists(path));
  s.advance(200);  // past the report's 180 s window and the 120 s of degrading
  s.latency("n1", 950, 100);
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    auto saved = MemoryState::load(path, s.time);
    ASSERT_EQ(saved.node_memories.count("n1"), 1u);
    EXPECT_EQ(saved.node_memories.at("n1").degradation_count, 1u);
    EXPECT_EQ(saved.node_memories.at("n1").first_seen, s.now());
  }
  auto recs = s.ingestor.recommendations();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].source, "decision:R001:latency_changed");
  EXPECT_EQ(recs[0].mode, 0);
  EXPECT_EQ(recs[0].priority, 1);

  s.advance(300);
  s.latency("n1", 110, 100);  // back near its baseline
  auto saved = MemoryState::load(path, s.time);
  EXPECT_EQ(saved.node_memories.at("n1").recovery_count, 1u);
  EXPECT_EQ(saved.node_memories.at("n1").last_seen, s.now());
  EXPECT_EQ(**s.memory.lock(), saved);
}

TEST(IngestionRoad, BrokenLocksSkipTheirSteps) {
  {
    // The memory cannot be read: the rules still judge, with an empty context.
    Service s;
    break_lock(s.memory);
    for (const char* n : {"a", "b", "c"}) s.fail(n);
    EXPECT_EQ(s.ingestor.recommendations().size(), 1u);
  }
  {
    // The rules state is broken: nothing is decided.
    Service s;
    break_lock(s.ingestor.rules_state());
    for (const char* n : {"a", "b", "c"}) s.fail(n);
    EXPECT_EQ(s.ingestor.counters().events_stored, 3u);
    EXPECT_EQ(s.ingestor.counters().decisions_made, 0u);
    EXPECT_TRUE(s.ingestor.recommendations().empty());
  }
  {
    // The event ring is broken: the event is dropped.
    Service s;
    break_lock(s.events);
    s.fail("a");
    EXPECT_EQ(s.ingestor.counters().events_received, 1u);
    EXPECT_EQ(s.ingestor.counters().events_stored, 0u);
  }
}

TEST(IngestionBounds, LongRandomRunsKeepEveryBound) {
  Service s;
  std::mt19937 rng(51);
  std::uniform_int_distribution<int> node(0, 400), step(0, 20), kind(0, 9);
  std::size_t created = 0;
  for (int i = 0; i < 4'000; ++i) {
    s.advance(step(rng));
    const std::string id = fmt::format("n{}", node(rng));
    const int k = kind(rng);
    if (k < 6)
      s.fail(id);
    else
      s.latency(id, static_cast<std::uint32_t>(50 + 100 * k), 100);
    created = s.ingestor.counters().recommendations_created;
    ASSERT_LE(s.stored(), 1000u);
    ASSERT_LE(s.ingestor.recommendations().size(), EventIngestor::kMaxRecommendations);
  }
  EXPECT_EQ(s.stored(), 1000u);
  EXPECT_GT(created, 100u);
  EXPECT_EQ(s.ingestor.recommendations().size(), 100u);
  const IngestCounters c = s.ingestor.counters();
  EXPECT_EQ(c.events_received, 4'000u);
  EXPECT_EQ(c.events_stored + c.events_deduplicated, c.events_received);
  // The newest recommendation is the last one made.
  EXPECT_EQ(s.ingestor.recommendations().back().created_at <= s.now(), true);
}

}  // namespace
}  // namespace tarvo_engine::intelligence

namespace tarvo_engine::intelligence {
namespace {

// The service's own road: the connect flow's reports reach the rules.
TEST(ServiceIngestion, ConnectFailuresOfThreeNodesBecomeARecommendation) {
  auto time = std::make_shared<koru_common::time::ManualTimeSource>(
      UtcTime(std::chrono::milliseconds(1'700'000'000'000)));
  IntelligenceService service(time);
  for (const char* node : {"a", "b", "c"}) {
    service.ingest_event(node, BackendKind::Embedded, false, std::nullopt);
    time->advance(std::chrono::seconds(50));
  }
  service.ingest_event("a", BackendKind::Embedded, false, std::nullopt);  // within its window
  const auto recs = service.recommendations();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].source, "decision:R003:backend_connection_failed");
  EXPECT_EQ(recs[0].priority, 1);
  EXPECT_EQ(recs[0].created_at, (Time{1'700'000'100, 0}));
  EXPECT_EQ(service.event_counters().offered, 4u);
  EXPECT_EQ(service.event_counters().duplicates, 1u);
  EXPECT_EQ(service.ingest_counters().decisions_made, 3u);
  EXPECT_EQ(service.recent_events().size(), 3u);
}

// Measured latencies of one node reach the rules beside the node's baseline:
// sustained far above it the node degrades (a recommendation and a count in
// the saved memory); back near it, it recovers.
TEST(ServiceIngestion, LiveLatenciesDegradeAndRecoverTheNode) {
  auto time = std::make_shared<koru_common::time::ManualTimeSource>(
      UtcTime(std::chrono::milliseconds(1'700'000'000'000)));
  IntelligenceService service(time);
  koru_test::TempDir dir;
  const auto path = dir.path() / "memory.json";
  **service.memory.lock() = MemoryState::load(path, *time);
  const auto memory_of = [&] { return MemoryState::load(path, *time).node_memories; };
  const auto newest = [&] { return std::get<NodeLatency>(service.recent_events(1).at(0).payload); };
  const auto step = [&](std::int64_t secs, std::uint32_t ms) {
    time->advance(std::chrono::seconds(secs));
    service.ingest_latency("p1/n", ms);
  };

  step(0, 100);
  EXPECT_EQ(newest(), (NodeLatency{"p1/n", 100, 100}));  // a first sample is its own baseline
  step(200, 100);
  step(200, 110);
  step(200, 900);  // far above: tracked as degrading
  EXPECT_EQ(newest().baseline_ms, 103u);
  step(30, 905);  // within the node's report window: dropped
  EXPECT_EQ(service.event_counters().duplicates, 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(service.recommendations().empty());

  step(200, 950);  // still far above, more than 120 s after
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(memory_of().count("p1/n"), 1u);
  EXPECT_EQ(memory_of().at("p1/n").degradation_count, 1u);
  EXPECT_EQ(memory_of().at("p1/n").recovery_count, 0u);
  auto recs = service.recommendations();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].source, "decision:R001:latency_changed");
  EXPECT_NE(recs[0].title.find("p1/n"), std::string::npos);

  step(200, 105);  // back at its baseline
  EXPECT_EQ(memory_of().at("p1/n").degradation_count, 1u);
  EXPECT_EQ(memory_of().at("p1/n").recovery_count, 1u);
  EXPECT_EQ(**service.memory.lock(), MemoryState::load(path, *time));
  EXPECT_EQ(service.recommendations().size(), 1u);
  EXPECT_EQ(service.ingest_counters().decisions_made, 6u);
}

TEST(ServiceIngestion, TheBaselineIsTheNodesOwnFromTheMemory) {
  auto time = std::make_shared<koru_common::time::ManualTimeSource>(
      UtcTime(std::chrono::milliseconds(1'700'000'000'000)));
  const Time now = utc_now(*time);
  struct Case {
    const char* name;
    std::vector<NodePerformanceSample> samples;
    std::vector<NodeDailyFact> facts;
    std::uint32_t baseline;
  };
  const auto day = [](int d) { return std::chrono::sys_days{std::chrono::days{19'000 + d}}; };
  const std::vector<Case> cases{
      {"successful samples", {{now, 80, std::nullopt, true}, {now, 120, std::nullopt, true}, {now, 5000, std::nullopt, false}}, {}, 100},
      {"newest daily fact", {}, {{day(2), 4, 61.6f, 90, 1.0f, 0}, {day(1), 4, 300.0f, 400, 1.0f, 0}}, 62},
      {"failed samples only", {{now, 70, std::nullopt, false}}, {{day(1), 0, 50.0f, 50, 0.0f, 0}}, 400},
      {"no figure", {}, {}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntelligenceService service(time);
    if (!c.samples.empty() || !c.facts.empty())
      (**service.memory.lock()).node_memories["n"] = NodeMemory{"n", c.samples, c.facts, 0, 0, now, now};
    service.ingest_latency("n", 400);
    EXPECT_EQ(std::get<NodeLatency>(service.recent_events(1).at(0).payload), (NodeLatency{"n", 400, c.baseline}));
  }
}

// A latency test of every node of a large profile saves no memory file: only
// a degradation or a recovery does.
TEST(ServiceIngestion, ATestOfAThousandNodesSavesNothing) {
  auto time = std::make_shared<koru_common::time::ManualTimeSource>(
      UtcTime(std::chrono::milliseconds(1'700'000'000'000)));
  IntelligenceService service(time);
  koru_test::TempDir dir;
  const auto path = dir.path() / "memory.json";
  **service.memory.lock() = MemoryState::load(path, *time);
  for (int i = 0; i < 1'000; ++i) service.ingest_latency(fmt::format("p1/{}", i), static_cast<std::uint32_t>(50 + i % 400));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(service.recent_events().size(), 1'000u);
  EXPECT_TRUE((**service.memory.lock()).node_memories.empty());
}

}  // namespace
}  // namespace tarvo_engine::intelligence
