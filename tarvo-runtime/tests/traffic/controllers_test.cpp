// The two controllers: the TUN controller over an adapter that a test
// scripts, the system-proxy controller over the registry in memory.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <koru_common/runtime.hpp>
#include <tarvo_tunnel/adapter.hpp>

#include "koru_test/peer_process.hpp"

#include "support/fake_registry.hpp"
#include "tarvo_runtime/sysproxy.hpp"
#include "tarvo_runtime/traffic.hpp"

using namespace tarvo_runtime;
using tarvo_runtime::testing::FakeRegistry;
using tarvo_tunnel::AdapterEvent;
using tarvo_tunnel::AdapterState;
using tarvo_tunnel::TunError;
using tarvo_tunnel::TunResult;
using tarvo_tunnel::TunStatus;

namespace {

// An adapter whose answers the test sets. Each operation hands its work to
// the blocking pool first, as the real adapter's commands do.
class ScriptedAdapter final : public tarvo_tunnel::TunBackend {
 public:
  bool available = true;
  AdapterState state = AdapterState::Inactive;
  std::map<std::string, TunError> failures;  // operation -> its error
  std::map<std::string, AdapterState> state_after_failure;
  std::vector<std::string> calls;

  bool is_available() const override { return available; }
  asio::awaitable<TunResult<TunStatus>> create() override { return step("create", AdapterState::Created); }
  asio::awaitable<TunResult<TunStatus>> start() override { return step("start", AdapterState::Running); }
  asio::awaitable<TunResult<TunStatus>> stop() override { return step("stop", AdapterState::Inactive); }
  asio::awaitable<TunStatus> status() override {
    calls.push_back("status");
    co_return snapshot();
  }
  asio::awaitable<TunResult<void>> destroy() override {
    auto done = step("destroy", AdapterState::Inactive);
    auto r = co_await std::move(done);
    if (!r) co_return koru_common::fail(r.error());
    co_return TunResult<void>{};
  }

 private:
  TunStatus snapshot() const {
    return {available ? std::optional<std::string>("0.14") : std::nullopt,
            state == AdapterState::Inactive ? std::nullopt : std::optional<std::string>("tarvo"), available, state};
  }
  asio::awaitable<TunResult<TunStatus>> step(std::string op, AdapterState next) {
    calls.push_back(op);
    auto job = koru_common::runtime::run_blocking([]() noexcept { return 1; });
    co_await std::move(job);
    if (auto f = failures.find(op); f != failures.end()) {
      if (auto s = state_after_failure.find(op); s != state_after_failure.end()) state = s->second;
      co_return koru_common::fail(f->second);
    }
    state = next;
    co_return snapshot();
  }
};

TEST(TunController, WithoutADriverActivateFailsAtOnceAndTheStateStaysUnavailable) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->available = false;
  auto tun = make_tun_controller(adapter);
  EXPECT_EQ(tun->state(), TunState::Unavailable);
  EXPECT_FALSE(tun->is_available());
  auto on = tun->activate();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, TrafficError::Kind::TunUnavailable);
  EXPECT_EQ(on.error().to_string(), "TUN is unavailable on this system: no Wintun driver found; TUN cannot start");
  EXPECT_TRUE(adapter->calls.empty());
  EXPECT_EQ(tun->state(), TunState::Unavailable);
}

TEST(TunController, TheOwnAdapterWithoutItsControlDeviceIsUnavailable) {
  koru_test::TempDir dir;
  auto tun = make_tun_controller(tarvo_tunnel::make_tun_adapter((dir.path() / "no-tun").string()));
  EXPECT_EQ(tun->state(), TunState::Unavailable);
  EXPECT_EQ(tun->activate().error().message, "no Wintun driver found; TUN cannot start");
  auto st = tun->status();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (TunStatusReport{"inactive", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(probe_tun_support()->state() == TunState::Unavailable, !probe_tun_support()->is_available());
}

TEST(TunController, ActivateStopAndStatusFollowTheAdapter) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  auto tun = make_tun_controller(adapter);
  EXPECT_EQ(tun->state(), TunState::Inactive);
  ASSERT_TRUE(tun->activate());
  EXPECT_EQ(tun->state(), TunState::Running);
  EXPECT_EQ(adapter->calls, (std::vector<std::string>{"create", "start"}));
  EXPECT_EQ(*tun->status(), (TunStatusReport{"running", "0.14", "tarvo", true}));
  ASSERT_TRUE(tun->stop());
  EXPECT_EQ(tun->state(), TunState::Inactive);
  EXPECT_EQ(tun->status()->state, "inactive");
  ASSERT_TRUE(tun->destroy());
  EXPECT_EQ(tun->state(), TunState::Inactive);
}

TEST(TunController, AFailedStartReportsTheAdapterTextAndItsStateAfterwards) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->failures.emplace("start", TunError::route_failed("ip route add 0.0.0.0/1: exit status 2"));
  adapter->state_after_failure.emplace("start", AdapterState::Failed);
  auto tun = make_tun_controller(adapter);
  auto on = tun->activate();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, TrafficError::Kind::ActivationFailed);
  EXPECT_EQ(on.error().to_string(), "activation failed: route operation failed: ip route add 0.0.0.0/1: exit status 2");
  EXPECT_EQ(tun->state(), TunState::Failed);
  EXPECT_EQ(adapter->calls, (std::vector<std::string>{"create", "start", "status"}));
}

