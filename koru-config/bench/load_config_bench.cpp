// A whole configuration load of a generated 10,000-proxy, 50,000-rule
// document: parse, section checks, the proxy graph with a few groups and the
// automatic GLOBAL selector, the rule list and the DNS section. The outbounds,
// groups and resolvers are stand-ins that build instantly, so the time is the
// configuration layer's.
//
//   cmake -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORU_BENCHMARKS=ON
//   ninja -C build-rel load_config_bench && build-rel/koru-config/load_config_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include <koru_common/log.hpp>
#include <koru_config/load_config.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include "graph/proxy_group_parser.hpp"

#include "proxies/proxy_test_util.hpp"
#include "support/fake_dns.hpp"
#include "load/validated_sections.hpp"

namespace {

void install_stand_ins() {
  for (std::size_t i = 0; i < koru_common::kAdapterTypeCount; ++i) {
    auto kind = static_cast<koru_common::AdapterType>(i);
    koru_proxy::OutboundBuilderRegistry::global().set(
        kind,
        [kind](const koru_proxy::OutboundSpec&, const koru_proxy::OutboundBuildContext& context)
            -> koru_common::Result<koru_common::AdapterPtr, koru_proxy::OutboundBuildError> {
          return std::make_shared<proxy_test::FakeOutbound>(context.name, kind);
        });
  }
  for (std::size_t i = 0; i < koru_config::kGroupKindCount; ++i) {
    koru_config::GroupBuilderRegistry::global().set(
        static_cast<koru_config::GroupKind>(i),
        [](const koru_config::GroupOptions& options)
            -> koru_common::Result<koru_common::AdapterPtr, std::string> {
          return std::make_shared<proxy_test::FakeOutbound>(options.name, koru_common::AdapterType::Selector);
        });
  }
}

std::string document(int proxies, int rules) {
  std::string s = "mixed-port: 7890\nmode: rule\nproxies:\n";
  s.reserve(static_cast<std::size_t>(proxies) * 110 + static_cast<std::size_t>(rules) * 48);
  for (int i = 0; i < proxies; ++i) {
    s += fmt::format("  - {{name: node-{0:05}, type: socks5, server: 127.0.0.1, port: {1}}}\n", i,
                     1024 + i % 60000);
  }
  s += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [Auto, node-00000, node-00001]}\n"
       "  - name: Auto\n    type: url-test\n    include-all-proxies: true\n";
  s += "rules:\n";
  for (int i = 0; i < rules; ++i) s += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,Proxy\n", i);
  s += "  - MATCH,Proxy\n";
  return s;
}

void BM_LoadConfig(benchmark::State& state) {
  koru_common::log::set_level(koru_common::log::Level::Error);
  install_stand_ins();
  koru_config::test_support::ScopedDnsFactory dns;
  const std::string text = document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto loaded = koru_config::load_config(text, std::nullopt);
    if (!loaded) {
      state.SkipWithError(loaded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded->sections->adapters.size());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadConfig)->Args({1000, 5000})->Args({10000, 50000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
