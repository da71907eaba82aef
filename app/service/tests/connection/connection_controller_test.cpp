// The connection's state event on a clock the test drives: changes within
// one period make one event, the events follow the changes in order (a
// connect through a danted node, a mode switch, a disconnect), and nothing
// is published when nothing changed. The state table that every change of
// the connection's state passes.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_core/core.hpp>
#include <koru_test/require_peer.hpp>

#include "support/service_peers.hpp"

namespace pendra_service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_service_test::eventually;

class StateEvent : public ::testing::Test, public pendra_service_test::ServiceWithPeers {
 protected:
  std::vector<json> published() const { return events->named(kStateEventName); }
  // The loop parked on the clock (its period's wait), then the period over.
  void next_period() {
    ASSERT_TRUE(eventually([&] { return time->waiting() >= 1; }));
    time->advance(kStateEventEvery);
    ++periods;
  }
  // Lets periods pass until the latest event satisfies `wanted`.
  bool until(const std::function<bool(const json&)>& wanted) {
    return eventually([&] {
      const auto now = published();
      if (!now.empty() && wanted(now.back())) return true;
      if (time->waiting() >= 1) {
        time->advance(kStateEventEvery);
        ++periods;
      }
      return false;
    });
  }
  std::size_t periods = 0;
  void expect_events(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return published().size() >= n; })) << published().size();
    EXPECT_EQ(published().size(), n);
  }
};

TEST_F(StateEvent, ChangesWithinAPeriodMakeOneEventAndEventsFollowTheChanges) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  background->spawn(
      ConnectionController::run_state_events(std::shared_ptr<ConnectionController>(service, &service->rooms().connection)));

  // The state at start.
  expect_events(1);
  EXPECT_EQ(published()[0]["state"], "idle");
  EXPECT_EQ(published()[0]["mode"], "global");

  // Three changes inside one period: nothing until it ends, then one event
  // with the last of them.
  ASSERT_TRUE(eventually([&] { return time->waiting() >= 1; }));
  ASSERT_TRUE(service->rooms().connection.persist_proxy_strategy("direct"));
  service->rooms().connection.set_routing_group("fallback");
  ASSERT_TRUE(service->rooms().connection.persist_proxy_strategy("rule"));
  EXPECT_EQ(published().size(), 1u);
  next_period();
  expect_events(2);
  EXPECT_EQ(published()[1]["mode"], "rule");
  EXPECT_EQ(published()[1]["group"], "fallback");

  // A change that is undone within the period publishes nothing.
  ASSERT_TRUE(eventually([&] { return time->waiting() >= 1; }));
  service->rooms().connection.set_routing_group("single");
  service->rooms().connection.set_routing_group("fallback");
  next_period();
  next_period();
  EXPECT_EQ(published().size(), 2u);

  // A connect, a mode switch and a disconnect: the events follow them in
  // order, whatever the loop made of the steps between.
  service->rooms().connection.set_routing_group("single");
  auto addr = run(service->rooms().connection.connect_node(a->node, false));
  ASSERT_TRUE(addr && *addr) << (addr ? addr->error() : "timed out");
  ASSERT_TRUE(until([](const json& e) { return e["state"] == "connected"; }));
  const json connected = published().back();
  EXPECT_EQ(connected["connected"], true);
  EXPECT_EQ(connected["node_id"], a->node.id);
  EXPECT_EQ(connected["mode"], "rule");
  EXPECT_EQ(connected["group"], "single");
  EXPECT_EQ(connected["system_proxy_enabled"], true);
  EXPECT_EQ(connected["listen_addr"], **addr);

  // The page's own question stays at debug in the log.
  {
    koru_common::log::Capture capture;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(service->state()));
    for (const auto& r : capture.records()) EXPECT_GT(r.level, koru_common::log::Level::Info) << r.line();
  }

  ASSERT_TRUE(run(service->rooms().connection.set_proxy_mode("global")).value_or(koru_common::fail(std::string("timed out"))));
  ASSERT_TRUE(until([](const json& e) { return e["state"] == "connected" && e["mode"] == "global"; }));

  ASSERT_TRUE(run_void(service->rooms().connection.disconnect()));
  ASSERT_TRUE(until([](const json& e) { return e["state"] == "idle"; }));
  const json idle = published().back();
  EXPECT_EQ(idle["node_id"], nullptr);
  EXPECT_EQ(idle["system_proxy_enabled"], false);
  EXPECT_EQ(idle["listen_addr"], nullptr);
  EXPECT_EQ(idle["mode"], "global");

  const auto all = published();
  // Never two alike; once switched to global while connected, never rule again.
  bool global = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].dump());
    if (i > 0) {
      EXPECT_NE(all[i], all[i - 1]);
    }
    if (global) {
      EXPECT_EQ(all[i]["mode"], "global");
    }
    global = global || (all[i]["mode"] == "global" && all[i]["state"] == "connected");
  }
  // At most one event per period: every event after the first waited for
  // the end of one.
  EXPECT_LE(all.size(), periods + 1);
}

