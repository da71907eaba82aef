// The connection's state pushed to the page: through the program's door, a
// connect, a mode switch and a disconnect each reach the event stream as
// "pendra-state", in the order they happened, with what the page shows
// (state, node, mode, the system proxy, the listener, the counters), and the
// counters follow traffic through the node without the page asking. A back
// end that dies (the Xray child killed) reaches the page as a failed
// connection the same way, before anyone asks for the state.

#include <signal.h>
#include <sys/types.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "koru_test/require_peer.hpp"
#include "support/fake_xray.hpp"
#include "support/program_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::answer;
using pendra_test::Home;
using pendra_test::PendraProcess;

class StateEvents : public pendra_test::ProgramTest {};

// The children of `parent` (any of its threads) running `exe`.
std::vector<pid_t> children_running(pid_t parent, const std::filesystem::path& exe) {
  std::vector<pid_t> found;
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(exe, ec);
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      std::error_code link_ec;
      const auto running = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", child), link_ec);
      if (!link_ec && running == wanted) found.push_back(child);
    }
  }
  return found;
}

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

// The Xray child killed under a connection: without any command the page's
// stream says the connection failed, and the state it then reads agrees;
// nothing says connected until a new connect.
TEST_F(StateEvents, ABackEndThatDiesReachesThePageUnasked) {
  Home home;
  const auto bin = home.root() / "xray-bin";
  pendra_service_test::install_fake_xray(bin);
  PendraProcess::Options options;
  options.env = {{"XRAY_BIN_DIR", bin.string()}};
  auto p = start_program(home, "/status/204", json::object(), options);
  ASSERT_TRUE(p);
  // A node only Xray serves (VLESS over XHTTP).
  const auto ids = subscribe(
      *p, "X",
      {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + std::to_string(koru_test::free_port()) +
       "?type=xhttp&path=%2Fx&security=none#x"});
  ASSERT_EQ(ids.size(), 1u);
  auto events = p->events();
  ASSERT_TRUE(events);
  std::vector<json> seen;
  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) { return e["state"] == "connected"; }))
      << p->output();
  ASSERT_EQ(answer(*p, "pendra_state")["backend"], "xray");

  const auto children = children_running(p->pid(), bin / "xray");
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  const std::size_t before_kill = seen.size();
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) { return e["state"] == "failed"; })) << p->output();
  const json failed = seen.back();
  EXPECT_EQ(failed["connected"], false);
  EXPECT_EQ(failed["node_id"], ids[0]);
  EXPECT_EQ(failed["listen_addr"], nullptr);
  for (std::size_t i = before_kill; i < seen.size(); ++i)
    EXPECT_NE(seen[i]["state"], "connected") << seen[i].dump();

  const json state = answer(*p, "pendra_state");
  EXPECT_EQ(state["listen_addr"], nullptr);
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["engine_running"], false);
  EXPECT_EQ(state["backend"], nullptr);
  EXPECT_EQ(state["last_error"], "xray backend exited (code 137)");
  EXPECT_EQ(state["engine_status"], "Failed: xray backend exited (code 137)");
  EXPECT_TRUE(pendra_test::eventually([&] {
    return pendra_test::occurrences(pendra_test::read_file(pendra_test::log_file(home)),
                                    "CONNECTION: back end ended by itself") == 1;
  }));
  // Nothing more came that says otherwise.
  while (auto e = events->next_state(1s)) EXPECT_NE(e->data["state"], "connected") << e->data.dump();

  // A new connect brings it back.
  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  ASSERT_TRUE(wait_for(*events, seen, [&](const json& e) { return e["state"] == "connected"; }))
      << p->output();
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
