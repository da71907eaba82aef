// One connection listing as `PendraService::connections` folds it: 5,000
// live connections of the engine's form (ten to each of 500 hosts) into a
// history already holding those 500 hosts, with the counters of the
// previous listing, and the answer written as JSON text. Goal: 10 ms or
// less a listing.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pendra_service/state_view.hpp"

namespace {

nlohmann::json engine_snapshot(std::uint64_t round) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    const int host = i % 500;
    list.push_back({{"id", fmt::format("3f2a9c1e-0000-4000-8000-{:012d}", i)},
                    {"metadata",
                     {{"host", fmt::format("h{}.example.com", host)},
                      {"destinationHost", fmt::format("h{}.example.com", host)},
                      {"destinationIP", fmt::format("10.0.{}.{}", host / 250, host % 250)},
                      {"destinationPort", 443}}},
                    {"upload", 1000 * round + static_cast<std::uint64_t>(i)},
                    {"download", 5000 * round + static_cast<std::uint64_t>(i)},
                    {"start", 1'800'000'000 + i},
                    {"rule", "DomainSuffix"},
                    {"rulePayload", "example.com"},
                    {"chains", {"node-1", "PROXY"}}});
  }
  return list;
}

void BM_ConnectionsListing(benchmark::State& state) {
  pendra_service::ConnCounterMap counters;
  std::vector<pendra_service::ConnStat> history;
  std::uint64_t round = 1;
  pendra_service::fold_listing(engine_snapshot(round), 1'800'010'000, counters, history);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const nlohmann::json snapshot = engine_snapshot(++round);
    state.ResumeTiming();
    const nlohmann::json view = pendra_service::fold_listing(snapshot, 1'800'010'000 + round, counters, history);
    bytes = view.dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["history"] = static_cast<double>(history.size());
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ConnectionsListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
