// Throughput of the primitives BoringSSL lacks: BLAKE3 against BoringSSL's
// SHA-256 on the same buffers (bytes per second), SHAKE128, and ML-KEM-768
// key generation, encapsulation and decapsulation (operations per second).
// Run a release build by hand: build-release/koru-common/crypto_bench

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "koru_common/crypto/blake3.hpp"
#include "koru_common/crypto/mlkem768.hpp"
#include "koru_common/crypto/sha3.hpp"

namespace {

namespace blake3 = koru_common::crypto::blake3;
namespace mlkem = koru_common::crypto::mlkem768;
namespace sha3 = koru_common::crypto::sha3;

// Times hashing over buffers of fixed sizes and ML-KEM operations on fixed or counted inputs. The
// hash benchmarks fill their input here before the timed loop, with a repeatable pattern (7, 138,
// 13, ...), and report bytes per second. The ML-KEM ones report operations per second, and
// encapsulation and decapsulation share one key pair that is made once.
std::vector<std::uint8_t> buffer(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void BM_Blake3(benchmark::State& state) {
  const auto in = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake3::hash(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 64 bytes is one BLAKE3 block and 1024 one chunk; the larger sizes also exercise the tree over
// many chunks.
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(1024 * 1024);

void BM_Sha256Boring(benchmark::State& state) {
  const auto in = buffer(static_cast<std::size_t>(state.range(0)));
  std::uint8_t out[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Keep these sizes equal to BM_Blake3's, or the two can no longer be compared row by row.
BENCHMARK(BM_Sha256Boring)->Arg(64)->Arg(1024)->Arg(16 * 1024)->Arg(1024 * 1024);

void BM_Shake128(benchmark::State& state) {
  const auto in = buffer(static_cast<std::size_t>(state.range(0)));
  std::uint8_t out[32];
  for (auto _ : state) {
    sha3::shake128(in, out);
    benchmark::DoNotOptimize(out);
  }
  // Only absorbed input counts towards the rate, not the 32 bytes squeezed out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Shake128)->Arg(16 * 1024);

// Built on the first call and reused afterwards. Callers fetch it before their loop, so key
// generation stays out of their timings.
const mlkem::KeyPair& key_pair() {
  static const mlkem::KeyPair kp = [] {
    std::array<std::uint8_t, 64> seed{};
    seed.fill(3);
    return mlkem::keygen_from_seed(seed);
  }();
  return kp;
}

void BM_MlKemKeygen(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  for (auto _ : state) {
    // Changes the seed every round; the byte wraps, so 256 different seeds repeat.
    ++seed[0];
    benchmark::DoNotOptimize(mlkem::keygen_from_seed(seed));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemKeygen);

void BM_MlKemEncapsulate(benchmark::State& state) {
  const auto& kp = key_pair();
  std::array<std::uint8_t, 32> m{};
  for (auto _ : state) {
    ++m[0];
    benchmark::DoNotOptimize(mlkem::encapsulate(kp.ek, m));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemEncapsulate);

void BM_MlKemDecapsulate(benchmark::State& state) {
  const auto& kp = key_pair();
  const auto enc = mlkem::encapsulate(kp.ek);
  auto bad = enc->ciphertext;
  bad[0] ^= 1;
  // Valid and rejected ciphertexts alternate: both take the same path.
  std::size_t i = 0;
  // Even rounds take the valid ciphertext and odd ones the altered copy, so the reported rate is
  // an average over both.
  for (auto _ : state) benchmark::DoNotOptimize(mlkem::decapsulate(kp.dk, (i++ & 1) ? bad : enc->ciphertext));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemDecapsulate);

}  // namespace

BENCHMARK_MAIN();
