// The TUN commands and status through the table, with the machine checks
// replaced: the refusals in their order, the status from the switch, the
// engine and the adapter's two looks with the pause between them on the
// service's clock, the adapter's 3-second memory on the service's wall
// clock, and the rollback of a failed switch. Every
// reconnect that would bring TUN up on this machine fails before the engine
// starts, so no adapter is ever made here.

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <koru_common/time/clock.hpp>
#include <pendra_service/rooms/tun.hpp>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::CommandTest;
using pendra_app_test::ss_link;
using namespace std::chrono_literals;

constexpr std::string_view kNoRights =
    "TUN 模式需要 CAP_NET_ADMIN 权限：请以 root 身份运行 Pendra，或用 setcap cap_net_admin+ep 为程序授予该权限后重试";
constexpr std::string_view kNoDriver = "TUN 设备不可用：无法打开 /dev/net/tun，请加载 tun 内核模块（modprobe tun）后重试";
constexpr std::string_view kNotConnected = "TUN 需要先连接节点：请选择一个节点并连接后再开启 TUN";

class TunCommands : public CommandTest {
 protected:
  // The checks answer from these; the adapter's answers are taken in turn
  // (false once they run out).
  struct Machine {
    std::atomic<bool> elevated{true};
    std::atomic<bool> driver{true};
    std::mutex mu;
    std::deque<bool> adapter;
    int adapter_asks = 0;
  };
  void install() {
    pendra_service::TunRoom::Checks c;
    auto m = machine;
    c.elevated = [m] { return m->elevated.load(); };
    c.driver_present = [m] { return m->driver.load(); };
    c.adapter_exists = [m] {
      std::lock_guard g(m->mu);
      ++m->adapter_asks;
      if (m->adapter.empty()) return false;
      const bool present = m->adapter.front();
      m->adapter.pop_front();
      return present;
    };
    svc->rooms().tun.set_checks(std::move(c));
  }
  // A service whose subscription "S" holds one node before ss-server, on
  // the driven clock.
  bool build_connectable() {
    ss = start_ss();
    if (ss == 0) return false;
    build({}, [this](pendra_service::ServiceInputs& in) { in.clock = time; });
    install();
    EXPECT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", serve_subscription("s.txt", {ss_link(ss, "n")})}}),
              json({{"count", 1}, {"skipped", json::array()}}));
    node_id = ok("pendra_nodes")[0]["id"];
    return true;
  }
  json status(std::string state, bool available) {
    return {{"state", state},
            {"available", available},
            {"driver_version", nullptr},
            {"adapter_name", state == "running" ? json("koru-tun") : json(nullptr)}};
  }
  // pendra_tun_status, each pause it takes on the driven clock measured and
  // ended: once a wait is armed the clock moves a millisecond at a time
  // until the wait is over.
  json status_on_driven_clock(std::vector<std::chrono::milliseconds>& pauses) {
    auto answer = std::async(std::launch::async, [this] { return ok("pendra_tun_status"); });
    while (answer.wait_for(0ms) != std::future_status::ready) {
      if (time->waiting() == 0) {
        std::this_thread::yield();
        continue;
      }
      std::chrono::milliseconds pause{0};
      while (time->waiting() != 0) {
        time->advance(1ms);
        ++pause;
      }
      pauses.push_back(pause);
    }
    return answer.get();
  }

  std::shared_ptr<Machine> machine = std::make_shared<Machine>();
  // Moves only when the test moves it; its date and time with it.
  std::shared_ptr<koru_common::time::ManualTimeSource> time = std::make_shared<koru_common::time::ManualTimeSource>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  std::uint16_t ss = 0;
  std::string node_id;
};

// Rights first, then the driver, then the connection; nothing changes.
TEST_F(TunCommands, RefusalsInOrder) {
  build();
  install();
  struct Case {
    bool elevated, driver;
    std::string_view error;
    std::string state;
  };
  const Case cases[] = {
      {false, true, kNoRights, "unavailable"},
      {false, false, kNoRights, "unavailable"},
      {true, false, kNoDriver, "unavailable"},
      {true, true, kNotConnected, "stopped"},
  };
  for (const auto& c : cases) {
    machine->elevated = c.elevated;
    machine->driver = c.driver;
    for (const char* command : {"pendra_tun_enable", "pendra_tun_restart"})
      EXPECT_EQ(refused(command), c.error) << command;
    EXPECT_FALSE(svc->rooms().connection.tun_enabled());
    EXPECT_EQ(ok("pendra_tun_status"), status(c.state, c.state != "unavailable"));
    EXPECT_EQ(ok("pendra_state")["tun_available"], c.state != "unavailable");
  }
  // Off while disconnected: nothing to reconnect.
  EXPECT_EQ(ok("pendra_tun_disable"), status("stopped", true));
  EXPECT_EQ(machine->adapter_asks, 0);
}

