// Reed-Solomon (10, 3) parity of 1400-byte shards, the shape and size of a
// kcptun group, against a single XOR parity shard; bytes per second count
// the data shards encoded. Run by hand in a release build (target: at least
// 1 Gbit/s per core).

#include <random>

#include <benchmark/benchmark.h>

#include "koru_transport/kcptun/fec.hpp"

namespace {

using koru_transport::kcptun::ReedSolomon;

void BM_ReedSolomonEncode10x3(benchmark::State& state) {
  const std::size_t d = 10, p = 3, len = 1400;
  auto rs = ReedSolomon::create(d, p);
  std::mt19937 rng(1);
  std::vector<std::vector<std::uint8_t>> shards(d + p, std::vector<std::uint8_t>(len));
  for (std::size_t i = 0; i < d; ++i)
    for (auto& b : shards[i]) b = static_cast<std::uint8_t>(rng());
  std::vector<std::span<const std::uint8_t>> data(shards.begin(), shards.begin() + d);
  std::vector<std::span<std::uint8_t>> parity(shards.begin() + d, shards.end());
  for (auto _ : state) {
    rs->encode(data, parity);
    benchmark::DoNotOptimize(shards[d].data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d * len));
}
BENCHMARK(BM_ReedSolomonEncode10x3);

// The peer: one XOR parity shard over the same ten shards, the cheapest
// parity there is.
void BM_XorParity10(benchmark::State& state) {
  const std::size_t d = 10, len = 1400;
  std::mt19937 rng(1);
  std::vector<std::vector<std::uint8_t>> shards(d + 1, std::vector<std::uint8_t>(len));
  for (std::size_t i = 0; i < d; ++i)
    for (auto& b : shards[i]) b = static_cast<std::uint8_t>(rng());
  for (auto _ : state) {
    auto& parity = shards[d];
    std::copy(shards[0].begin(), shards[0].end(), parity.begin());
    for (std::size_t i = 1; i < d; ++i)
      for (std::size_t j = 0; j < len; ++j) parity[j] ^= shards[i][j];
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d * len));
}
BENCHMARK(BM_XorParity10);

}  // namespace

BENCHMARK_MAIN();
