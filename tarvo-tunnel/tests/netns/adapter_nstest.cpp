// The adapter on a real TUN device in this program's own network namespace,
// with a stand-in uplink carrying the default route: created and addressed,
// the two halves of the address space routed into it, and on stop (or on a
// failed start) exactly those routes gone and the default route as before.

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "adapter/adapter.hpp"
#include "adapter/linux_driver.hpp"
#include "koru_test/netns_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/fakes.hpp"
#include "tarvo_tunnel/adapter.hpp"

namespace tarvo_tunnel {
namespace {

using koru_test::command_output;
using koru_test::sh;

bool has_link(const std::string& name) { return sh("ip link show dev " + name); }
std::string routes_of(const std::string& prefix) { return command_output("ip -4 route show " + prefix); }

// The system's runner, holding the caller after one command has run until
// the test lets it go.
class HoldAfter final : public CommandRunner {
 public:
  explicit HoldAfter(std::string line) : line_(std::move(line)) {}
  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();

  asio::awaitable<TunResult<std::string>> run(std::string program, std::vector<std::string> args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    auto real = real_.run(std::move(program), std::move(args));
    auto out = co_await std::move(real);
    if (line == line_) {
      auto wait = koru_common::runtime::run_blocking([g = gate]() noexcept { g->arrive(); });
      co_await std::move(wait);
    }
    co_return out;
  }

 private:
  SystemCommandRunner real_;
  std::string line_;
};

class AdapterNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    KORU_REQUIRE_PEER(::access(kIpProgram.data(), X_OK) == 0, "iproute2 (/usr/sbin/ip) is not installed");
    ASSERT_TRUE(koru_test::add_standin_uplink()) << "cannot set up the stand-in uplink";
    default_before = routes_of("default");
    ASSERT_NE(default_before.find("default via 10.66.0.1 dev koru-eth"), std::string::npos) << default_before;
  }
  void TearDown() override {
    (void)sh("ip link del koru-eth");
    (void)sh("ip route del 128.0.0.0/1");
  }

  // Nothing of the adapter is left and the default route is as it was.
  void expect_given_back() {
    EXPECT_FALSE(has_link("tarvo"));
    EXPECT_EQ(routes_of("0.0.0.0/1"), "");
    EXPECT_EQ(routes_of("default"), default_before);
  }

  koru_common::runtime::Runtime rt{2};
  std::string default_before;
};

TEST_F(AdapterNs, CreateAddressesStartRoutesStopGivesBack) {
  auto adapter = make_tun_adapter();
  ASSERT_TRUE(adapter->is_available());
  auto created = test::run(rt, adapter->create());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->adapter_name, "tarvo");
  const std::string link = command_output("ip -o link show dev tarvo");
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  const std::string addr = command_output("ip -4 -o addr show dev tarvo");
  EXPECT_NE(addr.find("inet 10.0.0.1/24"), std::string::npos) << addr;

  auto started = test::run(rt, adapter->start());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->state, AdapterState::Running);
  EXPECT_EQ(routes_of("0.0.0.0/1"), "0.0.0.0/1 via 10.0.0.1 dev tarvo \n");
  EXPECT_EQ(routes_of("128.0.0.0/1"), "128.0.0.0/1 via 10.0.0.1 dev tarvo \n");
  EXPECT_EQ(routes_of("default"), default_before);
  // Outside addresses now leave through the adapter (nothing is sent).
  EXPECT_NE(command_output("ip -4 route get 192.0.2.7").find("dev tarvo"), std::string::npos);

  auto stopped = test::run(rt, adapter->stop());
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->state, AdapterState::Inactive);
  expect_given_back();
  EXPECT_NE(command_output("ip -4 route get 192.0.2.7").find("dev koru-eth"), std::string::npos);
}

TEST_F(AdapterNs, StopPutsBackADefaultRouteThatWentAwayMeanwhile) {
  auto adapter = make_tun_adapter();
  ASSERT_TRUE(test::run(rt, adapter->create()));
  ASSERT_TRUE(test::run(rt, adapter->start()));
  ASSERT_TRUE(sh("ip route del default"));
  auto stopped = test::run(rt, adapter->stop());
  ASSERT_TRUE(stopped) << stopped.error().message();
  expect_given_back();
}

// A route of the user's that is in the way: start fails, its own half goes
// again, and the user's route stays.
TEST_F(AdapterNs, StartThatCannotAddItsRoutesLeavesTheUsersRoutesAlone) {
  ASSERT_TRUE(sh("ip route add 128.0.0.0/1 via 10.66.0.1 dev koru-eth"));
  auto adapter = make_tun_adapter();
  ASSERT_TRUE(test::run(rt, adapter->create()));
  auto started = test::run(rt, adapter->start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "route operation failed: /usr/sbin/ip exited 2: RTNETLINK answers: File exists");
  EXPECT_EQ(test::run(rt, adapter->status()).state, AdapterState::Failed);
  expect_given_back();
  EXPECT_EQ(routes_of("128.0.0.0/1"), "128.0.0.0/1 via 10.66.0.1 dev koru-eth \n");
}

// The adapter destroyed after its routes went in but before start took its
// lock again: Failed, the device gone, the default route as before.
TEST_F(AdapterNs, DestroyWhileStartSetsRoutesEndsInFailedWithRoutesGivenBack) {
  auto runner = std::make_shared<HoldAfter>("route add 128.0.0.0/1 via 10.0.0.1 dev tarvo");
  LinuxDriverOptions options;
  options.runner = runner;
  auto adapter = make_adapter(make_linux_driver(options), std::make_shared<RouteManager>(runner, "tarvo"));
  ASSERT_TRUE(test::run(rt, adapter->create()));
  auto starting = test::spawn(rt, adapter->start());
  ASSERT_TRUE(runner->gate->wait_arrived());
  EXPECT_EQ(routes_of("128.0.0.0/1"), "128.0.0.0/1 via 10.0.0.1 dev tarvo \n");

  auto destroyed = test::run(rt, adapter->destroy());
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().message(), "invalid state transition Starting --event--> Destroy");
  EXPECT_FALSE(has_link("tarvo"));

  runner->gate->open();
  auto started = starting.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, TunError::Kind::AdapterStartFailed);
  EXPECT_EQ(test::run(rt, adapter->status()).state, AdapterState::Failed);
  expect_given_back();
  EXPECT_EQ(routes_of("128.0.0.0/1"), "");
}

}  // namespace
}  // namespace tarvo_tunnel
