// The adapter's state machine over stand-ins for the platform and the
// commands: every state against every operation, the failures of each step,
// and a destroy or a second operation that comes while start or stop waits
// for its route commands.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.hpp"
#include "adapter/transitions.hpp"
#include "support/fakes.hpp"

namespace tarvo_tunnel {
namespace {

using test::FakeDriver;
using test::FakeRunner;
using S = AdapterState;
using E = AdapterEvent;

constexpr const char* kCapture = "-4 route show default";
constexpr const char* kDefault = "default via 192.168.1.1 dev eth0 proto dhcp metric 100";
constexpr const char* kAddLow = "route add 0.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kAddHigh = "route add 128.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kDelLow = "route del 0.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kDelHigh = "route del 128.0.0.0/1 via 10.0.0.1 dev tarvo";
constexpr const char* kRestore = "route replace default via 192.168.1.1 dev eth0 proto dhcp metric 100";

std::string invalid(S state, E event) { return TunError::invalid_transition(event, state).message(); }

TEST(AdapterTransitions, TableOfEveryStateAndOperation) {
  constexpr Verdict P = Verdict::Proceed, St = Verdict::Status, I = Verdict::Invalid;
  struct Row {
    S state;
    Verdict create, start, stop, destroy;
  };
  const Row rows[] = {
      {S::Inactive, P, I, St, P}, {S::Creating, I, I, I, I},  {S::Created, St, P, I, P},
      {S::Starting, I, I, I, I},  {S::Running, St, St, P, I}, {S::Stopping, I, I, I, I},
      {S::Failed, P, I, I, P},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(to_string(r.state)));
    EXPECT_EQ(verdict(r.state, E::Create), r.create);
    EXPECT_EQ(verdict(r.state, E::Start), r.start);
    EXPECT_EQ(verdict(r.state, E::Stop), r.stop);
    EXPECT_EQ(verdict(r.state, E::Destroy), r.destroy);
  }
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner->answer(kCapture, std::string(kDefault) + "\n");
    adapter = make_adapter(driver, std::make_shared<RouteManager>(runner, "tarvo"));
  }

  TunResult<TunStatus> create() { return test::run(rt, adapter->create()); }
  TunResult<TunStatus> start() { return test::run(rt, adapter->start()); }
  TunResult<TunStatus> stop() { return test::run(rt, adapter->stop()); }
  TunResult<void> destroy() { return test::run(rt, adapter->destroy()); }
  TunStatus status() { return test::run(rt, adapter->status()); }
  TunResult<void> op(E event) {
    auto drop = [](auto r) -> TunResult<void> {
      if (!r) return koru_common::fail(r.error());
      return {};
    };
    switch (event) {
      case E::Create:
        return drop(create());
      case E::Start:
        return drop(start());
      case E::Stop:
        return drop(stop());
      default:
        return destroy();
    }
  }

  // Brings the adapter to a steady state.
  void reach(S state) {
    if (state == S::Created || state == S::Running) {
      ASSERT_TRUE(create());
    }
    if (state == S::Running) {
      ASSERT_TRUE(start());
    }
    if (state == S::Failed) {
      driver->shared->fail_at = "set_netmask";
      ASSERT_FALSE(create());
      driver->shared->fail_at.clear();
    }
    ASSERT_EQ(status().state, state);
  }

  int devices() const { return driver->shared->devices; }
  int sessions() const { return driver->shared->sessions; }

  koru_common::runtime::Runtime rt{2};
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<TunBackend> adapter;
};

