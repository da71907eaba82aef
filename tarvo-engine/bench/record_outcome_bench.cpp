// Recording probe outcomes at the store's size: 8,192 keys (node and back
// end) in turn, a mix of timed successes and failures, the detection rules
// and the correlation every 32nd recording included; the goal is 300,000
// recordings a second or more. The resident size is reported after one,
// three and ten million recordings: it grows until every key's latency
// series holds its 256 samples (about 2.4 million recordings here) and is
// flat from then on. Meaningful in a release build only; run by hand:
//   build-release/tarvo-engine/record_outcome_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <tarvo_engine/intelligence.hpp>

namespace {

using namespace tarvo_engine::intelligence;

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

void BM_RecordOutcome(benchmark::State& state) {
  constexpr std::size_t kKeys = 8192;
  std::vector<ProbeOutcome> outcomes;
  outcomes.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    ProbeOutcome o;
    o.node_id = "node-" + std::to_string(i / 2);
    o.transport = i % 2 ? "xray" : "koru";
    outcomes.push_back(std::move(o));
  }
  ProbeStore store;
  std::int64_t t = 1'700'000'000'000;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ProbeOutcome o = outcomes[n % kKeys];
    o.timestamp_unix_ms = ++t;
    o.success = (n * 2654435761u) % 7 != 0;
    if (o.success) {
      o.total_ms = 40 + (n * 40503u) % 300;
      o.tcp_ms = 10;
    } else {
      o.failure_stage = FailureStage::Tcp;
      o.failure_kind = FailureKind::TcpTimeout;
    }
    store.record_outcome(std::move(o));
    ++n;
    if (n == 1'000'000) state.counters["rss_kib_at_1m"] = static_cast<double>(resident_kib());
    if (n == 3'000'000) state.counters["rss_kib_at_3m"] = static_cast<double>(resident_kib());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["rss_kib_at_end"] = static_cast<double>(resident_kib());
}
// One store through ten million recordings: the rate, and the resident size
// after the first million and at the end.
BENCHMARK(BM_RecordOutcome)->Iterations(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
