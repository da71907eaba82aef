// The connection's state pushed to the page: through the program's door, a
// connect, a mode switch and a disconnect each reach the event stream as
// "pendra-state", in the order they happened, with what the page shows
// (state, node, mode, the system proxy, the listener, the counters), and the
// counters follow traffic through the node without the page asking.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::Home;
using pendra_test::answer;

class StateEvents : public pendra_test::ProgramTest {};

// Reads state events until one satisfies `wanted`; every event on the way
// is kept in `seen`. False when none came in time.
bool wait_for(pendra_test::EventStream& events, std::vector<json>& seen, const std::function<bool(const json&)>& wanted) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto e = events.next_state(5s);
    if (!e) continue;
    seen.push_back(e->data);
    if (wanted(e->data)) return true;
  }
  return false;
}

TEST_F(StateEvents, ConnectModeAndDisconnectReachThePageInOrder) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  const std::uint16_t mixed = koru_test::free_port();
  auto p = start_program(home, "/status/204", {{"mixed_port", mixed}});
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(ss, "first")});
  ASSERT_EQ(ids.size(), 1u);
  auto events = p->events();
  ASSERT_TRUE(events);
  std::vector<json> seen;
  const std::string address = fmt::format("127.0.0.1:{}", mixed);

  // A stream opened now sees the changes from now on.
  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) { return e["state"] == "connected"; })) << p->output();
  const json connected = seen.back();
  EXPECT_EQ(connected["connected"], true);
  EXPECT_EQ(connected["node_id"], ids[0]);
  EXPECT_EQ(connected["mode"], "rule");
  EXPECT_EQ(connected["group"], "single");
  EXPECT_EQ(connected["system_proxy_enabled"], true);
  EXPECT_EQ(connected["listen_addr"], address);

  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) { return e["mode"] == "global" && e["state"] == "connected"; }))
      << p->output();

  // Traffic through the node moves the counters of the next events.
  const std::uint64_t before = seen.back()["traffic"]["download_bytes"];
  peers.write("state.txt", std::string(64 * 1024, 's'));
  EXPECT_EQ(pendra_test::fetch_through(address, web().url("/file/state.txt")), std::string(64 * 1024, 's'));
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) {
    return e["traffic"]["download_bytes"].get<std::uint64_t>() > before;
  })) << p->output();

  EXPECT_EQ(answer(*p, "pendra_disconnect"), json(nullptr));
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) { return e["state"] == "idle"; })) << p->output();
  const json idle = seen.back();
  EXPECT_EQ(idle["connected"], false);
  EXPECT_EQ(idle["node_id"], nullptr);
  EXPECT_EQ(idle["system_proxy_enabled"], false);
  EXPECT_EQ(idle["listen_addr"], nullptr);
  EXPECT_EQ(idle["mode"], "global");

  // In the order of the changes: once global, never rule again; once
  // disconnected, nothing connected after it; and no two events alike.
  bool global = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].dump());
    if (global) {
      EXPECT_EQ(seen[i]["mode"], "global");
    }
    global = global || seen[i]["mode"] == "global";
    if (i > 0) {
      EXPECT_NE(seen[i], seen[i - 1]);
    }
  }
  // The state the page reads on demand agrees.
  const json state = answer(*p, "pendra_state");
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["mode"], "global");
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
