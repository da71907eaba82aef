// What finding a node costs with many held, and auto-select against the
// page's test of every node, through `PendraService` as the door calls it.
//
// With HELD nodes in the store (profiles of 1,000 nodes, all of them the
// same live SOCKS5 server, danted on loopback), in one run:
//   - BM_TestThousand/HELD: the latency test of 1,000 nodes, one after the
//     other (a node look-up, a TCP connect and the exchange through the node
//     each);
//   - BM_AutoSelect/HELD: auto-select over every node held (items: nodes
//     tested, so its rate is per node; s_per_1000_nodes: the seconds of
//     1,000 of them);
//   - BM_Connect/HELD: a connect to a SOCKS5 node (danted on loopback) with
//     its egress check, then a disconnect outside the timing.
// Goal: at 10,000 held each within 1.2x of its time at 1,000 (for
// auto-select, which tests every node held: 1,000 of its nodes at 10,000
// held against its 1,000 at 1,000 held, s_per_1000_nodes). Each temporary
// engine's closed connections stay in TIME_WAIT for a minute: run it alone
// in a network namespace of its own (`unshare -n` with lo up) so that the
// machine's other tests' sockets do not weigh on it.
//
// And 61 nodes of which 60 never take a connection (their connects wait
// for the test's 4 s limit):
//   - BM_TestAllOf61: 61 latency tests started at once, as the page's
//     全部测速 sends them;
//   - BM_AutoSelectOf61: auto-select over the same 61.
// Goal: auto-select within 2x of the test of all.
//
//   build-release/app/service/select_bench

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <koru_common/sync/oneshot.hpp>
#include <pendra_service/rooms/selection.hpp>

#include "support/service_peers.hpp"

namespace {

using pendra_service_test::ServiceWithPeers;

constexpr std::size_t kPerProfile = 1000;

// Loopback ports whose listeners never accept and whose accept queue is
// full: a connect to one waits for the caller's limit.
class StalledPorts {
 public:
  explicit StalledPorts(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(s, 0);
      socklen_t len = sizeof a;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);  // fills the queue of one
      fds_.push_back(s);
      fds_.push_back(c);
      ports.push_back(ntohs(a.sin_port));
    }
  }
  ~StalledPorts() {
    for (int fd : fds_) ::close(fd);
  }
  std::vector<std::uint16_t> ports;

 private:
  std::vector<int> fds_;
};

// Until danted takes connections (a latency test of it must not meet a
// peer still starting).
bool ready(const std::optional<pendra_service_test::Dante>& dante) {
  return dante && pendra_service_test::eventually([&] { return koru_test::accepting(dante->node.port); });
}

// A service whose store holds `held` nodes on danted's port in profiles of
// 1,000, and first the danted node itself, in profile "p1".
struct Rig {
  ServiceWithPeers s;
  std::optional<pendra_service_test::Dante> dante = s.start_dante("live");
  std::vector<std::string> ids;  // the first 1,000 filler nodes' row ids

  explicit Rig(std::size_t held) {
    if (!ready(dante)) {
      dante.reset();
      return;
    }
    s.build({dante->node}, [&](pendra_service::ServiceInputs& in) {
      auto& store = *in.profiles;
      for (std::size_t p = 0; p * kPerProfile < held; ++p) {
        const std::string profile = fmt::format("bulk-{:02}", p);
        auto record = tarvo_profile_test::make_profile(profile, fmt::format("2024-06-01T10:{:02}:00Z", p));
        (void)store.insert(std::move(record));
        std::vector<tarvo_node::Node> nodes;
        for (std::size_t i = 0; i < kPerProfile && p * kPerProfile + i < held; ++i)
          nodes.push_back(engine_test::upstream_node(tarvo_node::ProtocolKind::Socks5, dante->node.port,
                                                     fmt::format("n{}-{}", p, i)));
        for (const auto& n : nodes)
          if (ids.size() < kPerProfile) ids.push_back(tarvo_profile::node_row_id(profile, n.id));
        (void)store.replace_subscription_nodes(profile, std::move(nodes));
      }
    });
  }
};

Rig& rig(std::size_t held) {
  static std::map<std::size_t, std::unique_ptr<Rig>> rigs;
  auto& r = rigs[held];
  if (!r) r = std::make_unique<Rig>(held);
  return *r;
}

