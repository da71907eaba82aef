// pendra_net_diag through the table: a real engine connected to danted, the
// exit-IP lookup and the probe sites served by the scripted server on
// loopback.

#include <gtest/gtest.h>

#include <koru_test/require_peer.hpp>

#include "support/command_call.hpp"
#include "support/http_fixture.hpp"
#include "support/service_peers.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_app_test::call;
using pendra_app_test::text_of;

class NetDiag : public ::testing::Test, public pendra_service_test::ServiceWithPeers {
 protected:
  pendra_app::App app;
  pendra_app::CommandTable table = pendra_app::make_command_table();
  std::optional<tarvo_test::HttpFixture> server;
  std::optional<pendra_service_test::Dante> node;

  // A connected service whose diagnosis asks `lookup` and probes `probes`.
  void connect(std::string lookup, std::vector<pendra_service::NetDiagProbe> probes,
               std::optional<std::uint16_t> mixed_port = std::nullopt) {
    if (service) (void)run_void(service->rooms().connection.disconnect());
    build({node->node}, [&](pendra_service::ServiceInputs& in) {
      in.net_diag.lookup_base = std::move(lookup);
      in.net_diag.probes = std::move(probes);
      in.net_diag.timeout = 1500ms;
      if (mixed_port) in.settings.mixed_port = *mixed_port;
    });
    app.tasks = rt.executor();
    app.service = service;
    auto connected = run(service->rooms().connection.connect(node->node.id));
    ASSERT_TRUE(connected);
    ASSERT_TRUE(*connected) << connected->error();
  }
  pendra_app_test::Answered diag() { return call(table, app, "pendra_net_diag"); }
};

TEST_F(NetDiag, ReportsTheExitAndEachProbeInOrder) {
  server = tarvo_test::start_http_fixture(peers);
  KORU_REQUIRE_PEER(server, "python3 or the scripted HTTP server is missing");
  node = start_dante("a");
  KORU_REQUIRE_PEER(node, "danted is not installed or does not start");

  // The engine stopped: refused at once, nothing asked.
  build({node->node});
  app.tasks = rt.executor();
  app.service = service;
  EXPECT_EQ(text_of(diag()), "请先启动代理再运行诊断");
  EXPECT_TRUE(server->requests().empty());

  // The configured port is taken, so the engine listens elsewhere: the
  // diagnosis goes to the listener it really has.
  asio::io_context holder_io;
  asio::ip::tcp::acceptor holder(holder_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  connect(server->url("/region/HK"),
          {{"ok.example", server->url("/status/204")},
           {"missing.example", server->url("/status/404")},
           {"broken.example", server->url("/status/500")},
           {"moved.example", server->url("/redirect/2")},
           {"slow.example", server->url("/hold/5")}},
          holder.local_endpoint().port());
  auto report = diag();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["ip"], "127.0.0.1");
  EXPECT_EQ((*report)["country"], "");  // missing in the answer
  EXPECT_EQ((*report)["city"], "");
  EXPECT_EQ((*report)["isp"], "");
  const json& probes = (*report)["probes"];
  ASSERT_EQ(probes.size(), 5U);
  const std::pair<std::string, bool> expected[] = {{"ok.example", true},     {"missing.example", false},
                                                   {"broken.example", false}, {"moved.example", true},
                                                   {"slow.example", false}};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i]["host"], expected[i].first);
    EXPECT_EQ(probes[i]["ok"], expected[i].second) << expected[i].first;
    EXPECT_TRUE(probes[i]["ms"].is_number_unsigned());
  }
  EXPECT_GE(probes[4]["ms"].get<std::uint64_t>(), 1400U);  // the time limit, measured
  EXPECT_EQ(report->dump().find("\"city\""), 1U);          // keys in byte order
  // The lookup asked what the report needs.
  bool asked = false;
  for (const auto& r : server->requests())
    asked = asked || r["path"] == "/region/HK/json/?fields=status,query,country,city,isp";
  EXPECT_TRUE(asked);
}

TEST_F(NetDiag, LookupFailuresAreTheCommandsFailures) {
  server = tarvo_test::start_http_fixture(peers);
  KORU_REQUIRE_PEER(server, "python3 or the scripted HTTP server is missing");
  node = start_dante("a");
  KORU_REQUIRE_PEER(node, "danted is not installed or does not start");
  asio::io_context closed_io;
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor a(closed_io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::pair<std::string, std::string> cases[] = {
      {server->url("/page/100/plain"), "出口 IP 服务响应异常"},  // not JSON
      {server->url("/reject/200/x"), "出口 IP 查询失败"},       // no "status" "success"
      {server->url("/region/-"), "ok"},                          // no country code is no failure
      // The listener answers for an unreachable service: its error page is no JSON.
      {"http://127.0.0.1:" + std::to_string(closed_port), "出口 IP 服务响应异常"},
      {server->url("/hold/5"), "无法获取出口 IP（代理可能未正常工作）"},
  };
  for (const auto& [lookup, text] : cases) {
    SCOPED_TRACE(lookup);
    connect(lookup, {{"ok.example", server->url("/status/204")}});
    auto answer = diag();
    EXPECT_EQ(answer ? std::string("ok") : answer.error(), text);
  }
}

}  // namespace
