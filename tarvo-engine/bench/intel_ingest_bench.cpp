// Event ingestion at size: 1,000 stored events and 100,000 known
// fingerprints. Repeated reports (each node again within its window, the
// connect flow's usual case) and admitted ones (each past its window, so the
// rules run over the whole ring) are measured apart; the goal is 100,000
// repeated reports a second on one core. Meaningful in a release build only;
// run by hand:
//   build-release/tarvo-engine/intel_ingest_bench
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tarvo_engine/intelligence/events_ingest.hpp"

namespace {

namespace intel = tarvo_engine::intelligence;

struct Fixture {
  koru_common::time::ManualTimeSource time{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  koru_common::BreakableLock<intel::IntelEventStore> events{intel::IntelEventStore(1000)};
  koru_common::BreakableLock<intel::MemoryState> memory;
  koru_common::BreakableLock<std::optional<std::string>> current_node;
  intel::EventIngestor ingestor;
  std::vector<std::string> nodes;

  Fixture() {
    for (int i = 0; i < 100'000; ++i) nodes.push_back(fmt::format("node-{:06}", i));
    // Every node once: 100,000 fingerprints, the newest 1,000 in the ring.
    **ingestor.recommendation_setting().lock() = 0;
    for (const std::string& n : nodes) report(n);
    **ingestor.recommendation_setting().lock() = 2;
  }
  void report(const std::string& node) {
    ingestor.ingest_event({node, tarvo_engine::BackendKind::Embedded, false, 120},
                          {events, memory, current_node}, time);
  }
};

void BM_IngestRepeatedReports(benchmark::State& state) {
  Fixture f;
  std::size_t i = 0;
  for (auto _ : state) {
    f.report(f.nodes[i]);
    i = (i + 7919) % f.nodes.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IngestRepeatedReports);

void BM_IngestAdmittedReports(benchmark::State& state) {
  Fixture f;
  std::size_t i = 0;
  for (auto _ : state) {
    // 200 s on: past every window, each report is admitted and judged.
    f.time.advance(std::chrono::seconds(200));
    f.report(f.nodes[i]);
    i = (i + 7919) % f.nodes.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IngestAdmittedReports);

}  // namespace

BENCHMARK_MAIN();