void BM_TestThousand(benchmark::State& state) {
  auto& r = rig(static_cast<std::size_t>(state.range(0)));
  if (!r.dante) return state.SkipWithError("danted is missing (scripts/setup installs it)");
  for (auto _ : state) {
    auto all = [&]() -> asio::awaitable<std::size_t> {
      std::size_t ok = 0;
      for (const auto& id : r.ids) {
        auto testing = r.s.service->rooms().selection.test_latency(id);
        if (co_await std::move(testing)) ++ok;
      }
      co_return ok;
    };
    auto ok = r.s.run(all());
    if (!ok || *ok != r.ids.size()) return state.SkipWithError("a latency test failed");
  }
}
BENCHMARK(BM_TestThousand)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_AutoSelect(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  auto& r = rig(held);
  if (!r.dante) return state.SkipWithError("danted is missing (scripts/setup installs it)");
  for (auto _ : state) {
    auto chosen = r.s.run(r.s.service->rooms().selection.auto_select());
    if (!chosen || !*chosen) return state.SkipWithError("auto-select failed");
  }
  const auto tested = static_cast<double>(state.iterations()) * static_cast<double>(held + 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(tested));
  // The goal's figure: the time of 1,000 of the nodes tested.
  state.counters["s_per_1000_nodes"] =
      benchmark::Counter(tested / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AutoSelect)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Connect(benchmark::State& state) {
  auto& r = rig(static_cast<std::size_t>(state.range(0)));
  if (!r.dante) return state.SkipWithError("danted is missing (scripts/setup installs it)");
  const std::string id = tarvo_profile_test::p1_row(r.dante->node);
  for (auto _ : state) {
    auto addr = r.s.run(r.s.service->rooms().connection.connect(id));
    if (!addr || !*addr) return state.SkipWithError("the connect failed");
    state.PauseTiming();
    (void)r.s.run_void(r.s.service->rooms().connection.disconnect());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Connect)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The 61 nodes: the danted one first, then 60 on stalled ports.
struct SixtyOne {
  StalledPorts stalled{60};
  ServiceWithPeers s;
  std::optional<pendra_service_test::Dante> dante = s.start_dante("live");
  std::vector<std::string> ids;
  SixtyOne() {
    if (!ready(dante)) {
      dante.reset();
      return;
    }
    std::vector<tarvo_node::Node> nodes{dante->node};
    for (std::size_t i = 0; i < stalled.ports.size(); ++i)
      nodes.push_back(
          engine_test::upstream_node(tarvo_node::ProtocolKind::Socks5, stalled.ports[i], fmt::format("stalled-{}", i)));
    for (const auto& n : nodes) ids.push_back(tarvo_profile_test::p1_row(n));
    s.build(nodes);
  }
};

SixtyOne& sixty_one() {
  static SixtyOne r;
  return r;
}

void BM_TestAllOf61(benchmark::State& state) {
  auto& r = sixty_one();
  if (!r.dante) return state.SkipWithError("danted is missing (scripts/setup installs it)");
  for (auto _ : state) {
    // Every test its own task, as the door runs the calls of one batch.
    auto all = [&]() -> asio::awaitable<std::size_t> {
      using Slot = koru_common::sync::OneShot<bool>;
      const auto ex = co_await asio::this_coro::executor;
      auto left = std::make_shared<std::atomic<std::size_t>>(r.ids.size());
      auto ok = std::make_shared<std::atomic<std::size_t>>(0);
      auto [tx, rx] = Slot::make();
      auto sender = std::make_shared<Slot::Sender>(std::move(tx));
      for (const auto& id : r.ids) {
        auto one = [](std::shared_ptr<pendra_service::PendraService> svc, std::string node,
                      std::shared_ptr<std::atomic<std::size_t>> remaining,
                      std::shared_ptr<std::atomic<std::size_t>> passed,
                      std::shared_ptr<Slot::Sender> done) -> asio::awaitable<void> {
          auto testing = svc->rooms().selection.test_latency(std::move(node));
          if (co_await std::move(testing)) ++*passed;
          if (--*remaining == 0) done->send(true);
        };
        asio::co_spawn(ex, one(r.s.service, id, left, ok, sender), asio::detached);
      }
      auto waiting = rx.receive();
      (void)co_await std::move(waiting);
      co_return ok->load();
    };
    auto ok = r.s.run(all());
    if (!ok || *ok != 1) {
      const std::string why = fmt::format("{} nodes answered, not the live one alone", ok.value_or(0));
      return state.SkipWithError(why.c_str());
    }
  }
}
BENCHMARK(BM_TestAllOf61)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AutoSelectOf61(benchmark::State& state) {
  auto& r = sixty_one();
  if (!r.dante) return state.SkipWithError("danted is missing (scripts/setup installs it)");
  for (auto _ : state) {
    auto chosen = r.s.run(r.s.service->rooms().selection.auto_select());
    if (!chosen || !*chosen || (*chosen)->name != "live") return state.SkipWithError("auto-select did not choose the live node");
  }
}
BENCHMARK(BM_AutoSelectOf61)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
