// A connect that cannot start, through the program as the page drives it:
// the door's answer is the exact text with the failure's code as its kind,
// the log names the same cause, and the program goes on (the next connect,
// with the cause gone, runs). A routing group fails as a single node does.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::answer;
using pendra_test::Home;
using pendra_test::read_file;

class ConnectFailure : public pendra_test::ProgramTest {
 protected:
  static std::string log_of(const Home& home) {
    return read_file(home.data() / "logs" / "tarvo-runtime.log");
  }
};

TEST_F(ConnectFailure, ATakenPortIsNamedInTheAnswerAndTheLogForEveryGroup) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  // The mixed port moves to a free one when taken; an extra port is the
  // user's word and stays.
  const std::uint16_t mixed = koru_test::free_port(), http = koru_test::free_port();
  auto p = start_program(home, "/status/204", {{"mixed_port", mixed}, {"http_port", http}});
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(ss, "first"), ss_link(start_ss(), "second")});
  ASSERT_EQ(ids.size(), 2u);

  for (const char* group : {"single", "url-test", "fallback", "load-balance"}) {
    SCOPED_TRACE(group);
    ASSERT_EQ(answer(*p, "pendra_routing_group", {{"kind", group}}), json(group));
    std::size_t logged_before = pendra_test::occurrences(log_of(home), "CONNECT: engine start FAILED");
    {
      // Another program holds the listener's port.
      asio::io_context io;
      asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), http});
      const json refused = p->call("pendra_connect", {{"nodeId", ids[0]}});
      ASSERT_TRUE(refused.contains("err")) << refused.dump() << p->output();
      EXPECT_EQ(refused.value("kind", ""), "PORT_IN_USE") << refused.dump();
      const std::string text = refused["err"];
      EXPECT_NE(text.find(std::to_string(http)), std::string::npos) << text;
      const std::string log = log_of(home);
      EXPECT_EQ(pendra_test::occurrences(log, "CONNECT: engine start FAILED"), logged_before + 1) << log;
      const json state = answer(*p, "pendra_state");
      EXPECT_EQ(state["connected"], false);
      EXPECT_EQ(state["system_proxy_enabled"], false);
    }
    // The port is free again: the same connect runs.
    const json addr = answer(*p, "pendra_connect", {{"nodeId", ids[0]}});
    ASSERT_EQ(addr, json(fmt::format("127.0.0.1:{}", mixed))) << p->output();
    EXPECT_EQ(answer(*p, "pendra_disconnect"), json(nullptr));
  }
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

// Refusals before any engine starts: only the connect's own failures carry a
// code; a node that is not there is shown as text alone.
TEST_F(ConnectFailure, AnUnknownNodeIsTextAlone) {
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->call("pendra_connect", {{"nodeId", "nope"}}),
            (json{{"err", "node nope not found in any profile"}}));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
