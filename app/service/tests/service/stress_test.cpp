// Many callers at once: 32 tasks make random lifecycle, selection, mode and
// settings calls on one service with a real engine and two danted nodes.
// Every call returns, and afterwards the service's state agrees with itself:
// the engine runs exactly when a node is current, and the system proxy is
// ours exactly when the engine runs (no TUN here).

#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <koru_test/require_peer.hpp>
#include <tarvo_runtime/sysproxy.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <pendra_service/rooms/selection.hpp>

#include "support/service_peers.hpp"

namespace {

using namespace std::chrono_literals;

class ServiceStress : public ::testing::Test, public pendra_service_test::ServiceWithPeers {};

TEST_F(ServiceStress, ThirtyTwoCallersLeaveAConsistentService) {
  auto a = start_dante("a");
  auto b = start_dante("b");
  KORU_REQUIRE_PEER(a && b, "danted is not available");
  build({a->node, b->node});
  const std::vector<std::string> ids = {a->node.id, b->node.id, "no-such-node"};

  constexpr int kTasks = 32;
  constexpr int kCallsEach = 60;
  std::atomic<int> returned{0};
  std::atomic<int> finished{0};
  auto caller = [&](unsigned seed) -> asio::awaitable<void> {
    std::mt19937 rng(seed);
    for (int i = 0; i < kCallsEach; ++i) {
      const std::string& id = ids[rng() % ids.size()];
      switch (rng() % 10) {
        case 0: {
          auto r = co_await service->rooms().connection.connect(id);
          (void)r;
          break;
        }
        case 1: co_await service->rooms().connection.disconnect(); break;
        case 2: {
          auto r = co_await service->rooms().selection.select_node(id);
          (void)r;
          break;
        }
        case 3: {
          auto r = co_await service->rooms().connection.reconnect_current();
          (void)r;
          break;
        }
        case 4: {
          static const char* modes[] = {"rule", "global", "direct", "bogus"};
          auto r = co_await service->rooms().connection.set_proxy_mode(modes[rng() % 4]);
          (void)r;
          break;
        }
        case 5: {
          auto r = co_await service->rooms().connection.connect_active();
          (void)r;
          break;
        }
        case 6: {
          auto r = service->rooms().settings.set_app_settings({{"minimize_on_start", rng() % 2 == 0}, {"test_tolerance_ms", rng() % 500}});
          (void)r;
          break;
        }
        case 7: {
          auto r = service->rooms().settings.save_profile("p" + std::to_string(rng() % 4));
          (void)r;
          break;
        }
        case 8: (void)service->rooms().settings.view(); break;
        default: {
          auto s = co_await service->state();
          (void)s;
          break;
        }
      }
      ++returned;
    }
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) asio::co_spawn(rt.executor(), caller(1000 + t), asio::detached);
  ASSERT_TRUE(pendra_service_test::eventually([&] { return finished.load() == kTasks; }, 300s))
      << returned.load() << " of " << kTasks * kCallsEach << " calls returned";
  EXPECT_EQ(returned.load(), kTasks * kCallsEach);

  // Quiet now: the state agrees with itself.
  auto current = service->rooms().connection.current_node();
  auto running = run(service->rooms().connection.listen_address());
  ASSERT_TRUE(running);
  const bool engine_runs = engine->is_running();
  EXPECT_EQ(engine_runs, current.has_value()) << "current node: " << current.value_or("none");
  auto own = tarvo_runtime::sysproxy::is_own_proxy(registry);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, engine_runs);
  // And it still works: a connect and a disconnect from here.
  auto connected = run(service->rooms().connection.connect(a->node.id));
  ASSERT_TRUE(connected && *connected) << (connected ? connected->error() : "no answer");
  EXPECT_TRUE(*tarvo_runtime::sysproxy::is_own_proxy(registry));
  ASSERT_TRUE(run_void(service->rooms().connection.disconnect()));
  EXPECT_FALSE(engine->is_running());
  EXPECT_FALSE(*tarvo_runtime::sysproxy::is_own_proxy(registry));
}

}  // namespace
