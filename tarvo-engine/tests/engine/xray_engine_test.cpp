#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/ip/tcp.hpp>

#include <koru_common/log.hpp>
#include <koru_test/eventually.hpp>

#include "engine/xray_service.hpp"
#include "support/harness.hpp"
#include "tarvo_engine/engine.hpp"
#include "tarvo_engine/xray_cfg.hpp"

namespace tarvo_engine {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::NodeTls;
using tarvo_node::ProtocolKind;
using tarvo_node::TransportKind;
namespace {

using engine_test::run;
using namespace std::chrono_literals;

NodeTls insecure_tls(std::optional<std::string> sni) {
  NodeTls tls;
  tls.enabled = true;
  tls.insecure = true;
  tls.sni = std::move(sni);
  return tls;
}

Node vless_node(std::string id = "xnode-1") {
  Node n;
  n.id = std::move(id);
  n.name = "x-node";
  n.server = "127.0.0.1";
  n.port = 1;
  n.protocol = ProtocolKind::Vless;
  n.credentials.kind = CredentialKind::Vless;
  n.credentials.uuid = "0b7c6a63-2a3b-4c4d-9e5f-1a2b3c4d5e6f";
  return n;
}

class XrayEngine : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{3};
  engine_test::HttpServer web{rt};
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tarvo-xray-test-" + std::to_string(::getpid()));
  Engine engine{rt.executor()};

  XrayEngine() {
    engine.xray_work_root = root;
    engine.limits.xray_ready = 5s;
  }
  ~XrayEngine() override { std::filesystem::remove_all(root); }

  EngineResult start(const Node& node, std::uint16_t port, std::optional<std::string> pin = std::nullopt) {
    auto r = run(rt, start_xray_engine(engine, TARVO_FAKE_XRAY, std::move(pin), node, "direct", port,
                                       StartReason::InitialStart));
    EXPECT_TRUE(r) << "start did not finish";
    return r.value_or(koru_common::fail(EngineError{EngineError::Kind::Other, "no answer"}));
  }

  std::filesystem::path config_file(const Node& node) const {
    XrayBackend b;
    b.work_dir = root / "tarvo-xray";
    return XrayBackend::config_path(b, node.id);
  }

  static bool eventually(const std::function<bool()>& done) { return koru_test::eventually(done, 5s); }
};

TEST_F(XrayEngine, StartReadinessRelayAndStop) {
  const Node node = vless_node();
  const std::uint16_t port = engine_test::free_port();
  auto endpoint = start(node, port);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(endpoint->address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(engine.state->status(), EngineStatus::running(endpoint->address));
  ASSERT_TRUE(engine.xray && engine.xray->service);
  EXPECT_FALSE(engine.tunnel);

  // The secrets sit in a private folder, in a file only we can read.
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat((root / "tarvo-xray").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(config_file(node).c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address,
                              "http://127.0.0.1:" + std::to_string(web.port()) + "/"),
            engine_test::kHello);
  EXPECT_EQ(engine.connections_json(), nlohmann::json::array());

  const pid_t child = engine.xray->service->pid();
  std::atomic<int> ends{0};
  auto watch = engine.watch_backend_end([&](std::string_view) { ++ends; });
  koru_common::log::Capture capture;
  auto stopped = run(rt, stop_engine(engine));
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(engine.state->status(), EngineStatus::stopped());
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Info, "xray backend stopped"));
  EXPECT_FALSE(engine.xray);
  EXPECT_FALSE(std::filesystem::exists(config_file(node)));
  EXPECT_NE(::kill(child, 0), 0);  // reaped, gone
  EXPECT_EQ(ends.load(), 0);  // a stop is no end by itself
}