TEST_F(AdapterTest, SteadyStatesAgainstEveryOperation) {
  struct Row {
    S from;
    E op;
    std::string error;  // empty: succeeds
    S after;
    int devices_after;
  };
  const std::vector<Row> rows = {
      {S::Inactive, E::Create, "", S::Created, 1},
      {S::Inactive, E::Start, invalid(S::Inactive, E::Start), S::Inactive, 0},
      {S::Inactive, E::Stop, "", S::Inactive, 0},
      {S::Inactive, E::Destroy, "", S::Inactive, 0},
      {S::Created, E::Create, "", S::Created, 1},
      {S::Created, E::Start, "", S::Running, 1},
      {S::Created, E::Stop, invalid(S::Created, E::Stop), S::Created, 1},
      {S::Created, E::Destroy, "", S::Inactive, 0},
      {S::Running, E::Create, "", S::Running, 1},
      {S::Running, E::Start, "", S::Running, 1},
      {S::Running, E::Stop, "", S::Inactive, 0},
      // Releases everything, refuses, and stays Running.
      {S::Running, E::Destroy, invalid(S::Running, E::Destroy), S::Running, 0},
      {S::Failed, E::Create, "", S::Created, 1},
      {S::Failed, E::Start, invalid(S::Failed, E::Start), S::Failed, 0},
      {S::Failed, E::Stop, invalid(S::Failed, E::Stop), S::Failed, 0},
      {S::Failed, E::Destroy, "", S::Inactive, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(to_string(r.from)) + " x " + std::string(to_string(r.op)));
    adapter = make_adapter(driver, std::make_shared<RouteManager>(runner, "tarvo"));
    reach(r.from);
    const int created_before = driver->shared->created;
    runner->clear();
    auto result = op(r.op);
    if (r.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), r.error);
    }
    const TunStatus st = status();
    EXPECT_EQ(st.state, r.after);
    EXPECT_EQ(devices(), r.devices_after);
    EXPECT_EQ(st.adapter_name.has_value(), r.devices_after == 1);
    // A no-op or a refusal creates nothing and runs no command.
    if (!result || r.from == r.after) {
      EXPECT_EQ(driver->shared->created, created_before);
      EXPECT_TRUE(runner->calls().empty());
    }
    adapter.reset();
  }
}

TEST_F(AdapterTest, CreateStartStopApplyTheirStepsAndCommandsInOrder) {
  const TunStatus fresh = status();
  EXPECT_EQ(fresh, (TunStatus{"0.14", std::nullopt, true, S::Inactive}));
  auto created = create();
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, (TunStatus{"0.14", "tarvo", true, S::Created}));
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->state, S::Running);
  EXPECT_EQ(sessions(), 1);
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, (TunStatus{"0.14", std::nullopt, true, S::Inactive}));
  EXPECT_EQ(devices(), 0);
  EXPECT_EQ(sessions(), 0);

  EXPECT_EQ(
      driver->shared->taken(),
      (std::vector<std::string>{"create", "set_mtu 1500", "set_address 10.0.0.1", "set_netmask 255.255.255.0",
                                "set_gateway 10.0.0.1", "start_session 131072", "dns 10.0.0.1"}));
  EXPECT_EQ(runner->calls(),
            (std::vector<std::string>{kCapture, kAddLow, kAddHigh, kDelLow, kDelHigh, kRestore}));
  for (const auto& p : runner->programs()) EXPECT_EQ(p, "/usr/sbin/ip");

  // The adapter is gone after stop: start waits for a new create.
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), invalid(S::Inactive, E::Start));
}

TEST_F(AdapterTest, EveryFailingStepEndsInFailedHoldingNothing) {
  struct Row {
    std::string fail_at;  // a driver step, or a command line that fails
    std::string error;
    std::vector<std::string> commands;  // run by the failed start
  };
  const std::vector<Row> rows = {
      {"create", "adapter create failed: boom", {}},
      {"set_mtu", "adapter create failed: set_mtu: boom", {}},
      {"set_address", "adapter create failed: set_address: boom", {}},
      {"set_netmask", "adapter create failed: set_netmask: boom", {}},
      {"set_gateway", "adapter create failed: set_gateway: boom", {}},
      {"start_session", "adapter start failed: start_session: boom", {}},
      {"dns", "dns setup failed: boom", {}},
      // The capture fails: nothing is added, nothing to put back.
      {kCapture, "route operation failed: ip exited 1: no", {kCapture}},
      // The second half fails: the install removes the first half again and
      // puts the default back (forgetting the capture), so the failed
      // start's own removal and restore find nothing left to do.
      {kAddHigh, "route operation failed: ip exited 1: no", {kCapture, kAddLow, kAddHigh, kDelLow, kRestore}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fail_at);
    runner = std::make_shared<FakeRunner>();
    runner->answer(kCapture, std::string(kDefault));
    driver = std::make_shared<FakeDriver>();
    adapter = make_adapter(driver, std::make_shared<RouteManager>(runner, "tarvo"));
    const bool command = r.fail_at.find(' ') != std::string::npos;
    if (command) {
      runner->fail(r.fail_at, "ip exited 1: no");
    } else {
      driver->shared->fail_at = r.fail_at;
    }
    TunResult<TunStatus> result = create();
    if (result) result = start();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), r.error);
    const TunStatus st = status();
    EXPECT_EQ(st.state, S::Failed);
    EXPECT_FALSE(st.adapter_name);
    EXPECT_EQ(devices(), 0);
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(runner->calls(), r.commands);
    // Failed starts from scratch on the next create.
    driver->shared->fail_at.clear();
    runner->answer(r.fail_at, std::string());
    ASSERT_TRUE(create());
    EXPECT_EQ(status().state, S::Created);
  }
}

