// The connection commands through the table against ss-server on loopback:
// connect and toggle answers, the routing group's rules, selection, the
// latency test's bare number and auto-select's answer.

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <pendra_service/rooms/selection.hpp>

#include "koru_test/require_peer.hpp"
#include "support/command_fixture.hpp"
#include "support/store_fixture.hpp"

namespace {

using koru_common::log::Level;
using nlohmann::json;
using pendra_app_test::CommandTest;
using pendra_app_test::ss_link;

// Runs the connection commands against an app whose subscription holds one reachable and one
// unreachable node, and compares their answers as JSON values or exact refusal texts.
// build_with_nodes() starts ss-server, then builds the app, imports the subscription and keeps the
// two node ids that the tests pass to the commands. A test that uses it checks ss straight after,
// because with ss at 0 there is no app and no id. running() asks the engine itself, so its
// condition is checked apart from what pendra_state reports.
class ConnectionCommands : public CommandTest {
 protected:
  // One subscription "S" of two nodes: "up" before ss-server, "down" on a
  // port where nothing listens. With `active`, S is the active profile.
  void build_with_nodes(bool active = true) {
    ss = start_ss();
    if (ss == 0) return;
    build();
    const std::string url =
        serve_subscription("sub.txt", {ss_link(ss, "up"), ss_link(koru_test::free_port(), "down")});
    ASSERT_EQ(ok("pendra_subscription_add", {{"name", "S"}, {"url", url}}), json({{"count", 2}, {"skipped", json::array()}}));
    const json nodes = ok("pendra_nodes");
    // The nodes are listed in the order of the subscription's links, so index 0 is "up" and index
    // 1 is "down".
    up_id = nodes[0]["id"];
    down_id = nodes[1]["id"];
    // Selecting a node also makes its subscription the active profile. Without this step the ids
    // are known but no profile is active.
    if (active) {
      ASSERT_EQ(ok("pendra_node_select", {{"nodeId", up_id}}), json(nullptr));
    }
  }
  bool running() {
    // The engine comes in as a parameter and not as a capture: a parameter is kept in the
    // coroutine's frame, while a capture would live only as long as the lambda object.
    auto ask = [](std::shared_ptr<tarvo_engine::Engine> e) -> asio::awaitable<bool> { co_return e->is_running(); };
    return run(ask(engine));
  }
  std::uint16_t ss = 0;
  std::string up_id, down_id;
};

TEST_F(ConnectionCommands, ConnectToggleAndMode) {
  build_with_nodes();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  const json addr = ok("pendra_connect", {{"nodeId", up_id}});
  ASSERT_TRUE(addr.is_string());
  // Connect answers the listening address itself, the same text the state then reports.
  EXPECT_EQ(addr, ok("pendra_state")["listen_addr"]);
  EXPECT_EQ(refused("pendra_connect", {{"nodeId", "nope"}}), "node nope not found in any profile");

  struct ModeCase {
    std::string mode, error;  // error empty: accepted
  };
  // Names are matched exactly, so case and blanks count, and a refused name is repeated as it
  // came: " rule" gives two blanks after the colon. "rule" is the last accepted mode on purpose of
  // order: the refused ones after it must leave the state at "rule".
  const ModeCase modes[] = {{"global", ""}, {"direct", ""}, {"rule", ""},
                            {"Rule", "运行模式切换失败：unsupported proxy strategy: Rule"},
                            {" rule", "运行模式切换失败：unsupported proxy strategy:  rule"},
                            {"", "运行模式切换失败：unsupported proxy strategy: "}};
  for (const auto& m : modes) {
    auto a = call("pendra_proxy_mode", {{"mode", m.mode}});
    if (m.error.empty()) {
      // A refusal is turned into a JSON text here, so a failed comparison prints its reason
      // instead of reading a missing value.
      EXPECT_EQ(a ? *a : json(a.error()), json(nullptr)) << m.mode;
      EXPECT_EQ(ok("pendra_state")["mode"], m.mode);
    } else {
      EXPECT_EQ(a ? a->dump() : a.error(), m.error);
      EXPECT_EQ(ok("pendra_state")["mode"], "rule");
    }
  }
  // Off answers the word, on connects the active profile's selected node.
  EXPECT_EQ(ok("pendra_proxy_toggle", {{"on", false}}), json("disconnected"));
  EXPECT_FALSE(running());
  EXPECT_EQ(ok("pendra_proxy_toggle", {{"on", false}}), json("disconnected"));  // already off
  // Toggle takes no node id. The node it connects is the one selected in build_with_nodes() and
  // connected above.
  const json again = ok("pendra_proxy_toggle", {{"on", true}});
  ASSERT_TRUE(again.is_string());
  EXPECT_EQ(ok("pendra_state")["node_id"], up_id);
}

TEST_F(ConnectionCommands, ToggleWithoutActiveProfile) {
  build();
  EXPECT_EQ(refused("pendra_proxy_toggle", {{"on", true}}), "no active profile");
}

TEST_F(ConnectionCommands, RoutingGroup) {
  build_with_nodes();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  {
    // This capture covers only the block's reads and refused changes, none of which may log a
    // change.
    koru_common::log::Capture logs;
    EXPECT_EQ(ok("pendra_routing_group"), json("single"));
    EXPECT_EQ(ok("pendra_routing_group", {{"kind", nullptr}}), json("single"));
    // A kind is matched to the letter: "url_test" is refused though "url-test" is a known kind.
    // The read after the loop shows that a refusal leaves the stored kind as it was.
    for (const char* bad : {"Single", "", "url_test", "single "})
      EXPECT_EQ(refused("pendra_routing_group", {{"kind", bad}}), fmt::format("unknown routing group: {}", bad));
    EXPECT_EQ(ok("pendra_routing_group"), json("single"));
    EXPECT_FALSE(logs.contains(Level::Info, "GROUP: changed"));
  }
  // Stopped: stored, nothing started.
  EXPECT_EQ(ok("pendra_routing_group", {{"kind", "fallback"}}), json("fallback"));
  EXPECT_FALSE(running());
  // Back to "single", so that the change made while running has "single" as its old kind too.
  EXPECT_EQ(ok("pendra_routing_group", {{"kind", "single"}}), json("single"));

  // Running: the same kind again still logs and restarts the engine.
  ASSERT_TRUE(ok("pendra_connect", {{"nodeId", up_id}}).is_string());
  koru_common::log::Capture logs;
  EXPECT_EQ(ok("pendra_routing_group", {{"kind", "single"}}), json("single"));
  // The loop alone would pass with no matching record, so the flag proves that one was seen.
  bool logged = false;
  for (const auto& r : logs.records()) {
    if (r.message != "GROUP: changed") continue;
    logged = true;
    // Both fields must exist before the next lines dereference them.
    ASSERT_TRUE(r.field("old") && r.field("new"));
    EXPECT_EQ(*r.field("old"), "single");
    EXPECT_EQ(*r.field("new"), "single");
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(logs.contains(Level::Info, "CONNECT: restarting runtime"));
  EXPECT_TRUE(running());
  EXPECT_EQ(ok("pendra_state")["connected"], true);

  // A group is built around the selected node of the active subscription:
  // with another subscription active it cannot start, and says why.
  const std::string other = serve_subscription("other.txt", {ss_link(koru_test::free_port(), "elsewhere")});
  ASSERT_EQ(ok("pendra_subscription_add", {{"name", "T"}, {"url", other}}), json({{"count", 1}, {"skipped", json::array()}}));
  const std::string t = ok("pendra_subscriptions")[1]["id"];
  // The active profile is set in the store directly, which leaves "up" selected. Selecting a node
  // of T by command would have changed the selected node as well, and the refusal below has to
  // name "up".
  ASSERT_TRUE(run(svc->profiles->with(
      [&](tarvo_profile::ProfileStore& store) { return store.set_active_profile(t).has_value(); })));
  koru_common::log::Capture refusal;
  EXPECT_EQ(refused("pendra_routing_group", {{"kind", "url-test"}}),
            "路由组 url-test 无法启动：节点 up 不在当前激活的订阅中，请先在节点页连接该订阅中的节点");
  EXPECT_TRUE(refusal.contains(Level::Error, "GROUP: cannot start without the selected node"));
  // Connecting the node again selects it, and the group starts.
  ASSERT_TRUE(ok("pendra_connect", {{"nodeId", up_id}}).is_string());
  EXPECT_TRUE(running());
  EXPECT_EQ(ok("pendra_routing_group", {{"kind", "single"}}), json("single"));
}

TEST_F(ConnectionCommands, SelectLatencyAndAutoSelect) {
  build_with_nodes(false);
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  pendra_service::LatencySettings quick;
  // Bounds each TCP attempt to two seconds, so an unreachable node cannot hold the test for long.
  quick.tcp_limit = std::chrono::seconds(2);
  svc->rooms().selection.set_latency_settings(quick);

  // Selecting while disconnected records the choice and starts nothing.
  EXPECT_EQ(ok("pendra_node_select", {{"nodeId", down_id}}), json(nullptr));
  EXPECT_FALSE(running());
  EXPECT_EQ(refused("pendra_node_select", {{"nodeId", "nope"}}), "node nope not found in any profile");

  const json ms = ok("pendra_node_test_latency", {{"nodeId", up_id}});
  // The answer is the bare number of milliseconds, not an object. Its value depends on the
  // machine, so only the type is checked.
  EXPECT_TRUE(ms.is_number_unsigned()) << ms.dump();
  EXPECT_EQ(refused("pendra_node_test_latency", {{"nodeId", down_id}}), "节点入口不可达（TCP 连接失败或超时）");
  EXPECT_EQ(refused("pendra_node_test_latency", {{"nodeId", "nope"}}), "node nope not found in any profile");

  // The reachable node wins and becomes the selected one; still stopped.
  const json chosen = ok("pendra_auto_select");
  ASSERT_TRUE(chosen.is_object()) << chosen.dump();
  EXPECT_EQ(chosen.size(), 2u);
  // "down" was the recorded choice until now, so finding "up" here and in the toggle below shows
  // that auto-select changed the selection.
  EXPECT_EQ(chosen["node"], up_id);
  EXPECT_TRUE(chosen["latency_ms"].is_number_unsigned());
  EXPECT_FALSE(running());
  const json toggled = ok("pendra_proxy_toggle", {{"on", true}});
  ASSERT_TRUE(toggled.is_string());
  EXPECT_EQ(ok("pendra_state")["node_id"], up_id);
}

TEST_F(ConnectionCommands, AutoSelectWithNothingToTest) {
  build();
  EXPECT_EQ(refused("pendra_auto_select"), "没有节点可测速");
}

// Readers and lifecycle calls at once: every call answers, and the engine
// runs exactly when a node is current at the end.
TEST_F(ConnectionCommands, ConcurrentCallsAllAnswer) {
  build_with_nodes();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  const char* readers[] = {"pendra_state", "pendra_connections", "pendra_traffic", "pendra_tun_status",
                           "pendra_nodes", "pendra_subscriptions", "pendra_lan_status"};
  // The list is complete before the first call goes out: invoke gets a pointer to each call's
  // arguments, and a vector still growing would move them.
  std::vector<std::pair<std::string, json>> calls;
  // Each round adds seven reads and four lifecycle calls, 66 in all. Even rounds connect the
  // unreachable node and odd ones the reachable one; toggle is on in rounds 0 and 3 and off in the
  // others.
  for (int round = 0; round < 6; ++round) {
    for (const char* r : readers) calls.emplace_back(r, json::object());
    calls.emplace_back("pendra_connect", json{{"nodeId", round % 2 ? up_id : down_id}});
    calls.emplace_back("pendra_node_select", json{{"nodeId", up_id}});
    calls.emplace_back("pendra_routing_group", json{{"kind", "single"}});
    calls.emplace_back("pendra_proxy_toggle", json{{"on", round % 3 == 0}});
  }
  std::vector<std::future<pendra_app::Answer>> answers;
  for (const auto& [name, args] : calls) {
    // The callback shares the promise, which therefore outlives this loop step until the answer is
    // set.
    auto p = std::make_shared<std::promise<pendra_app::Answer>>();
    answers.push_back(p->get_future());
    ASSERT_TRUE(table.invoke(app, name, &args, [p](pendra_app::Answer a) { p->set_value(std::move(a)); }));
  }
  for (std::size_t i = 0; i < answers.size(); ++i)
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(120)), std::future_status::ready) << calls[i].first;
  // Which lifecycle call ends last is not fixed, so only relations that hold for any order are
  // checked, not a particular node.
  const json state = ok("pendra_state");
  EXPECT_EQ(state["engine_running"], !state["node_id"].is_null()) << state.dump();
  EXPECT_EQ(state["connected"], state["engine_running"]);
}

}  // namespace
