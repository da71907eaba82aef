// The door's cost per exchange on one keep-alive loopback connection: a
// command that does nothing through POST /ipc against a fetch of a built-in
// asset from the same server, in the same run (the goal: the call within
// 1.5x of the asset).
//
//   build-release/app/lib/door_bench

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "support/door_client.hpp"

namespace {

using namespace pendra_app;
using namespace pendra_app::testing;

DoorRig& rig() {
  static DoorRig r([](CommandTable& t) {
    t.add({"pendra_deeplink_status", {}, false, Runs::Inline},
          InlineBody([](Call&) -> Answer { return nlohmann::json(nullptr); }));
  });
  return r;
}

void run(benchmark::State& state, const std::string& request) {
  Client client(rig().port());
  for (auto _ : state) {
    client.send(request);
    auto reply = client.read_reply();
    if (!reply || reply->status != 200) {
      state.SkipWithError("the door did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(reply->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IpcNoOpCommand(benchmark::State& state) {
  const std::string body = R"({"cmd":"pendra_deeplink_status","args":{}})";
  run(state, fmt::format("POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nOrigin: {}\r\n"
                         "X-Pendra-Ipc: 1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                         rig().port(), rig().sign_in(), rig().origin(), body.size(), body));
}
BENCHMARK(BM_IpcNoOpCommand);

void BM_StaticAsset(benchmark::State& state) {
  run(state, fmt::format("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", rig().port(),
                         rig().sign_in()));
}
BENCHMARK(BM_StaticAsset);

}  // namespace

BENCHMARK_MAIN();