TEST_F(AdapterTest, NoDriverMeansUnavailableAndCreateFailsWithoutChange) {
  driver = std::make_shared<FakeDriver>(false, std::nullopt);
  adapter = make_adapter(driver, std::make_shared<RouteManager>(runner, "tarvo"));
  EXPECT_FALSE(adapter->is_available());
  EXPECT_EQ(status(), (TunStatus{std::nullopt, std::nullopt, false, S::Inactive}));
  auto created = create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "wintun driver missing");
  EXPECT_EQ(status().state, S::Inactive);
  EXPECT_EQ(driver->shared->created, 0);
}

// Start lets go of the lock while its routes go in: every operation that
// comes meanwhile meets Starting. A destroy then releases the adapter, and
// the start ends in Failed with the routes given back, never Running.
TEST_F(AdapterTest, DestroyWhileStartSetsRoutesEndsInFailedWithRoutesRestored) {
  ASSERT_TRUE(create());
  auto gate = runner->hold(kAddHigh);
  auto starting = test::spawn(rt, adapter->start());
  ASSERT_TRUE(gate->wait_arrived());

  for (E e : {E::Create, E::Start, E::Stop}) {
    auto r = op(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), invalid(S::Starting, e));
  }
  auto destroyed = destroy();
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().message(), invalid(S::Starting, E::Destroy));
  EXPECT_EQ(status().state, S::Starting);
  EXPECT_EQ(devices(), 0);
  EXPECT_EQ(sessions(), 0);

  gate->open();
  auto started = starting.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, TunError::Kind::AdapterStartFailed);
  EXPECT_EQ(status().state, S::Failed);
  EXPECT_EQ(runner->calls(),
            (std::vector<std::string>{kCapture, kAddLow, kAddHigh, kDelLow, kDelHigh, kRestore}));
  ASSERT_TRUE(create());
}

// Stop lets go of the lock while its routes go: operations meet Stopping, a
// destroy refuses, and the stop still ends in Inactive.
TEST_F(AdapterTest, OperationsWhileStopRemovesRoutesMeetStopping) {
  reach(S::Running);
  auto gate = runner->hold(kDelLow);
  auto stopping = test::spawn(rt, adapter->stop());
  ASSERT_TRUE(gate->wait_arrived());
  for (E e : {E::Create, E::Start, E::Stop, E::Destroy}) {
    auto r = op(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), invalid(S::Stopping, e));
  }
  EXPECT_EQ(status().state, S::Stopping);
  gate->open();
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->state, S::Inactive);
  EXPECT_EQ(devices(), 0);
}

TEST_F(AdapterTest, FailedRouteRemovalOnStopEndsInFailedWithTheAdapterReleased) {
  reach(S::Running);
  runner->fail(kDelLow, "ip exited 2: RTNETLINK answers: No such process");
  auto stopped = stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "route operation failed: ip exited 2: RTNETLINK answers: No such process");
  EXPECT_EQ(status().state, S::Failed);
  EXPECT_EQ(devices(), 0);
  ASSERT_TRUE(create());
}

}  // namespace
}  // namespace tarvo_tunnel