TEST(TunController, ADestroyThatTheAdapterRefusesNamesStateAndEvent) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->state = AdapterState::Starting;
  adapter->failures.emplace("destroy", TunError::invalid_transition(AdapterEvent::Destroy, AdapterState::Starting));
  auto tun = make_tun_controller(adapter);
  auto gone = tun->destroy();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, TrafficError::Kind::InvalidTransition);
  EXPECT_EQ(gone.error().to_string(),
            "invalid traffic state transition: invalid state transition Starting --event--> Destroy");
  EXPECT_EQ(tun->state(), TunState::Starting) << "refreshed from the adapter";
}

TEST(TunController, EveryAdapterErrorKindHasItsTrafficKind) {
  using K = TunError::Kind;
  using T = TrafficError::Kind;
  const std::vector<std::pair<K, T>> table = {
      {K::Unavailable, T::TunUnavailable},           {K::DriverMissing, T::TunUnavailable},
      {K::AdapterCreateFailed, T::ActivationFailed}, {K::AdapterStartFailed, T::ActivationFailed},
      {K::AdapterStopFailed, T::DeactivationFailed}, {K::RouteOperationFailed, T::ActivationFailed},
      {K::DnsSetupFailed, T::ActivationFailed},      {K::PermissionDenied, T::PermissionDenied},
      {K::InvalidTransition, T::InvalidTransition},  {K::InvalidPacket, T::TunUnavailable},
      {K::Io, T::TunUnavailable},                    {K::Dns, T::TunUnavailable},
      {K::Internal, T::TunUnavailable},
  };
  for (const auto& [tun_kind, traffic_kind] : table) {
    auto adapter = std::make_shared<ScriptedAdapter>();
    const TunError error = TunError::with_text(tun_kind, "why");
    adapter->failures.emplace("stop", error);
    auto tun = make_tun_controller(adapter);
    auto r = tun->stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, traffic_kind) << error.message();
    EXPECT_EQ(r.error().message, error.message());
  }
}

TEST(TunState, MirrorsTheAdapterState) {
  const std::vector<std::pair<AdapterState, TunState>> table = {
      {AdapterState::Inactive, TunState::Inactive}, {AdapterState::Creating, TunState::Creating},
      {AdapterState::Created, TunState::Inactive},  {AdapterState::Starting, TunState::Starting},
      {AdapterState::Running, TunState::Running},   {AdapterState::Stopping, TunState::Stopping},
      {AdapterState::Failed, TunState::Failed},
  };
  for (const auto& [adapter, mirrored] : table) EXPECT_EQ(tun_state_of(adapter), mirrored);
}

TEST(SystemProxyController, SwitchesOursAndLeavesAnotherProgramsProxy) {
  FakeRegistry registry;
  auto proxy = make_system_proxy_controller(registry);
  EXPECT_EQ(*proxy->status(), (SystemProxyStatus{false, false}));
  ASSERT_TRUE(proxy->enable("127.0.0.1:17890"));
  EXPECT_EQ(*proxy->status(), (SystemProxyStatus{true, true}));
  ASSERT_TRUE(proxy->disable_if_owned());
  EXPECT_EQ(*proxy->status(), (SystemProxyStatus{false, false}));

  registry.put(kInternetSettingsKey, "ProxyEnable", RegValue::dword(1));
  registry.put(kInternetSettingsKey, "ProxyServer", RegValue::text("other.example:3128"));
  const auto before = registry.keys;
  ASSERT_TRUE(proxy->disable_if_owned());
  EXPECT_EQ(registry.keys, before);
  EXPECT_EQ(*proxy->status(), (SystemProxyStatus{true, false}));
}

TEST(SystemProxyController, RegistryFailuresAreSystemProxyFailures) {
  FakeRegistry registry;
  registry.failing_keys.emplace(kInternetSettingsKey);
  auto proxy = make_system_proxy_controller(registry);
  auto st = proxy->status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, TrafficError::Kind::SystemProxyFailed);
  EXPECT_EQ(st.error().to_string(), "system proxy operation failed: failed to open Internet Settings: Access is denied.");
  EXPECT_EQ(proxy->enable("127.0.0.1:1").error().kind, TrafficError::Kind::SystemProxyFailed);
}

}  // namespace
