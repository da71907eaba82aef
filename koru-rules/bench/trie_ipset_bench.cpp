// Domain trie and IP range set at rule-set scale: 100,000 domain patterns
// (suffix "+.", subtree ".", exact and wildcard "*." forms) and 50,000 CIDR
// blocks. Reports build time, lookups per second and the sealed size.
//
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORU_BENCHMARKS=ON && ninja -C build-rel trie_ipset_bench
//   ./build-rel/koru-rules/trie_ipset_bench

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "koru_rules/ip_set.hpp"
#include "koru_trie/trie.hpp"

namespace {

constexpr std::size_t kPatterns = 100000;
constexpr std::size_t kCidrs = 50000;
constexpr std::size_t kQueries = 1 << 16;

const char* const kTlds[] = {"com", "net", "org", "cn",  "io", "de", "uk", "jp", "ru", "info",
                             "xyz", "top", "app", "dev", "co", "me", "tv", "cc", "us", "fr"};

std::string random_label(std::mt19937_64& rng) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  const std::size_t n = 3 + rng() % 10;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kAlphabet[rng() % 26];  // letters mostly
  if (rng() % 8 == 0) s += kAlphabet[26 + rng() % 11];
  return s;
}

struct Corpus {
  std::vector<std::string> names;     // bare names the patterns are made of
  std::vector<std::string> patterns;  // with their prefixes
  std::vector<std::string> hosts;     // queries: half below a pattern, half unrelated
  std::vector<std::pair<asio::ip::address, unsigned>> cidrs;
  std::vector<asio::ip::address> addresses;
};

const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus c;
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kPatterns; ++i) {
      std::string name = random_label(rng) + "." + kTlds[rng() % std::size(kTlds)];
      if (rng() % 4 == 0) name = random_label(rng) + "." + name;
      const char* prefix = "";
      switch (i % 4) {
        case 0:
          prefix = "+.";
          break;  // suffix
        case 1:
          prefix = ".";
          break;  // subtree
        case 2:
          prefix = "";
          break;  // exact
        case 3:
          prefix = "*.";
          break;  // wildcard
      }
      c.names.push_back(name);
      c.patterns.push_back(prefix + name);
    }
    for (std::size_t i = 0; i < kQueries; ++i) {
      if (i % 2 == 0) {
        const std::string& base = c.names[rng() % c.names.size()];
        c.hosts.push_back(rng() % 2 ? base : "www." + base);
      } else {
        c.hosts.push_back(random_label(rng) + "." + random_label(rng) + "." +
                          kTlds[rng() % std::size(kTlds)]);
      }
    }
    for (std::size_t i = 0; i < kCidrs; ++i) {
      if (i % 5 == 4) {
        asio::ip::address_v6::bytes_type b{};
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        c.cidrs.emplace_back(asio::ip::address_v6(b), 32 + rng() % 33);
      } else {
        c.cidrs.emplace_back(asio::ip::address_v4(static_cast<std::uint32_t>(rng())), 12 + rng() % 21);
      }
    }
    for (std::size_t i = 0; i < kQueries; ++i) {
      if (i % 5 == 4) {
        asio::ip::address_v6::bytes_type b{};
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        c.addresses.emplace_back(asio::ip::address_v6(b));
      } else {
        c.addresses.emplace_back(asio::ip::address_v4(static_cast<std::uint32_t>(rng())));
      }
    }
    return c;
  }();
  return built;
}

koru_trie::DomainTrie<> build_trie(bool seal) {
  koru_trie::DomainTrie<> t;
  for (const auto& p : corpus().patterns) t.insert_lowercased(p);
  if (seal) t.seal();
  return t;
}

void BM_TrieBuildAndSeal(benchmark::State& state) {
  const Corpus& c = corpus();
  std::size_t bytes = 0, nodes = 0;
  for (auto _ : state) {
    auto t = build_trie(true);
    bytes = t.memory_bytes();
    nodes = t.node_count();
    benchmark::DoNotOptimize(t);
  }
  state.counters["patterns"] = static_cast<double>(c.patterns.size());
  state.counters["sealed_bytes_per_pattern"] =
      static_cast<double>(bytes) / static_cast<double>(c.patterns.size());
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_TrieBuildAndSeal)->Unit(benchmark::kMillisecond);

void BM_TrieBuildOnly(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = build_trie(false);
    bytes = t.memory_bytes();
    benchmark::DoNotOptimize(t);
  }
  state.counters["building_bytes_per_pattern"] = static_cast<double>(bytes) / kPatterns;
}
BENCHMARK(BM_TrieBuildOnly)->Unit(benchmark::kMillisecond);

template <bool kSealed>
void BM_TrieContains(benchmark::State& state) {
  static const auto t = build_trie(kSealed);
  const auto& hosts = corpus().hosts;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += t.contains(hosts[i++ & (kQueries - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrieContains<true>)->Name("BM_SealedTrieContains");
BENCHMARK(BM_TrieContains<false>)->Name("BM_BuildingTrieContains");

// Traffic repeats names: nine queries in ten go to 1,000 popular hosts.
void BM_SealedTrieContainsSkewed(benchmark::State& state) {
  static const auto t = build_trie(true);
  static const std::vector<std::string> queries = [] {
    std::mt19937_64 rng(7);
    const auto& hosts = corpus().hosts;
    std::vector<std::string> q;
    for (std::size_t i = 0; i < kQueries; ++i)
      q.push_back(rng() % 10 ? hosts[rng() % 1000] : hosts[rng() % hosts.size()]);
    return q;
  }();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += t.contains(queries[i++ & (kQueries - 1)]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealedTrieContainsSkewed);

void BM_SealedTrieSearchMin(benchmark::State& state) {
  static const auto t = [] {
    koru_trie::DomainTrie<std::uint32_t> trie;
    std::uint32_t i = 0;
    for (const auto& p : corpus().patterns) trie.insert_lowercased(p, i++);
    trie.seal();
    return trie;
  }();
  const auto& hosts = corpus().hosts;
  std::size_t i = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto v = t.search_min(hosts[i++ & (kQueries - 1)]);
    sum += v ? *v : 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealedTrieSearchMin);

koru_rules::IpRangeSet build_ip_set() {
  koru_rules::IpRangeSetBuilder b;
  for (const auto& [a, p] : corpus().cidrs) b.push_cidr(a, p);
  return std::move(b).build();
}

void BM_IpSetBuild(benchmark::State& state) {
  std::size_t bytes = 0, ranges = 0;
  for (auto _ : state) {
    auto s = build_ip_set();
    bytes = s.memory_bytes();
    ranges = s.len();
    benchmark::DoNotOptimize(s);
  }
  state.counters["ranges"] = static_cast<double>(ranges);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IpSetBuild)->Unit(benchmark::kMillisecond);

void BM_IpSetContains(benchmark::State& state) {
  static const auto s = build_ip_set();
  const auto& addrs = corpus().addresses;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += s.contains(addrs[i++ & (kQueries - 1)]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IpSetContains);

}  // namespace

BENCHMARK_MAIN();
