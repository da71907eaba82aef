// Reading a generated 10,000-proxy configuration through the document entry:
// tree, walk, raw proxy entries and groups. Reports the time per read and the
// process's peak resident memory.
//
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORU_BENCHMARKS=ON
//   ninja -C build-rel read_document_bench && build-rel/koru-config/read_document_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <koru_config/lib.hpp>
#include <string>

namespace {

std::string document(int count) {
  std::string s =
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [https://doh.pub/dns-query]\n"
      "proxies:\n";
  s.reserve(static_cast<std::size_t>(count) * 300);
  for (int i = 0; i < count; ++i) {
    s += fmt::format(
        "  - name: \"node-{0:05}\"\n"
        "    type: vmess\n"
        "    server: s{0}.example.com\n"
        "    port: {1}\n"
        "    uuid: 2f6c8b1e-{0:04x}-4c1a-9d3e-5b7a1c2d3e4f\n"
        "    alterId: 0\n"
        "    cipher: auto\n"
        "    udp: true\n"
        "    tls: true\n"
        "    network: ws\n"
        "    ws-opts:\n"
        "      path: /ray{0}\n"
        "      headers: {{Host: cdn{0}.example.com}}\n",
        i, 10000 + i % 50000);
  }
  s += "proxy-groups:\n  - name: auto\n    type: url-test\n    interval: 300\n    proxies:\n";
  for (int i = 0; i < count; ++i) s += fmt::format("      - node-{:05}\n", i);
  s += "rules:\n  - GEOIP,CN,DIRECT\n  - MATCH,auto\n";
  return s;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ReadDocument10kProxies)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
