// The node a user picks, through the program as the page drives it: a
// connect from the nodes screen is the selection every other control finds
// (the proxy toggle, a routing group, the next start); connecting a node of
// another subscription makes that one active, so the first can be deleted,
// and the only one goes with its connection; a node whose check failed at
// its connect scores worse in auto-select.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::read_file;
using pendra_test::refusal;

class Selection : public pendra_test::ProgramTest {
 protected:
  // Two ss-server peers; false when ss-server is missing.
  bool two_servers() {
    ss1 = start_ss();
    ss2 = ss1 != 0 ? start_ss() : 0;
    return ss2 != 0;
  }
  std::uint16_t ss1 = 0, ss2 = 0;
};

TEST_F(Selection, AConnectedNodeIsWhatTheOtherControlsFind) {
  KORU_REQUIRE_PEER(two_servers(), "ss-server is not installed or does not start");
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(ss1, "first"), ss_link(ss2, "second")});
  ASSERT_EQ(ids.size(), 2u);

  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[1]}}).is_string()) << p->output();
  EXPECT_EQ(answer(*p, "pendra_disconnect"), json(nullptr));
  // The dashboard's switch (the tray's and the hotkey's too) connects it again.
  ASSERT_TRUE(answer(*p, "pendra_proxy_toggle", {{"on", true}}).is_string()) << p->output();
  EXPECT_EQ(answer(*p, "pendra_state")["node_id"], ids[1]);
  // A routing group is built around it.
  for (const char* group : {"url-test", "single"}) {
    EXPECT_EQ(answer(*p, "pendra_routing_group", {{"kind", group}}), json(group));
    const json state = answer(*p, "pendra_state");
    EXPECT_EQ(state["connected"], true) << group;
    EXPECT_EQ(state["node_id"], ids[1]) << group;
  }
  ASSERT_EQ(p->terminate(), 0) << p->output();

  // And the next start.
  p = start_program(home);
  ASSERT_TRUE(p);
  ASSERT_TRUE(answer(*p, "pendra_proxy_toggle", {{"on", true}}).is_string()) << p->output();
  EXPECT_EQ(answer(*p, "pendra_state")["node_id"], ids[1]);
  EXPECT_EQ(p->terminate(), 0);
}

TEST_F(Selection, SubscriptionsCanBeDeletedTheActiveOneLast) {
  KORU_REQUIRE_PEER(two_servers(), "ss-server is not installed or does not start");
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  subscribe(*p, "A", {ss_link(ss1, "a")});
  const auto b_nodes = subscribe(*p, "B", {ss_link(ss2, "b")});
  const json subs = answer(*p, "pendra_subscriptions");
  ASSERT_EQ(subs.size(), 2u);
  const std::string a = subs[0]["id"], b = subs[1]["id"];
  // At the next start the oldest subscription is the active one.
  ASSERT_EQ(p->terminate(), 0);
  p = start_program(home);
  ASSERT_TRUE(p);
  // The exact text, and the kind the page acts on beside it.
  EXPECT_EQ(p->call("pendra_subscription_delete", {{"id", a}}),
            (json{{"err", "无法删除当前激活的订阅（" + a + "）：请先切换到其他订阅再删除"}, {"kind", "SUBSCRIPTION_ACTIVE"}}));

  // Connecting B's node makes B the active one: A can go.
  const json addr = answer(*p, "pendra_connect", {{"nodeId", b_nodes[0]}});
  ASSERT_TRUE(addr.is_string()) << p->output();
  EXPECT_EQ(answer(*p, "pendra_subscription_delete", {{"id", a}}), json(nullptr));
  ASSERT_EQ(answer(*p, "pendra_subscriptions").size(), 1u);
  EXPECT_EQ(answer(*p, "pendra_state")["connected"], true);

  // The only one, confirmed on the page: its connection ends with it.
  EXPECT_EQ(answer(*p, "pendra_subscription_delete", {{"id", b}}), json(nullptr));
  EXPECT_EQ(answer(*p, "pendra_subscriptions"), json::array());
  const json state = answer(*p, "pendra_state");
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["node_id"], nullptr);
  EXPECT_EQ(state["system_proxy_enabled"], false);
  EXPECT_TRUE(pendra_test::fetch_through(addr.get<std::string>(), web().url("/status/204")).empty());
  ASSERT_EQ(p->terminate(), 0);

  // Nothing chosen any more, nothing remembered.
  EXPECT_EQ(json::parse(pendra_test::read_file(home.data() / "app_settings.json"))["last_node_id"], nullptr);
  p = start_program(home);
  ASSERT_TRUE(p);
  EXPECT_EQ(refusal(*p, "pendra_proxy_toggle", {{"on", true}}), "no active profile");
  EXPECT_EQ(p->terminate(), 0);
}

// Both nodes' entries answer, but the one whose check failed at its connect
// carries no exchange either: its latency test fails, auto-select never
// scores it, and the live node is chosen every round. (A node that passes
// its test after a failed check pays 200 ms on its score:
// NodeSelect.AutoSelectChoosesByCompositeScore.)
TEST_F(Selection, ANodeWhoseCheckJustFailedLosesATie) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  // "broken" takes connections (the web server's port) but speaks no Shadowsocks.
  const auto ids = subscribe(*p, "Home", {ss_link(web().port, "broken"), ss_link(ss, "good")});
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  auto events = p->events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  auto warned = events->next();
  ASSERT_TRUE(warned) << p->output();
  EXPECT_EQ(warned->data["title"], "节点已连接但出站不通");
  // The figures of one round, as the program logged them.
  struct Score {
    std::uint32_t rtt = 0, adjusted = 0;
  };
  const auto scores_of_round = [&](int round) {
    std::map<std::string, Score> scores;
    std::istringstream log(read_file(home.data() / "logs" / "tarvo-runtime.log"));
    int seen = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("AUTO-SELECT: scored") == std::string::npos) continue;
      if (seen++ != round) continue;  // one scored node a round
      const auto field = [&](std::string_view key) {
        const auto at = line.find(std::string(key) + "=");
        return at == std::string::npos ? std::string() : line.substr(at + key.size() + 1, line.find(' ', at) - at - key.size() - 1);
      };
      scores[field("node_id")] = {static_cast<std::uint32_t>(std::stoul("0" + field("rtt_ms"))),
                                  static_cast<std::uint32_t>(std::stoul("0" + field("adjusted_ms")))};
    }
    return scores;
  };
  for (int round = 0; round < 3; ++round) {
    const json chosen = answer(*p, "pendra_auto_select");
    const auto scores = scores_of_round(round);
    ASSERT_EQ(scores.size(), 1u) << round;
    EXPECT_EQ(scores.count(ids[0]), 0u) << round;
    EXPECT_EQ(scores.at(ids[1]).adjusted, scores.at(ids[1]).rtt) << round;
    EXPECT_EQ(chosen["node"], ids[1]) << round << " " << chosen.dump();
  }
  EXPECT_EQ(answer(*p, "pendra_state")["node_id"], ids[1]);
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