// A core whose listener ends by itself (no stop asked for it) fails the
// connection at once: its own state, what running() reads and the event
// move without any read of the engine's status; a connect brings it back.
TEST_F(StateEvent, ABackEndThatEndsByItselfFailsTheConnectionUnasked) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  build({a->node});
  background->spawn(
      ConnectionController::run_state_events(std::shared_ptr<ConnectionController>(service, &service->rooms().connection)));
  ConnectionController& c = service->rooms().connection;
  auto addr = run(c.connect_node(a->node, false));
  ASSERT_TRUE(addr && *addr) << (addr ? addr->error() : "timed out");
  ASSERT_TRUE(until([](const json& e) { return e["state"] == "connected"; }));
  EXPECT_TRUE(*run(c.running()));

  koru_common::log::Capture capture;
  ASSERT_TRUE(run(engine->core->stop()).value_or(false));
  ASSERT_TRUE(eventually([&] { return c.state() == ConnectionState::Failed; }));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "CONNECTION: back end ended by itself"));
  EXPECT_FALSE(*run(c.running()));
  EXPECT_EQ(c.current_node(), a->node.id);  // the node a reconnect goes back to
  ASSERT_TRUE(until([](const json& e) { return e["state"] == "failed"; }));
  EXPECT_EQ(published().back()["connected"], false);
  EXPECT_EQ(published().back()["node_id"], a->node.id);

  // The same node connects again (the engine starts anew).
  auto again = run(c.connect_node(a->node, false));
  ASSERT_TRUE(again && *again) << (again ? again->error() : "timed out");
  EXPECT_EQ(c.state(), ConnectionState::Connected);
  ASSERT_TRUE(until([](const json& e) { return e["state"] == "connected"; }));
  // A stop asked for is no end by itself.
  ASSERT_TRUE(run_void(c.disconnect()));
  EXPECT_EQ(c.state(), ConnectionState::Idle);
  EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "CONNECTION: back end ended by itself"), 1u);
}

// The state table as the lifecycle walks it: a connect goes through
// connecting, a disconnect through disconnecting; a move the table does not
// list is refused and leaves the state where it was.
TEST(ConnectionStates, TheTableRefusesEveryMoveItDoesNotList) {
  using S = ConnectionState;
  struct Case {
    S from;
    S to;
    StateMove want;
  };
  const Case cases[] = {
      // a connect, its success, its failure, its restart
      {S::Idle, S::Connecting, StateMove::Moved},
      {S::Connecting, S::Connected, StateMove::Moved},
      {S::Connecting, S::Failed, StateMove::Moved},
      {S::Connected, S::Connecting, StateMove::Moved},
      {S::Failed, S::Connecting, StateMove::Moved},
      // a connect that failed while the engine kept running
      {S::Connecting, S::Idle, StateMove::Moved},
      {S::Connecting, S::Disconnecting, StateMove::Moved},
      // a disconnect from every state but itself
      {S::Idle, S::Disconnecting, StateMove::Moved},
      {S::Connected, S::Disconnecting, StateMove::Moved},
      {S::Failed, S::Disconnecting, StateMove::Moved},
      {S::Disconnecting, S::Idle, StateMove::Moved},
      {S::Disconnecting, S::Failed, StateMove::Moved},
      {S::Failed, S::Idle, StateMove::Moved},
      // a back end that ended by itself
      {S::Connected, S::Failed, StateMove::Moved},
      // staying is no move
      {S::Idle, S::Idle, StateMove::Same},
      {S::Connected, S::Connected, StateMove::Same},
      {S::Failed, S::Failed, StateMove::Same},
      // never without a connect in between
      {S::Idle, S::Connected, StateMove::Refused},
      {S::Idle, S::Failed, StateMove::Refused},
      {S::Failed, S::Connected, StateMove::Refused},
      {S::Disconnecting, S::Connected, StateMove::Refused},
      {S::Disconnecting, S::Connecting, StateMove::Refused},
      {S::Connected, S::Idle, StateMove::Refused},
  };
  for (const Case& c : cases) {
    S state = c.from;
    EXPECT_EQ(move_state(state, c.to), c.want) << to_string(c.from) << " -> " << to_string(c.to);
    EXPECT_EQ(state, c.want == StateMove::Moved ? c.to : c.from) << to_string(c.from) << " -> " << to_string(c.to);
  }
}

}  // namespace
}  // namespace pendra_service
