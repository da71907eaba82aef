// Reading a large configuration document into the node tree: 10,000 proxies
// in block style, the way generated documents look. Reports the time per
// parse and the process's peak resident memory.
//
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORU_BENCHMARKS=ON
//   ninja -C build-rel yaml_tree_bench && build-rel/koru-config/yaml_tree_bench

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "document/yaml_parse.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

#include "bench_documents.hpp"

namespace {

std::string proxies_document(int count) {
  std::string s = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  s.reserve(static_cast<std::size_t>(count) * 260);
  koru_config::bench::append_vmess_proxies(s, count);
  s += "proxy-groups:\n  - {name: auto, type: url-test, proxies: [node-00000, node-00001], interval: 300}\n";
  s += "rules:\n  - MATCH,auto\n";
  return s;
}

void BM_ParseTree10kProxies(benchmark::State& state) {
  const std::string text = proxies_document(10000);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto doc = koru_config::yaml_tree::parse_tree(text);
    if (!doc) {
      state.SkipWithError(doc.error().to_string().c_str());
      break;
    }
    nodes = doc->root.as_map().size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = static_cast<double>(koru_config::bench::peak_rss_kib()) / 1024.0;
  state.counters["top_keys"] = static_cast<double>(nodes);
}
BENCHMARK(BM_ParseTree10kProxies)->Unit(benchmark::kMillisecond);

// The whole road of a load's parse: pre-check, parse thread, tree, and every
// proxy entry read into JSON maps.
void BM_BigStackParseAndRead10kProxies(benchmark::State& state) {
  using namespace koru_config::yaml_tree;
  const std::string text = proxies_document(10000);
  for (auto _ : state) {
    auto r = koru_config::yaml::parse_with_big_stack<std::size_t>(
        text,
        [](const YamlMap& pairs, const SourceMap& source) -> koru_common::Result<std::size_t, TreeError> {
          YamlMapAccess map(pairs, source);
          std::size_t entries = 0;
          while (true) {
            auto key = map.next_key_string();
            if (!key) return koru_common::fail(std::move(key.error()));
            if (!*key) break;
            auto value = map.next_value_json();
            if (!value) return koru_common::fail(std::move(value.error()));
            if (**key == "proxies") entries = value->size();
          }
          return entries;
        });
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(koru_config::bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_BigStackParseAndRead10kProxies)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