// The state from the switch, the engine and the adapter's answers.
TEST_F(TunCommands, StatusFromSwitchEngineAndAdapter) {
  KORU_REQUIRE_PEER(build_connectable(), "ss-server is not installed or does not start");
  struct Case {
    const char* what;
    bool connected, on, available;
    std::deque<bool> adapter;
    std::string state;
    int asks;
    std::size_t pauses;
  };
  const Case cases[] = {
      {"switch off", true, false, true, {true}, "stopped", 0, 0},
      {"engine stopped", false, true, true, {true}, "stopped", 0, 0},
      {"present at once", true, true, true, {true}, "running", 1, 0},
      {"present at the second look", true, true, true, {false, true}, "running", 2, 1},
      {"absent twice", true, true, true, {false, false}, "failed", 2, 1},
      {"unavailable whatever the switch", true, true, false, {true}, "unavailable", 1, 0},
  };
  for (const auto& c : cases) {
    if (c.connected) {
      ASSERT_TRUE(ok("pendra_connect", {{"nodeId", node_id}}).is_string()) << c.what;
    } else {
      ASSERT_EQ(ok("pendra_disconnect"), json(nullptr));
    }
    // Each case its own second of the wall clock, past the adapter's memory.
    time->advance(10s);
    machine->elevated = c.available;
    svc->rooms().connection.set_tun_enabled(c.on);
    {
      std::lock_guard g(machine->mu);
      machine->adapter = c.adapter;
      machine->adapter_asks = 0;
    }
    std::vector<std::chrono::milliseconds> pauses;
    EXPECT_EQ(status_on_driven_clock(pauses), status(c.state, c.available)) << c.what;
    std::lock_guard g(machine->mu);
    EXPECT_EQ(machine->adapter_asks, c.asks) << c.what;
    EXPECT_EQ(pauses.size(), c.pauses) << c.what;
    for (auto p : pauses) EXPECT_EQ(p, 400ms) << c.what;
  }
  svc->rooms().connection.set_tun_enabled(false);
}

// A present adapter is remembered for 3 whole seconds of the wall clock.
TEST_F(TunCommands, AdapterMemory) {
  build();
  install();
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'500));
  struct Step {
    std::chrono::milliseconds at;
    std::deque<bool> answers;  // what the look-up would say
    bool present;
    int asks;
  };
  const Step steps[] = {
      {0ms, {true}, true, 1},
      {2'499ms, {false}, true, 0},  // second 2 of the memory
      {2'500ms, {false}, false, 1},  // 3 whole seconds on: asked again, absent
      {2'600ms, {true}, true, 1},    // absent is not remembered
      {6'000ms, {false}, false, 1},
  };
  for (const auto& s : steps) {
    set_wall(t0 + s.at);
    {
      std::lock_guard g(machine->mu);
      machine->adapter = s.answers;
      machine->adapter_asks = 0;
    }
    EXPECT_EQ(svc->rooms().tun.adapter_present(), s.present) << s.at.count();
    std::lock_guard g(machine->mu);
    EXPECT_EQ(machine->adapter_asks, s.asks) << s.at.count();
  }
}

// The node vanished from the store: the TUN reconnect fails, the switch goes
// back and the engine keeps the connection it had.
TEST_F(TunCommands, FailedSwitchRollsBack) {
  KORU_REQUIRE_PEER(build_connectable(), "ss-server is not installed or does not start");
  const json addr = ok("pendra_connect", {{"nodeId", node_id}});
  ASSERT_TRUE(addr.is_string());
  const json subs = ok("pendra_subscriptions");
  // The served list changes under the node: its id is gone after a refresh.
  serve_subscription("s.txt", {ss_link(koru_test::free_port(), "other")});
  ASSERT_EQ(ok("pendra_subscription_refresh", {{"id", subs[0]["id"]}}), json(1));

  const std::string lost = "node " + node_id + " not found in any profile";
  EXPECT_EQ(refused("pendra_tun_enable"), "TUN 启用失败，已恢复原模式：" + lost);
  EXPECT_FALSE(svc->rooms().connection.tun_enabled());
  EXPECT_EQ(ok("pendra_tun_status"), status("stopped", true));
  const json state = ok("pendra_state");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["listen_addr"], addr);
  EXPECT_EQ(refused("pendra_tun_restart"), "TUN 启用失败，已恢复原模式：" + lost);
  EXPECT_FALSE(svc->rooms().connection.tun_enabled());
  EXPECT_EQ(refused("pendra_tun_disable"), "TUN 关闭失败：" + lost);
  EXPECT_FALSE(svc->rooms().connection.tun_enabled());
}

}  // namespace

namespace {

// The machine's own rights check in a child: what counts is CAP_NET_ADMIN
// in effect, which Linux asks of a program that makes a TUN device; root
// without it does not pass, nobody with it does.
TEST(TunRights, ElevatedMeansNetAdminInEffect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the child's user and capabilities";
  const auto checks = pendra_service::TunRoom::system_checks();
  EXPECT_TRUE(checks.elevated());
  struct Case {
    bool stay_root;
    bool keep_net_admin;
    bool elevated;
  };
  for (const Case c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, false}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
      if (c.stay_root) {
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(13);
        data[CAP_NET_ADMIN / 32].effective &= ~(1U << (CAP_NET_ADMIN % 32));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(14);
        ::_exit(checks.elevated() == c.elevated ? 0 : 1);
      }
      if (c.keep_net_admin && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ::_exit(10);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
      if (c.keep_net_admin) {
        data[CAP_NET_ADMIN / 32].effective = data[CAP_NET_ADMIN / 32].permitted = 1U << (CAP_NET_ADMIN % 32);
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
      }
      ::_exit(checks.elevated() == c.elevated ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "root: " << c.stay_root << ", keep CAP_NET_ADMIN: " << c.keep_net_admin;
  }
}

}  // namespace
