#pragma once
// The command tests' ground: a real service over a temporary data folder
// (profile store on disk, a real engine, the fake registry as the system
// proxy), the command table with every group bound, and the loopback peers
// the commands reach: the scripted HTTP server (subscriptions, the 204 check)
// and ss-server.
//
//   build();
//   auto url = serve_subscription("sub.txt", {ss_link(start_ss(), "a")});
//   Answered n = call("pendra_subscription_add", {{"name", "Home"}, {"url", url}});

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/runtime.hpp>
#include <pendra_service/service.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/store.hpp>

#include "koru_test/peer_process.hpp"
#include "pendra_app/app.hpp"
#include "pendra_app/command_table.hpp"
#include "support/command_call.hpp"
#include "support/fake_registry.hpp"
#include "support/http_fixture.hpp"

namespace pendra_app_test {

inline constexpr std::string_view kSsPassword = "test-pw";
inline constexpr std::string_view kSsMethod = "aes-256-gcm";
inline constexpr std::string_view kSubAgent = "PendraTest/1.0";

// A share link of a Shadowsocks node on `host`:`port` with the peers'
// method and password.
std::string ss_link(std::uint16_t port, std::string_view name, std::string_view host = "127.0.0.1");

class CommandTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // The service, built once per test: `seed` fills the store first.
  void build(std::function<void(tarvo_profile::ProfileStore&)> seed = {},
             std::function<void(pendra_service::ServiceInputs&)> adjust = {});
  // One command through the table, answered within 90 seconds.
  Answered call(std::string_view name, nlohmann::json args = nlohmann::json::object());
  // The answer's value; a failure fails the test and gives null.
  nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object());
  // The answer's failure text; a success fails the test and gives "".
  std::string refused(std::string_view name, nlohmann::json args = nlohmann::json::object());

  // The scripted HTTP server in the peers' folder (started at the first
  // use; a missing python3 skips, under CI fails), admitted past the fetch's
  // address guard.
  tarvo_test::HttpFixture& web();
  // Writes `lines` Base64-encoded into the served file `name`; its URL.
  std::string serve_subscription(const std::string& name, const std::vector<std::string>& lines);
  // ss-server on a free loopback port, `extra` after its own arguments; 0
  // when it is missing (the caller requires it).
  std::uint16_t start_ss(const std::vector<std::string>& extra = {});
  // What the ss-server on `port` printed: a line "connect to HOST:PORT" for
  // each connection it carried.
  std::string ss_log(std::uint16_t port) const;

  // A task on the runtime, waited for (90 seconds at most).
  template <class T>
  T run(asio::awaitable<T> work);

  // The wall clock the service reads: the system's until a test sets it.
  void set_wall(std::chrono::system_clock::time_point t);

  koru_common::runtime::Runtime rt{3};
  koru_test::TempDir data;
  koru_test::TempDir peers;
  tarvo_runtime::testing::FakeRegistry registry;
  std::shared_ptr<tarvo_engine::Engine> engine = std::make_shared<tarvo_engine::Engine>(rt.executor());
  std::shared_ptr<pendra_service::PendraService> svc;
  pendra_app::App app;
  pendra_app::CommandTable table = pendra_app::make_command_table();
  std::uint16_t mixed_port = 0;

 private:
  std::optional<tarvo_test::HttpFixture> web_;
  std::vector<std::unique_ptr<koru_test::Peer>> ss_;
  // The steady clock's time, with a date and time the test may pin.
  class PinnedWall final : public koru_common::time::TimeSource {
   public:
    Clock::time_point now() const override { return steady_->now(); }
    WallClock::time_point wall_now() const override;
    asio::awaitable<void> wait_until(Clock::time_point at, koru_common::sync::Notify& wake) override {
      return steady_->wait_until(at, wake);
    }
    void pin(WallClock::time_point t);

   private:
    std::shared_ptr<koru_common::time::TimeSource> steady_ = koru_common::time::steady_time_source();
    mutable std::mutex mu_;
    std::optional<WallClock::time_point> pinned_;
  };
  std::shared_ptr<PinnedWall> clock_ = std::make_shared<PinnedWall>();
};

template <class T>
T CommandTest::run(asio::awaitable<T> work) {
  auto f = asio::co_spawn(rt.executor(), std::move(work), asio::use_future);
  if (f.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    std::abort();
  }
  return f.get();
}

}  // namespace pendra_app_test
