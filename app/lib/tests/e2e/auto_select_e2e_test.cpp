// Auto-select over many live nodes through the program, as the page asks
// for it: every node of the subscription is the same danted server on
// loopback (each with its own user, so none is folded into another), each
// test carries one GET of the check URL through its node, and the whole
// round answers within its bound with a score for every node. Nothing the
// tests started is left listening afterwards, and a single test right after
// still gets its turn.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::Home;
using pendra_test::answer;

class AutoSelect : public pendra_test::ProgramTest {
 protected:
  // danted on a free loopback port; 0 when it is missing.
  std::uint16_t start_danted() {
    const auto danted = koru_test::find_program("danted");
    if (!danted) return 0;
    std::uint16_t port = 0;
    dante_ = koru_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) {
      port = p;
      return koru_test::start_dante(*danted, dante_dir_, p);
    });
    return dante_ ? port : 0;
  }

  // The node ids that "AUTO-SELECT: scored" named in the program's log.
  static std::set<std::string> scored_in(const std::string& log) {
    std::set<std::string> ids;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("AUTO-SELECT: scored") == std::string::npos) continue;
      const auto at = line.find("node_id=");
      if (at == std::string::npos) continue;
      const auto from = at + std::string_view("node_id=").size();
      ids.insert(line.substr(from, line.find(' ', from) - from));
    }
    return ids;
  }

 private:
  koru_test::TempDir dante_dir_;
  std::unique_ptr<koru_test::Peer> dante_;
};

TEST_F(AutoSelect, ManyLiveNodesAllScoredWithinTheBound) {
  const std::uint16_t dante = start_danted();
  KORU_REQUIRE_PEER(dante != 0, "danted is not installed or does not start");
  constexpr std::size_t kNodes = 200;
  std::vector<std::string> links;
  for (std::size_t i = 0; i < kNodes; ++i)
    links.push_back(fmt::format("socks5://u{}:pw@127.0.0.1:{}#live-{}", i, dante, i));

  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Many", links);
  ASSERT_EQ(ids.size(), kNodes);
  const auto listening_before = p->listening_ports();

  // Each test's own bound is the temporary engine's 9 s; the round of all
  // of them must not come near the door's limit.
  const json chosen = p->call("pendra_auto_select", json::object(), 25s);
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump() << "\n" << p->output();
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), chosen["ok"]["node"].get<std::string>()) != ids.end())
      << chosen.dump();

  const std::set<std::string> scored = scored_in(pendra_test::read_file(pendra_test::log_file(home)));
  EXPECT_EQ(scored, std::set<std::string>(ids.begin(), ids.end()));

  // Every temporary engine stopped: no listener of theirs is left.
  const auto listening_after = p->listening_ports();
  EXPECT_EQ(std::set<std::uint16_t>(listening_after.begin(), listening_after.end()),
            std::set<std::uint16_t>(listening_before.begin(), listening_before.end()));
  // And the places are all back: one more test gets its turn at once.
  const json again = p->call("pendra_node_test_latency", {{"nodeId", ids.back()}}, 10s);
  EXPECT_TRUE(again.contains("ok") && again["ok"].is_number_unsigned()) << again.dump();
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
