// Cost of one replay-window check per received datagram: in-order counters,
// reordered counters inside the window, replays, and forward jumps that shift
// the marks across words.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "koru_common/replay_window.hpp"

using koru_common::replay_window::ReplayWindow;

namespace {

void BM_InOrder(benchmark::State& state) {
  ReplayWindow w;
  std::uint64_t counter = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w.check_and_update(counter++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InOrder);

void BM_Reordered(benchmark::State& state) {
  // Counters arrive shuffled within blocks of 1024, all inside the window.
  std::vector<std::uint64_t> order(1 << 16);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < order.size(); i += 1024)
    std::shuffle(order.begin() + i, order.begin() + i + 1024, rng);
  ReplayWindow w;
  std::uint64_t base = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.check_and_update(base + order[i]));
    if (++i == order.size()) {
      i = 0;
      base += order.size();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reordered);

void BM_Replay(benchmark::State& state) {
  ReplayWindow w;
  for (std::uint64_t c = 0; c < 2048; ++c) w.check_and_update(c);
  std::uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w.check_and_update(c++ & 2047));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Replay);

void BM_Jump(benchmark::State& state) {
  // Forward jumps of the given size: a whole-window shift below 2048, a clear above.
  const auto step = static_cast<std::uint64_t>(state.range(0));
  ReplayWindow w;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    counter += step;
    benchmark::DoNotOptimize(w.check_and_update(counter));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Jump)->Arg(1)->Arg(65)->Arg(1000)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
