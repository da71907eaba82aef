// Reading a generated 10,000-proxy configuration through the document entry:
// tree, walk, raw proxy entries and groups. Reports the time per read and the
// process's peak resident memory.
//
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORU_BENCHMARKS=ON
//   ninja -C build-rel read_document_bench && build-rel/koru-config/read_document_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include "document/raw_config.hpp"
#include <string>

#include "bench_documents.hpp"

namespace {

std::string document(int count) {
  std::string s =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [https://doh.pub/dns-query]\n"
      "proxies:\n";
  s.reserve(static_cast<std::size_t>(count) * 300);
  koru_config::bench::append_vmess_proxies(s, count);
  s += "proxy-groups:\n  - name: auto\n    type: url-test\n    interval: 300\n    proxies:\n";
  for (int i = 0; i < count; ++i) s += fmt::format("      - node-{:05}\n", i);
  s += "rules:\n  - GEOIP,CN,DIRECT\n  - MATCH,auto\n";
  return s;
}

void BM_ReadDocument10kProxies(benchmark::State& state) {
  const std::string text = document(10000);
  std::size_t proxies = 0;
  for (auto _ : state) {
    auto raw = koru_config::yaml_tree::read_document(text);
    if (!raw) {
      state.SkipWithError(raw.error().to_string().c_str());
      break;
    }
    proxies = raw->proxies ? raw->proxies->size() : 0;
    benchmark::DoNotOptimize(raw);
  }
  state.counters["proxies"] = static_cast<double>(proxies);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = static_cast<double>(koru_config::bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ReadDocument10kProxies)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