TEST_F(XrayEngine, ChildCrashWhileRunningFailsTheEngine) {
  const Node node = vless_node();
  auto endpoint = start(node, engine_test::free_port());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // The watch hears of the end without anyone reading the status.
  std::mutex mu;
  std::vector<std::string> told;
  auto watch = engine.watch_backend_end([&](std::string_view why) {
    std::lock_guard g(mu);
    told.emplace_back(why);
  });
  ::kill(engine.xray->service->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !told.empty();
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(told, std::vector<std::string>{"xray backend exited (code 137)"});
  }
  ASSERT_TRUE(eventually([&] { return engine.state->status().kind == EngineStatus::Kind::Failed; }));
  EXPECT_EQ(engine.state->status().display(), "Failed: xray backend exited (code 137)");
  EXPECT_EQ(engine.state->last_reason(), StartReason::UnexpectedExit);
  EXPECT_EQ(engine.status_report().status, "Failed: xray backend exited (code 137)");
  {
    std::lock_guard g(mu);
    EXPECT_EQ(told.size(), 1u);  // the report that finds it Failed tells nobody again
  }
  // A stop from Failed gives back the child record and the file.
  auto stopped = run(rt, stop_engine(engine));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(engine.xray);
  EXPECT_FALSE(std::filesystem::exists(config_file(node)));
  // And the engine starts again.
  auto again = start(node, engine_test::free_port());
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*run(rt, stop_engine(engine)));
}

// Someone else listens on the port: the child cannot bind and exits. The
// open port proves nothing, since the child is gone.
TEST_F(XrayEngine, ChildThatExitsEarlyIsNotReady) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  Node node = vless_node("node with/odd id");
  node.tls = insecure_tls("pin.test");
  {
    std::lock_guard lock(engine.pin_cache->mu);
    engine.pin_cache->entries["node with/odd id|pin.test"] = {"ab", std::chrono::steady_clock::now()};
  }
  auto r = start(node, taken.local_endpoint().port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "core startup failed: Xray 启动失败: xray not ready (check config/log)");
  EXPECT_EQ(engine.state->status().display(), "Failed: Xray 启动失败: xray not ready (check config/log)");
  EXPECT_TRUE(engine.pin_cache->entries.empty());
  EXPECT_FALSE(engine.xray);
  // The file was named by the id's hash and is gone with the failure.
  EXPECT_EQ(config_file(node).filename().string().size(), std::string("xray-.json").size() + 64);
  EXPECT_FALSE(std::filesystem::exists(config_file(node)));
}

TEST_F(XrayEngine, OutboundThatCannotBeBuiltStartsNothing) {
  Node node = vless_node();
  node.transport.emplace();
  node.transport->kind = TransportKind::Quic;
  node.tls = insecure_tls(std::nullopt);
  {
    std::lock_guard lock(engine.pin_cache->mu);
    engine.pin_cache->entries[node.id + "|127.0.0.1"] = {"ab", std::chrono::steady_clock::now()};
  }
  auto r = start(node, engine_test::free_port());
  ASSERT_FALSE(r);
  EXPECT_EQ(engine.state->status().display(),
            "Failed: Xray config: unsupported transport for xray outbound: Quic");
  EXPECT_EQ(engine.pin_cache->entries.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root / "tarvo-xray"));
}

TEST(XrayConfig, DocumentShapeAndPin) {
  Node node = vless_node();
  auto plain = xray_cfg::build_outbound(node);
  ASSERT_TRUE(plain);
  nlohmann::json unchanged = *plain;
  xray_cfg::pin_peer_cert(unchanged, "ff");
  EXPECT_EQ(unchanged, *plain);
  node.tls = insecure_tls("front.test");
  auto tls = xray_cfg::build_outbound(node);
  ASSERT_TRUE(tls);
  xray_cfg::pin_peer_cert(*tls, "ff");
  EXPECT_EQ((*tls)["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"], "ff");
  EXPECT_EQ((*tls)["streamSettings"]["tlsSettings"]["serverName"], "front.test");
  const auto doc = xray_cfg::build_document(*tls, "global", 4321);
  EXPECT_EQ(doc.size(), 4u);
  const auto& in = doc["inbounds"][0];
  EXPECT_EQ(in["tag"], "tarvo-in");
  EXPECT_EQ(in["listen"], "127.0.0.1");
  EXPECT_EQ(in["port"], 4321);
  EXPECT_EQ(in["protocol"], "mixed");
  EXPECT_EQ(in["sniffing"]["destOverride"], nlohmann::json::array({"http", "tls", "quic"}));
  EXPECT_EQ(doc["outbounds"].back(), (nlohmann::json{{"tag", "direct"}, {"protocol", "freedom"}}));
  EXPECT_EQ(doc["routing"]["rules"].back()["outboundTag"], "x-node");
  EXPECT_EQ(xray_cfg::routing_rules("direct", "x")[0]["outboundTag"], "direct");
}

}  // namespace
}  // namespace tarvo_engine
