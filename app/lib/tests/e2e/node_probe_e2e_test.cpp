// The node probe's two kinds through the program, for a live node, a node
// whose server is down while its port still accepts (each connection is
// taken and closed at once) and a node whose port refuses. The latency
// test measures the node's entry and needs one real exchange through it:
// only the live node answers a latency; the accepting one fails with the
// exchange's words, the refusing one at its entry. The connect's check
// crosses the node: only the live node's check reaches the check host, and
// the other two connect with the page warned and the state saying that
// nothing leaves through them.

#include <gtest/gtest.h>

#include <algorithm>

#include "koru_test/loopback_server.hpp"
#include "koru_test/refusing_port.hpp"
#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::read_file;

class NodeProbe : public pendra_test::ProgramTest {
 protected:
  // The connect checks that reached the check host so far.
  std::size_t checks_arrived() {
    const auto asked = web().requests();
    return static_cast<std::size_t>(
        std::count_if(asked.begin(), asked.end(), [](const json& r) { return r["path"] == "/status/204"; }));
  }
};

TEST_F(NodeProbe, LatencyMeasuresTheEntryTheCheckCrossesTheNode) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  // Its server down, its port still taking connections: each is closed at once.
  koru_test::LoopbackServer down([](int) {});
  ASSERT_NE(down.port(), 0);
  koru_test::RefusingPort refusing;
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(ss, "live"), ss_link(down.port(), "down"),
                                          ss_link(refusing.port(), "refusing")});
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  auto events = p->events();
  ASSERT_TRUE(events);

  struct Case {
    const char* what;
    std::size_t node;
    std::string latency_error;  // empty: the latency test gives a figure
    bool crosses;               // the connect's check gets through the node
  };
  const Case cases[] = {
      {"a live node", 0, "", true},
      {"a node whose server is down while its port accepts", 1, "节点不可用：入口可连，但经节点的请求没有回应", false},
      {"a node whose port refuses", 2, "节点入口不可达（TCP 连接失败或超时）", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json latency = p->call("pendra_node_test_latency", {{"nodeId", ids[c.node]}});
    if (c.latency_error.empty())
      EXPECT_TRUE(latency.contains("ok") && latency["ok"].is_number_unsigned()) << latency;
    else
      EXPECT_EQ(latency, json({{"err", c.latency_error}}));

    const std::size_t before = checks_arrived();
    ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[c.node]}}).is_string()) << p->output();
    EXPECT_EQ(checks_arrived() - before, c.crosses ? 1u : 0u);
    if (!c.crosses) {
      auto warned = events->next();
      ASSERT_TRUE(warned) << p->output();
      EXPECT_EQ(warned->data["title"], "节点已连接但出站不通");
    }
    const json state = answer(*p, "pendra_state");
    EXPECT_EQ(state["node_id"], ids[c.node]);
    EXPECT_EQ(state["connected"], true);
    ASSERT_TRUE(state["egress_check"].is_object()) << state;
    EXPECT_EQ(state["egress_check"]["passed"], c.crosses) << state;
    EXPECT_EQ(state["egress_check"]["source"], "connect");
    EXPECT_EQ(state["egress_check"]["latency_ms"].is_number_unsigned(), c.crosses) << state;
  }
  ASSERT_EQ(answer(*p, "pendra_disconnect"), json(nullptr));
  EXPECT_EQ(answer(*p, "pendra_state")["egress_check"], json(nullptr));

  const std::string log = read_file(pendra_test::log_file(home));
  EXPECT_EQ(pendra_test::occurrences(log, "TEST: latency ok"), 1u) << log;
  EXPECT_EQ(pendra_test::occurrences(log, "TEST: latency failed"), 2u) << log;
  EXPECT_EQ(pendra_test::occurrences(log, "egress probe passed"), 1u) << log;
  EXPECT_EQ(pendra_test::occurrences(log, "egress probe failed"), 2u) << log;
  EXPECT_EQ(p->terminate(), 0) << p->output();
}


// What the program measures of a node on the live road reaches its
// intelligence: a connect's passed check and a latency test each become a
// node-latency event of that node, shown in the node memory with the
// node's baseline (its first figure); a second test within the node's report
// window is not counted again.
TEST_F(NodeProbe, MeasuredLatenciesReachTheNodeMemory) {
  const std::uint16_t first = start_ss(), second = start_ss();
  KORU_REQUIRE_PEER(first != 0 && second != 0, "ss-server is not installed or does not start");
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(first, "connected"), ss_link(second, "tested")});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));

  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  const json check = answer(*p, "pendra_state")["egress_check"];
  ASSERT_EQ(check["passed"], true) << check;
  const json tested = answer(*p, "pendra_node_test_latency", {{"nodeId", ids[1]}});
  ASSERT_TRUE(tested.is_number_unsigned()) << tested;
  ASSERT_TRUE(answer(*p, "pendra_node_test_latency", {{"nodeId", ids[1]}}).is_number_unsigned());

  const json memory = answer(*p, "pendra_intelligence")["node_memory"];
  const auto row = [&](const std::string& id) {
    for (const json& r : memory)
      if (r["node_id"] == id) return r;
    return json();
  };
  const json connected = row(ids[0]), measured = row(ids[1]);
  ASSERT_TRUE(connected.is_object()) << memory;
  ASSERT_TRUE(measured.is_object()) << memory;
  EXPECT_EQ(connected["latency_events"], 1) << connected;
  EXPECT_EQ(connected["baseline_ms"], check["latency_ms"]) << connected;
  EXPECT_EQ(measured["latency_events"], 1) << measured;
  EXPECT_EQ(measured["baseline_ms"], tested) << measured;
  EXPECT_EQ(connected["degradation_count"], 0);
  EXPECT_EQ(measured["recovery_count"], 0);
  ASSERT_EQ(answer(*p, "pendra_disconnect"), json(nullptr));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
