// A connect as the page asks for it, against the engine start it is built
// on, in the same run: `PendraService::connect` to a SOCKS5 node (danted on
// loopback) with its compile, engine start, listen check, egress check,
// system proxy and synced settings save (beside the start and the check),
// then the same node's document started bare on an engine of its own. Each stop is outside the timing. Goal: the connect within 1.3x of
// the bare start.
//
//   build-release/app/service/connect_bench

#include <benchmark/benchmark.h>

#include <tarvo_engine/compiler.hpp>
#include <tarvo_engine/engine.hpp>

#include "support/service_peers.hpp"

namespace {

using pendra_service_test::ServiceWithPeers;

struct Rig {
  ServiceWithPeers s;
  std::optional<pendra_service_test::Dante> dante = s.start_dante("a");
  Rig() {
    if (dante) s.build({dante->node});
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_ServiceConnect(benchmark::State& state) {
  auto& r = rig();
  if (!r.dante) {
    state.SkipWithError("danted is missing (scripts/setup installs it)");
    return;
  }
  for (auto _ : state) {
    auto addr = r.s.run(r.s.service->rooms().connection.connect(r.dante->node.id));
    if (!addr || !*addr) {
      state.SkipWithError("the connect failed");
      break;
    }
    state.PauseTiming();
    (void)r.s.run_void(r.s.service->rooms().connection.disconnect());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServiceConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BareEngineStart(benchmark::State& state) {
  auto& r = rig();
  if (!r.dante) {
    state.SkipWithError("danted is missing (scripts/setup installs it)");
    return;
  }
  tarvo_engine::ConnectOptions o;
  o.log_level = "warn";
  o.dns_nameserver = "127.0.0.1";
  o.mixed_port = engine_test::free_port();
  auto yaml = tarvo_engine::compile_single_node(r.dante->node, "global", std::nullopt, o);
  if (!yaml) {
    state.SkipWithError("the node does not compile");
    return;
  }
  tarvo_engine::Engine engine(r.s.rt.executor());
  for (auto _ : state) {
    auto started = r.s.run(tarvo_engine::start_embedded_engine(engine, *yaml, tarvo_engine::StartReason::InitialStart));
    if (!started || !*started) {
      state.SkipWithError("the engine did not start");
      break;
    }
    state.PauseTiming();
    (void)r.s.run(tarvo_engine::stop_engine(engine));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareEngineStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
