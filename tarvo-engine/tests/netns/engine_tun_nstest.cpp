// The engine with TUN on, in this program's own network namespace: the start
// creates the device, installs the split default routes, points the resolver
// file alone (the compiled DNS has no fake-IP pool) and proves readiness; the stop gives all of
// it back; a TUN start that fails rolls the whole start back.

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <thread>
#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <asio/streambuf.hpp>
#include <asio/read_until.hpp>
#include <asio/connect.hpp>

#include <koru_common/log.hpp>

#include "koru_test/netns_process.hpp"
#include "support/harness.hpp"
#include "tarvo_engine/compiler.hpp"
#include "tarvo_engine/engine.hpp"

namespace tarvo_engine {
namespace {

using engine_test::run;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using koru_test::command_output;
using koru_test::sh;

class EngineTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(koru_test::add_standin_uplink()) << "cannot set up the stand-in uplink";
  }

  std::string yaml() {
    ConnectOptions o;
    o.mixed_port = engine_test::free_port();
    o.dns_nameserver = "127.0.0.1";
    o.log_level = "warn";
    o.tun = true;
    auto compiled = compile_single_node(engine_test::direct_node(), "rule", std::nullopt, o);
    EXPECT_TRUE(compiled) << compiled.error();
    return compiled.value_or("");
  }

  EngineResult start(Engine& engine, const std::string& text) {
    auto r = run(rt, start_embedded_engine(engine, text, StartReason::InitialStart));
    EXPECT_TRUE(r) << "start did not finish";
    return r.value_or(koru_common::fail(EngineError{EngineError::Kind::Other, "no answer"}));
  }

  void stop(Engine& engine) {
    auto r = run(rt, stop_engine(engine));
    ASSERT_TRUE(r) << "stop did not finish";
    EXPECT_TRUE(*r) << r->error().message();
  }

  koru_common::runtime::Runtime rt{3};
  engine_test::HttpServer web{rt};
};

TEST_F(EngineTun, StartBuildsTheDeviceAndRoutesAndStopGivesThemBack) {
  const std::string resolv_before = read_file("/etc/resolv.conf");
  Engine engine(rt.executor());
  koru_common::log::Capture log;
  auto endpoint = start(engine, yaml());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(engine.state->status().kind, EngineStatus::Kind::Running);
  EXPECT_NE(::if_nametoindex("koru-tun"), 0u);
  // The ready line names the device and the scope of the routes.
  bool ready_logged = false;
  for (const auto& r : log.records()) {
    if (r.message != "TUN listener ready — koru-tun adapter created and routes installed") continue;
    ready_logged = true;
    EXPECT_EQ(r.line(), "INFO tarvo_engine::engine: " + r.message + " device=koru-tun route_scope=global");
  }
  EXPECT_TRUE(ready_logged);
  const std::string routes = command_output("ip route show");
  EXPECT_NE(routes.find("0.0.0.0/1 dev koru-tun"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev koru-tun"), std::string::npos) << routes;
  // Without fake-IP DNS nothing answers on loopback, so the resolver file stays.
  EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
  // The mixed face still serves beside the TUN one.
  const std::string proxy = "socks5h://" + endpoint->address;
  EXPECT_EQ(engine_test::curl(proxy, "http://127.0.0.1:" + std::to_string(web.port()) + "/"),
            engine_test::kHello);

  stop(engine);
  EXPECT_EQ(engine.state->status().kind, EngineStatus::Kind::Stopped);
  EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);
  EXPECT_EQ(command_output("ip route show").find("koru-tun"), std::string::npos);
  EXPECT_EQ(read_file("/etc/resolv.conf"), resolv_before);
}

// The mixed port and the TUN device hand their connections to one tunnel:
// one connection table lists both.
TEST_F(EngineTun, MixedAndTunConnectionsShareOneConnectionTable) {
  Engine engine(rt.executor());
  auto endpoint = start(engine, yaml());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // A CONNECT held open through the mixed port.
  asio::io_context io;
  asio::ip::tcp::socket mixed(io);
  mixed.connect(*engine.listen_addr);
  const std::string connect =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", web.port());
  asio::write(mixed, asio::buffer(connect));
  asio::streambuf head;
  asio::read_until(mixed, head, "\r\n\r\n");
  // A kernel client to an address the split routes send into the device: the
  // stack accepts it and the tunnel dials it (through the stand-in uplink,
  // where nothing answers, so it stays in the table while the dial waits).
  asio::ip::tcp::socket captured(io);
  captured.open(asio::ip::tcp::v4());
  captured.non_blocking(true);
  asio::error_code ec;
  captured.connect(asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.7"), 80), ec);
  captured.write_some(asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")), ec);
  const auto both = [&] {
    bool tun = false, mixed_seen = false;
    for (const auto& c : engine.connections_json()) {
      tun = tun || c["metadata"]["destinationIP"] == "203.0.113.7";
      mixed_seen = mixed_seen || c["metadata"]["destinationPort"] == web.port();
    }
    return tun && mixed_seen;
  };
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    seen = both();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << engine.connections_json().dump();
  mixed.close();
  captured.close();
  stop(engine);
}

TEST_F(EngineTun, RepeatedStartsAndStopsLeaveNothingBehind) {
  Engine engine(rt.executor());
  // One round first: the runtime's pools and the stack's globals are made once.
  ASSERT_TRUE(start(engine, yaml()));
  stop(engine);
  const std::size_t fds = engine_test::fd_count();
  const std::size_t threads = engine_test::thread_count();
  for (int i = 0; i < 5; ++i) {
    auto r = start(engine, yaml());
    ASSERT_TRUE(r) << "round " << i << ": " << r.error().message();
    // The stop before gave the name back: the device is not a "koru-tun-1".
    EXPECT_NE(::if_nametoindex("koru-tun"), 0u) << "round " << i;
    stop(engine);
  }
  EXPECT_EQ(engine_test::fd_count(), fds);
  EXPECT_EQ(engine_test::thread_count(), threads);
  EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);
}

TEST_F(EngineTun, AFailedTunStartFailsTheEngineAndReleasesItsListener) {
  // Full capture needs an interface for the core's own sockets; without a
  // default route there is none.
  ASSERT_TRUE(sh("ip route del default"));
  Engine engine(rt.executor());
  auto r = start(engine, yaml());
  ASSERT_FALSE(r);
  EXPECT_EQ(engine.state->status().kind, EngineStatus::Kind::Failed);
  EXPECT_NE(r.error().message().find("TUN 启动失败："), std::string::npos) << r.error().message();
  EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);
  EXPECT_FALSE(engine.core);
}

}  // namespace
}  // namespace tarvo_engine
