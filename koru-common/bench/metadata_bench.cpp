// Cost of copying connection metadata: the inbound moves it into the tunnel,
// the tunnel copies it per dial and keeps a tracking copy per connection.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "koru_common/metadata.hpp"

using namespace koru_common;

namespace {

// Measures copying, moving and serialising one representative Metadata, plus copying a lone
// CompactText. This builder fills the fields for all the Metadata benchmarks before timing starts,
// and `long_texts` switches the host, sniffed host and process path between short and long
// strings.
Metadata typical(bool long_texts) {
  Metadata m;
  m.source_ip = asio::ip::make_address("127.0.0.1");
  m.source_port = 51234;
  m.destination_port = 443;
  m.host = long_texts ? "a-rather-long-subdomain.cdn.example-content-network.com" : "www.example.com";
  m.sniff_host = m.host;
  m.process = "firefox.exe";
  m.process_path = long_texts ? "C:\\Program Files\\Mozilla Firefox\\firefox.exe" : "C:\\ff.exe";
  m.inbound_name = "mixed";
  m.inbound_port = 7890;
  m.destination_geoip = {"US"};
  m.set_listener_route(CompactText("PROXY"), std::nullopt);
  m.set_rematch_name("again");
  return m;
}

void BM_MetadataCopy(benchmark::State& state) {
  const Metadata m = typical(state.range(0) != 0);
  for (auto _ : state) {
    // The copy dies at the end of each round, so its destruction is timed as well.
    Metadata copy = m;
    benchmark::DoNotOptimize(copy);
  }
}
// 0 selects the short texts and 1 the long ones.
BENCHMARK(BM_MetadataCopy)->Arg(0)->Arg(1);

void BM_MetadataTrackingCopy(benchmark::State& state) {
  const Metadata m = typical(state.range(0) != 0);
  for (auto _ : state) {
    Metadata copy = m.tracking_copy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MetadataTrackingCopy)->Arg(0)->Arg(1);

void BM_MetadataMove(benchmark::State& state) {
  Metadata m = typical(true);
  for (auto _ : state) {
    Metadata moved = std::move(m);
    benchmark::DoNotOptimize(moved);
    // Moving back refills `m` for the next round, so each reported time covers two moves.
    m = std::move(moved);
  }
}
BENCHMARK(BM_MetadataMove);

void BM_CompactTextCopy(benchmark::State& state) {
  const CompactText t(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    CompactText copy = t;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CompactTextCopy)->Arg(15)->Arg(23)->Arg(64);

void BM_MetadataJson(benchmark::State& state) {
  const Metadata m = typical(false);
  // Times building the JSON value and writing it out as text together.
  for (auto _ : state) benchmark::DoNotOptimize(m.to_json().dump());
}
BENCHMARK(BM_MetadataJson);

}  // namespace

BENCHMARK_MAIN();
