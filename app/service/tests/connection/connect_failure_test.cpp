// The connect's refusals: each failure of the flow carries its failure code
// as the kind beside its exact text, and the log names the same cause; a
// routing group that cannot start says which member stops it. A refused
// connect leaves no node remembered for the next start.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/log.hpp>
#include <koru_test/require_peer.hpp>

#include "pendra_service/rooms/settings.hpp"
#include "support/service_peers.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using tarvo_node::Node;
using tarvo_node::ProtocolKind;

class ConnectRefusal : public ::testing::Test, public pendra_service_test::ServiceWithPeers {};

// A node no back end of this build carries.
Node unsupported(std::string id) {
  Node n = engine_test::upstream_node(ProtocolKind::Socks5, 1, id);
  n.protocol = ProtocolKind::Direct;
  return n;
}
// A VMess node without its user id, as a broken subscription entry gives.
Node vmess_without_id(std::string id) {
  Node n = engine_test::upstream_node(ProtocolKind::Socks5, 1, id);
  n.protocol = ProtocolKind::Vmess;
  n.credentials.uuid.clear();
  return n;
}

TEST_F(ConnectRefusal, EachRefusalCarriesItsCodeAndItsCauseIsLogged) {
  auto a = start_dante("a");
  KORU_REQUIRE_PEER(a, "danted is not installed or does not start");
  const std::uint16_t taken = engine_test::free_port();
  struct Case {
    const char* name;
    std::vector<Node> nodes;  // the first is connected
    std::string group;
    std::optional<std::uint16_t> http_port;
    std::string text;  // the exact text; empty: checked for the port alone
    std::string kind;
    std::string logged;  // the error the log names
  } cases[] = {
      {"no back end",
       {unsupported("lone")},
       "single",
       std::nullopt,
       fmt::format("当前内核不支持协议 {}", protocol_text(ProtocolKind::Direct)),
       "CONFIG_INVALID",
       "CONNECT: no backend for protocol"},
      {"a group member the core cannot take",
       {a->node, vmess_without_id("other")},
       "url-test",
       std::nullopt,
       "路由组 url-test 无法启动：missing required credential field `uuid` for VMess",
       "CONFIG_INVALID",
       "CONNECT: configuration refused"},
      {"the same node alone: the hint",
       {vmess_without_id("alone")},
       "single",
       std::nullopt,
       "节点配置无效，请检查节点信息后重试。",
       "CONFIG_INVALID",
       "CONNECT: configuration refused"},
      {"a port another program holds",
       {a->node},
       "single",
       taken,
       "",
       "PORT_IN_USE",
       "CONNECT: engine start FAILED"},
      {"the same in a group",
       {a->node},
       "fallback",
       taken,
       "",
       "PORT_IN_USE",
       "CONNECT: engine start FAILED"},
  };
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), taken});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.nodes, [&](ServiceInputs& in) { in.settings.http_port = c.http_port; });
    service->rooms().connection.set_routing_group(c.group);
    log::Capture capture;
    auto refused = run(service->rooms().connection.connect_node(c.nodes.front(), false));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused) << refused->value();
    const Refusal& r = refused->error();
    if (c.text.empty())
      EXPECT_NE(r.text.find(std::to_string(taken)), std::string::npos) << r.text;
    else
      EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.kind, c.kind) << r.text;
    EXPECT_EQ(service->rooms().settings.snapshot().last_node_id, std::nullopt);
    EXPECT_EQ(load_app_settings(dir.path()).last_node_id, std::nullopt);
    EXPECT_EQ(capture.count(log::Level::Error, c.logged), 1u);
    EXPECT_EQ(service->rooms().connection.state(), ConnectionState::Failed);
    ASSERT_TRUE(run(service->rooms().connection.running()));
    EXPECT_FALSE(*run(service->rooms().connection.running()));
    EXPECT_EQ(service->rooms().connection.current_node(), std::nullopt);
  }
}

// What is not a failure of the connect itself is its text alone.
TEST_F(ConnectRefusal, ANodeThatIsNotThereHasNoCode) {
  build({});
  auto refused = run(service->rooms().connection.connect("nope"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text, "node nope not found in any profile");
  EXPECT_EQ(refused->error().kind, "");
}

}  // namespace
}  // namespace pendra_service
