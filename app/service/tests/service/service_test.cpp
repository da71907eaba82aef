// The service object end to end: connects through the embedded core to
// danted and tinyproxy on loopback and through the Xray stand-in, the
// egress probe against a local server, the system proxy on the fake
// registry, the rollback of every failing step, serialised lifecycle calls,
// and the connection history.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <tarvo_runtime/traffic_config.hpp>

#include "koru_test/peer_process.hpp"
#include "koru_test/require_peer.hpp"
#include "pendra_service/locks.hpp"
#include "pendra_service/rooms/settings.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_xray.hpp"
#include "support/harness.hpp"
#include "support/profile_with_nodes.hpp"
#include "support/service_inputs.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pendra_service {
namespace {

using namespace std::chrono_literals;
using tarvo_profile_test::p1_row;
using tarvo_node::Node;
using tarvo_node::ProtocolKind;
namespace sysproxy = tarvo_runtime::sysproxy;

// Answers every request with a fixed status and an empty body.
class StatusServer {
 public:
  explicit StatusServer(int status) : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), status_(status) {
    thread_ = std::thread([this] { serve(); });
  }
  ~StatusServer() {
    stopping_ = true;
    asio::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/generate_204", acceptor_.local_endpoint().port()); }
  int hits() const { return hits_; }

 private:
  void serve() {
    while (!stopping_) {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) continue;
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n", ec);
      if (ec) continue;
      ++hits_;
      const std::string reply =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_);
      asio::write(s, asio::buffer(reply), ec);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int status_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

class Sink final : public UiEventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard g(mu);
    events.push_back({std::string(event), payload});
  }
  std::vector<std::pair<std::string, nlohmann::json>> taken() {
    std::lock_guard g(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

Node peer_node(ProtocolKind kind, std::uint16_t port, std::string name) {
  return engine_test::upstream_node(kind, port, std::move(name));
}

// The real controller over the test's registry, counting the changes asked
// of it; `refuse` fails every enable before it reaches the registry.
class CountingProxyController final : public tarvo_runtime::SystemProxyController {
 public:
  explicit CountingProxyController(tarvo_runtime::RegistryBackend& registry)
      : inner_(tarvo_runtime::make_system_proxy_controller(registry)) {}
  tarvo_runtime::TrafficResult<void> enable(const std::string& address) override {
    ++enables;
    if (refuse)
      return koru_common::fail(
          tarvo_runtime::TrafficError{tarvo_runtime::TrafficError::Kind::SystemProxyFailed, "refused here"});
    return inner_->enable(address);
  }
  tarvo_runtime::TrafficResult<void> disable_if_owned() override { return inner_->disable_if_owned(); }
  tarvo_runtime::TrafficResult<tarvo_runtime::SystemProxyStatus> status() override { return inner_->status(); }
  tarvo_runtime::TrafficResult<void> restore() override {
    ++restores;
    return inner_->restore();
  }
  std::atomic<int> enables{0}, restores{0};
  std::atomic<bool> refuse{false};

 private:
  std::shared_ptr<tarvo_runtime::SystemProxyController> inner_;
};

class Service : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{3};
  pendra_service_test::TempDir dir{"service"};
  koru_test::TempDir peers;
  engine_test::HttpServer web{rt};
  StatusServer ok204{204};
  tarvo_runtime::testing::FakeRegistry registry;
  std::shared_ptr<tarvo_engine::Engine> engine = std::make_shared<tarvo_engine::Engine>(rt.executor());
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<PendraService> service;
  sysproxy::ProxySettings users_proxy;
  // The traffic runtime the start-up would hand over (none: the service
  // builds its controller over `registry`).
  std::optional<tarvo_runtime::TrafficRuntime> traffic;
  std::unique_ptr<koru_test::Peer> dante;
  std::uint16_t dante_port = 0;

  void SetUp() override {
    // The user's own proxy, which every disconnect and rollback must leave.
    ASSERT_TRUE(sysproxy::write_settings(registry, "10.9.9.9:3128", "", false));
    users_proxy = *sysproxy::read_settings(registry);
  }
  void TearDown() override {
    if (service) run(service->rooms().connection.disconnect());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto r = engine_test::run(rt, std::move(work), std::chrono::seconds(90));
    if (!r) ADD_FAILURE() << "did not finish";
    return std::move(*r);
  }
  void run(asio::awaitable<void> work) {
    auto wrap = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
      co_await std::move(w);
      co_return true;
    };
    EXPECT_TRUE(engine_test::run(rt, wrap(std::move(work)), std::chrono::seconds(90)));
  }

  bool start_dante() {
    auto danted = koru_test::find_program("danted");
    if (!danted) return false;
    dante = koru_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) {
      dante_port = p;
      return koru_test::start_dante(*danted, peers, p);
    });
    return dante != nullptr;
  }

  // A service over a store whose profile "p1" holds `nodes` (the first
  // active); `active_empty` makes an empty profile the active one.
  void build(std::vector<Node> nodes, bool active_empty = false, std::string test_url = {}) {
    auto store = std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(std::nullopt, nullptr));
    ASSERT_TRUE(store->insert(pendra_service_test::profile_with_nodes("p1", nodes)));
    ASSERT_TRUE(store->insert(tarvo_profile_test::make_profile("p0", "2024-05-02T10:00:00Z")));
    ASSERT_TRUE(store->set_active_profile(active_empty ? "p0" : "p1"));
    if (!nodes.empty() && !active_empty) {
      ASSERT_TRUE(store->set_active_node("p1", nodes.front().id));
    }
    ServiceInputs in;
    in.data_dir = dir.path();
    in.settings.mixed_port = engine_test::free_port();
    in.settings.api_port = 0;
    in.settings.dns_nameserver = "127.0.0.1";
    in.settings.log_level = "warn";
    in.settings.test_url = test_url.empty() ? ok204.url() : test_url;
    in.profiles = std::move(store);
    in.engine = engine;
    in.registry = &registry;
    in.traffic = traffic;
    service = std::make_shared<PendraService>(std::move(in));
    service->set_event_sink(sink);
    // Global: loopback destinations too go through the node.
    ASSERT_TRUE(service->rooms().connection.persist_proxy_strategy("global"));
  }

  std::string web_url() const { return fmt::format("http://127.0.0.1:{}/", web.port()); }
  bool proxy_is_ours() { return sysproxy::is_own_proxy(registry).value_or(false); }
  bool proxy_is_users() { return sysproxy::read_settings(registry).value() == users_proxy && !proxy_is_ours(); }
  std::size_t warns() {
    std::size_t n = 0;
    for (auto& [name, p] : sink->taken()) n += name == "tarvo-event" && p["kind"] == "warn";
    return n;
  }
};

// SOCKS5 (danted) and HTTP (tinyproxy) nodes: the address answers curl on
// both faces, the probe passes without a warning, the proxy is ours while
// connected and the user's afterwards, the node is remembered.
TEST_F(Service, ConnectThroughDebianPeersAndDisconnect) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  auto tinyproxy = koru_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy, "tinyproxy is not installed");
  const std::uint16_t tp_port = koru_test::free_port();
  const auto conf = peers.write("tinyproxy.conf", fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\n"
                                                              "Timeout 60\nAllow 127.0.0.1\nMaxClients 20\n",
                                                              tp_port));
  auto tp = koru_test::Peer::start({*tinyproxy, "-d", "-c", conf.string()}, peers.path() / "tinyproxy.log");
  ASSERT_TRUE(tp);
  ASSERT_TRUE(koru_test::accepting(tp_port));

  const Node socks = peer_node(ProtocolKind::Socks5, dante_port, "dante");
  const Node http = peer_node(ProtocolKind::Http, tp_port, "tinyproxy");
  build({socks, http});

  for (const Node* node : {&socks, &http}) {
    SCOPED_TRACE(node->name);
    auto addr = run(service->rooms().connection.connect(node->id));
    ASSERT_TRUE(addr) << addr.error();
    EXPECT_EQ(engine_test::curl("http://" + *addr, web_url()), engine_test::kHello);
    EXPECT_EQ(engine_test::curl("socks5h://" + *addr, web_url()), engine_test::kHello);
    EXPECT_TRUE(proxy_is_ours());
    EXPECT_NE(sysproxy::read_settings(registry)->server.find(*addr), std::string::npos);
    // The node goes by its profile's row.
    EXPECT_EQ(service->rooms().connection.current_node(), p1_row(*node));
    EXPECT_EQ(load_app_settings(dir.path()).last_node_id, p1_row(*node));
    EXPECT_EQ(warns(), 0U);
    const auto state = run(service->state());
    ASSERT_TRUE(state.egress_check);
    EXPECT_TRUE(state.egress_check->passed);
    EXPECT_TRUE(state.egress_check->latency_ms);
  }
  EXPECT_GE(ok204.hits(), 2);
  // The requests went through danted, which names the connects it passed.
  EXPECT_NE(pendra_service_test::slurp(peers.path() / "danted.log").find(std::to_string(web.port())),
            std::string::npos);

  // Already connected: the same address, nothing restarted; with force the
  // engine is restarted.
  const auto started = engine->started_at;
  auto again = run(service->rooms().connection.connect(http.id));
  ASSERT_TRUE(again);
  EXPECT_EQ(engine->started_at, started);
  ASSERT_TRUE(run(service->rooms().connection.reconnect_current()));
  EXPECT_NE(engine->started_at, started);
  EXPECT_TRUE(proxy_is_ours());

  run(service->rooms().connection.disconnect());
  EXPECT_FALSE(engine->is_running());
  EXPECT_FALSE(service->rooms().connection.current_node());
  EXPECT_TRUE(proxy_is_users());
  // Disconnect with nothing running still restores and clears.
  run(service->rooms().connection.disconnect());
  EXPECT_TRUE(proxy_is_users());
}

// A stopped peer, or a probe URL answering 404: the connect succeeds and the
// page gets the "warn" event naming the node and the URL; the state keeps
// the failed check until the disconnect, and the stability figures count it.
TEST_F(Service, FailedEgressWarnsButConnects) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  StatusServer missing{404};
  const Node socks = peer_node(ProtocolKind::Socks5, dante_port, "dante");
  struct Case {
    std::string what;
    std::string url;
    bool stop_peer;
  };
  for (const Case& c : {Case{"404", missing.url(), false}, Case{"stopped peer", ok204.url(), true}}) {
    SCOPED_TRACE(c.what);
    sink->events.clear();
    build({socks}, false, c.url);
    if (c.stop_peer) dante->stop();
    auto addr = run(service->rooms().connection.connect(socks.id));
    ASSERT_TRUE(addr) << addr.error();
    ASSERT_EQ(warns(), 1U);
    const nlohmann::json payload = sink->taken().front().second;
    EXPECT_EQ(payload["title"], "节点已连接但出站不通");
    EXPECT_NE(payload["detail"].get<std::string>().find("dante"), std::string::npos);
    EXPECT_NE(payload["detail"].get<std::string>().find(c.url), std::string::npos);
    EXPECT_TRUE(payload["action"].is_null());
    EXPECT_TRUE(proxy_is_ours());
    const auto state = run(service->state());
    EXPECT_TRUE(state.connected);
    EXPECT_FALSE(state.last_error);
    ASSERT_TRUE(state.egress_check);
    EXPECT_FALSE(state.egress_check->passed);
    EXPECT_EQ(state.egress_check->target, c.url);
    EXPECT_TRUE(state.egress_check->through_node);
    EXPECT_EQ(to_json(state)["egress_check"]["passed"], false);
    const auto health = service->rooms().selection.stability().assess();
    EXPECT_EQ(health.failure_count, 1u);
    EXPECT_EQ(health.success_rate, 0.0);
    run(service->rooms().connection.disconnect());
    EXPECT_FALSE(run(service->state()).egress_check);
  }
}

// Every change of the system proxy goes through the traffic runtime's
// controller: connect, disconnect and the exit's restore; one it refuses
// leaves the registry as the user had it.
TEST_F(Service, TheSystemProxyChangesOnlyThroughTheRuntimesController) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  const Node socks = peer_node(ProtocolKind::Socks5, dante_port, "dante");
  auto controller = std::make_shared<CountingProxyController>(registry);
  traffic = tarvo_runtime::TrafficRuntime::make(controller, nullptr, nullptr, dir / "traffic_config.json");
  build({socks});

  auto addr = run(service->rooms().connection.connect(socks.id));
  ASSERT_TRUE(addr) << addr.error();
  EXPECT_EQ(controller->enables.load(), 1);
  EXPECT_TRUE(proxy_is_ours());
  EXPECT_EQ(controller->status()->owned, true);
  run(service->rooms().connection.disconnect());
  EXPECT_EQ(controller->restores.load(), 1);
  EXPECT_TRUE(proxy_is_users());

  ASSERT_TRUE(run(service->rooms().connection.connect(socks.id)));
  ASSERT_TRUE(proxy_is_ours());
  EXPECT_TRUE(service->rooms().connection.restore_system_proxy());
  EXPECT_EQ(controller->restores.load(), 2);
  EXPECT_TRUE(proxy_is_users());
  run(service->rooms().connection.disconnect());

  controller->refuse = true;
  auto refused = run(service->rooms().connection.connect(socks.id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "系统代理设置失败，请检查网络设置后重试。");
  EXPECT_EQ(controller->enables.load(), 3);
  EXPECT_FALSE(engine->is_running());
  EXPECT_TRUE(proxy_is_users());
  EXPECT_FALSE(sysproxy::marker_present(registry));
}

// Each failing step, taken from a running connection: the text, and the
// engine stopped, no current node, the user's proxy back.
TEST_F(Service, RollbackOfEveryFailingStep) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  const Node good = peer_node(ProtocolKind::Socks5, dante_port, "dante");
  Node unknown = good;
  unknown.id = "odd";
  unknown.protocol = ProtocolKind::Unknown;
  Node xhttp = good;
  xhttp.id = "xh";
  xhttp.protocol = ProtocolKind::Vless;
  xhttp.credentials.kind = tarvo_node::CredentialKind::Vless;
  xhttp.credentials.uuid = "0b7c6a63-2a3b-4c4d-9e5f-1a2b3c4d5e6f";
  xhttp.transport = tarvo_node::NodeTransport{};
  xhttp.transport->kind = tarvo_node::TransportKind::Xhttp;

  Node refused_node = good;  // what the compiler refuses
  refused_node.id = "bad-uuid";
  refused_node.protocol = ProtocolKind::Vless;
  refused_node.credentials.kind = tarvo_node::CredentialKind::Vless;
  refused_node.credentials.uuid = "not-a-uuid";
  auto activate_other = [&] {
    ASSERT_TRUE(run(service->profiles->with(
        [](tarvo_profile::ProfileStore& store) { return store.set_active_profile("p0").has_value(); })));
  };

  const auto no_xray = peers.path() / "no-xray";
  std::filesystem::create_directories(no_xray);
  ::setenv("XRAY_BIN_DIR", no_xray.c_str(), 1);

  struct Case {
    std::string what;
    Node node;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no back end", unknown, [] {}, "当前内核不支持协议 unknown"},
      {"Xray missing", xhttp, [] {}, "Xray 内核缺失：未找到 xray.exe"},
      {"configuration refused", refused_node, [] {}, "节点配置无效，请检查节点信息后重试。"},
      {"group without the selected node", good,
       [&] {
         service->rooms().connection.set_routing_group("url-test");
         activate_other();
       },
       "路由组 url-test 无法启动：节点 dante 不在当前激活的订阅中，请先在节点页连接该订阅中的节点"},
      {"engine start fails", good, [&] { engine->limits.loader_wait = 0ms; }, ""},
      {"proxy marker refused", good,
       [&] { registry.failing_keys.insert(std::string(tarvo_runtime::kMarkerKey)); },
       "系统代理设置失败，请检查网络设置后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build({good}, /*active_empty=*/true);
    engine->limits = tarvo_engine::EngineLimits{};
    registry.failing_writes.clear();
    registry.failing_keys.clear();
    ASSERT_TRUE(run(service->rooms().connection.connect(good.id)));
    ASSERT_TRUE(proxy_is_ours());
    c.arrange();
    auto r = run(service->rooms().connection.connect_node(c.node, /*force=*/true));
    ASSERT_FALSE(r);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_FALSE(engine->is_running());
    EXPECT_FALSE(service->rooms().connection.current_node());
    registry.failing_keys.clear();
    EXPECT_TRUE(proxy_is_users());
    EXPECT_EQ(load_app_settings(dir.path()).last_node_id, p1_row(good));
  }
  ::unsetenv("XRAY_BIN_DIR");

  // The proxy server refused from a disconnected state: the engine goes
  // again and the user's settings stay.
  build({good});
  registry.failing_writes.insert("ProxyServer");
  auto refused = run(service->rooms().connection.connect(good.id));
  registry.failing_writes.clear();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "系统代理设置失败，请检查网络设置后重试。");
  EXPECT_FALSE(engine->is_running());
  EXPECT_FALSE(service->rooms().connection.current_node());
  EXPECT_TRUE(proxy_is_users());

  // Failures before anything changed leave the connection as it was.
  build({good});
  ASSERT_TRUE(run(service->rooms().connection.connect(good.id)));
  auto missing = run(service->rooms().connection.connect("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "node nope not found in any profile");
  EXPECT_TRUE(engine->is_running());
  EXPECT_TRUE(proxy_is_ours());
  auto mode = run(service->rooms().connection.set_proxy_mode("Global"));
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(), "unsupported proxy strategy: Global");
  EXPECT_EQ(service->rooms().connection.current_node(), p1_row(good));
}

// The Xray road: a node only the child serves starts the stand-in, which
// relays curl to the loopback server.
TEST_F(Service, XrayRoadWithTheStandIn) {
  const auto bin = peers.path() / "xray-bin";
  pendra_service_test::install_fake_xray(bin);
  ::setenv("XRAY_BIN_DIR", bin.c_str(), 1);
  engine->xray_work_root = peers.path() / "xray-work";
  engine->limits.xray_ready = 5s;

  Node node;
  node.id = "xnode";
  node.name = "x-node";
  node.server = "127.0.0.1";
  node.port = 1;
  node.protocol = ProtocolKind::Vless;
  node.credentials.kind = tarvo_node::CredentialKind::Vless;
  node.credentials.uuid = "0b7c6a63-2a3b-4c4d-9e5f-1a2b3c4d5e6f";
  node.transport = tarvo_node::NodeTransport{};
  node.transport->kind = tarvo_node::TransportKind::Xhttp;
  build({node});
  ASSERT_TRUE(service->rooms().connection.persist_proxy_strategy("direct"));
  auto addr = run(service->rooms().connection.connect(node.id));
  ::unsetenv("XRAY_BIN_DIR");
  ASSERT_TRUE(addr) << addr.error();
  EXPECT_TRUE(engine->xray.has_value());
  EXPECT_EQ(engine_test::curl("socks5h://" + *addr, web_url()), engine_test::kHello);
  EXPECT_TRUE(proxy_is_ours());
  run(service->rooms().connection.disconnect());
  EXPECT_FALSE(engine->xray.has_value());
  EXPECT_TRUE(proxy_is_users());
}

// Toggle on and proxy mode: the active node, the mode file, the reconnect;
// a settings file that cannot be written does not fail the connect.
TEST_F(Service, ToggleAndProxyMode) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  const Node socks = peer_node(ProtocolKind::Socks5, dante_port, "dante");
  build({socks});

  // Disconnected: the mode only goes to the file.
  ASSERT_TRUE(run(service->rooms().connection.set_proxy_mode("direct")));
  EXPECT_EQ(service->rooms().connection.mode(), "direct");
  auto file = tarvo_runtime::TrafficConfig::load_from(dir / "traffic_config.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->traffic_mode, tarvo_runtime::TrafficMode::SystemProxy);
  EXPECT_FALSE(engine->is_running());

  // A settings file that cannot be written does not fail the connect.
  std::filesystem::create_directories(dir / "app_settings.json" / "in-the-way");
  auto addr = run(service->rooms().connection.connect_active());
  ASSERT_TRUE(addr) << addr.error();
  EXPECT_EQ(service->rooms().connection.current_node(), p1_row(socks));
  EXPECT_FALSE(service->rooms().settings.save());
  const auto started = engine->started_at;
  ASSERT_TRUE(run(service->rooms().connection.set_proxy_mode("rule")));
  EXPECT_NE(engine->started_at, started);  // applied by a reconnect
  EXPECT_EQ(service->rooms().connection.mode(), "rule");
}

// Two connects at once: the second starts only after the first returned.
TEST_F(Service, ConcurrentConnectsRunOneAfterTheOther) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  const Node a = peer_node(ProtocolKind::Socks5, dante_port, "a");
  const Node b = peer_node(ProtocolKind::Http, dante_port, "b");  // wrong protocol for danted: probe warns
  build({a, b});
  koru_common::log::Capture capture;
  auto f1 = asio::co_spawn(rt.executor(), service->rooms().connection.connect(a.id), asio::use_future);
  auto f2 = asio::co_spawn(rt.executor(), service->rooms().connection.connect(b.id), asio::use_future);
  ASSERT_EQ(f1.wait_for(90s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(90s), std::future_status::ready);
  ASSERT_TRUE(f1.get());
  ASSERT_TRUE(f2.get());
  // Serialised: the second finds the first's engine running and restarts it
  // only after the first has succeeded.
  std::vector<std::string> steps;
  for (const auto& r : capture.records()) {
    if (r.target == kServiceTarget &&
        (r.message == "CONNECT: engine started" || r.message == "CONNECT: SUCCESS" ||
         r.message == "CONNECT: restarting runtime"))
      steps.push_back(r.message);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"CONNECT: engine started", "CONNECT: SUCCESS",
                                             "CONNECT: restarting runtime", "CONNECT: engine started",
                                             "CONNECT: SUCCESS"}));
  EXPECT_TRUE(engine->is_running());
  const auto current = service->rooms().connection.current_node();
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current == p1_row(a) || *current == p1_row(b));
  EXPECT_TRUE(proxy_is_ours());
}

// 32 tasks of random lifecycle calls all return; afterwards the engine runs
// exactly when a node is current and the proxy is ours exactly then.
TEST_F(Service, StressOfRandomLifecycleCalls) {
  KORU_REQUIRE_PEER(start_dante(), "danted is not installed or does not start");
  const Node a = peer_node(ProtocolKind::Socks5, dante_port, "a");
  const Node b = peer_node(ProtocolKind::Socks5, dante_port, "b");
  build({a, b});
  std::atomic<int> returned{0};
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 32; ++t) {
    auto task = [](std::shared_ptr<PendraService> s, int seed, std::atomic<int>& done) -> asio::awaitable<void> {
      std::mt19937 rng(static_cast<unsigned>(seed));
      for (int i = 0; i < 4; ++i) {
        switch (rng() % 5) {
          case 0: {
            auto connecting = s->rooms().connection.connect(rng() % 2 ? "a-id" : "b-id");
            auto r = co_await std::move(connecting);
            (void)r;
            break;
          }
          case 1: {
            auto disconnecting = s->rooms().connection.disconnect();
            co_await std::move(disconnecting);
            break;
          }
          case 2: {
            auto reconnecting = s->rooms().connection.reconnect_current();
            auto r = co_await std::move(reconnecting);
            (void)r;
            break;
          }
          case 3: {
            auto toggling = s->rooms().connection.connect_active();
            auto r = co_await std::move(toggling);
            (void)r;
            break;
          }
          default: {
            auto switching = s->rooms().connection.set_proxy_mode(rng() % 2 ? "rule" : "global");
            auto r = co_await std::move(switching);
            (void)r;
          }
        }
      }
      ++done;
    };
    tasks.push_back(asio::co_spawn(rt.executor(), task(service, t, returned), asio::use_future));
  }
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(300s), std::future_status::ready);
  EXPECT_EQ(returned.load(), 32);
  const bool current = service->rooms().connection.current_node().has_value();
  EXPECT_EQ(engine->is_running(), current);
  EXPECT_EQ(proxy_is_ours(), current);
}

TEST(ServiceObject, FreshStateSecretsAndEvents) {
  koru_common::runtime::Runtime rt{1};
  pendra_service_test::TempDir dir{"fresh"};
  auto make = [&] {
    return std::make_shared<PendraService>(
        pendra_service_test::bare_inputs(dir.path(), std::make_shared<tarvo_engine::Engine>(rt.executor())));
  };
  auto one = make();
  EXPECT_FALSE(one->rooms().connection.tun_enabled());
  EXPECT_EQ(one->rooms().connection.routing_group(), "single");
  EXPECT_EQ(one->settings_path, dir / "app_settings.json");
  EXPECT_EQ(one->xray_dir, dir / "kernels" / "xray");

  // Before the window exists an event is dropped; after, it has all four
  // members.
  one->emit_ui_event("info", "early", "lost");
  auto sink = std::make_shared<Sink>();
  one->set_event_sink(sink);
  one->emit_ui_event("warn", "t", "d");
  one->emit_ui_event("info", "t2", "d2", "open");
  ASSERT_EQ(sink->events.size(), 2U);
  EXPECT_EQ(sink->events[0].first, "tarvo-event");
  EXPECT_EQ(sink->events[0].second, nlohmann::json::parse(R"({"kind":"warn","title":"t","detail":"d","action":null})"));
  EXPECT_EQ(sink->events[1].second["action"], "open");

  // The settings file is written whole; a failed write is reported.
  one->rooms().settings.update([](AppSettings& s) { s.last_node_id = "n1"; });
  ASSERT_TRUE(one->rooms().settings.save());
  EXPECT_EQ(load_app_settings(dir.path()).last_node_id, "n1");
  std::filesystem::create_directories(dir / "blocked");
  // A file in place of a folder below the data folder.
  auto in = pendra_service_test::bare_inputs(dir / "blocked" / "app_settings.json" / "x",
                                             std::make_shared<tarvo_engine::Engine>(rt.executor()));
  pendra_service_test::spill(dir / "blocked" / "app_settings.json", "x");
  PendraService broken(std::move(in));
  EXPECT_FALSE(broken.rooms().settings.save());
}

// Resolution: a profile's row by its own id; else profiles oldest first,
// and within one the first node that matches by id or by name (the ids of
// earlier versions). The node comes under its row id.
TEST(ServiceResolve, EarlierProfileAndFirstMatchWin) {
  koru_common::runtime::Runtime rt{1};
  pendra_service_test::TempDir dir{"resolve"};
  auto node = [](std::string id, std::string name) {
    Node n = engine_test::upstream_node(ProtocolKind::Socks5, 1080, "x");
    n.id = std::move(id);
    n.name = std::move(name);
    return n;
  };
  auto store = std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(std::nullopt, nullptr));
  auto add = [&](std::string id, std::string_view created, std::vector<Node> nodes) {
    ASSERT_TRUE(store->insert(pendra_service_test::profile_with_nodes(std::move(id), nodes, created)));
  };
  add("late", "2024-06-01T10:00:00Z", {node("key", "late-by-id")});
  add("early", "2024-05-01T10:00:00Z", {node("e1", "key"), node("key2", "e2"), node("e3", "key2")});
  ServiceInputs in;
  in.data_dir = dir.path();
  in.profiles = store;
  in.engine = std::make_shared<tarvo_engine::Engine>(rt.executor());
  auto s = std::make_shared<PendraService>(std::move(in));
  struct Case {
    std::string key;
    std::string want;  // the node's id, or the error
  };
  for (const Case& c : {Case{"key", "early/e1"}, Case{"key2", "early/key2"}, Case{"late-by-id", "late/key"},
                        Case{"late/key", "late/key"}, Case{"early/key2", "early/key2"},
                        Case{"early/key", "node early/key not found in any profile"},
                        Case{"KEY", "node KEY not found in any profile"}}) {
    auto got = engine_test::run(rt, s->rooms().connection.resolve_node(c.key));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got ? (*got)->id : got->error(), c.want) << c.key;
  }
}

TEST(ServiceLocks, OrderTable) {
  auto bit = [](LockRank r) { return 1U << static_cast<unsigned>(r); };
  struct Case {
    std::uint32_t held;
    LockRank next;
    bool allowed;
  };
  const Case cases[] = {
      {0, LockRank::Op, true},
      {bit(LockRank::Op), LockRank::Op, false},
      {bit(LockRank::Op), LockRank::Engine, true},
      {bit(LockRank::Op), LockRank::Profiles, true},
      {bit(LockRank::Op) | bit(LockRank::Profiles), LockRank::Engine, false},
      {bit(LockRank::Engine), LockRank::Profiles, false},
      {bit(LockRank::Engine), LockRank::Op, false},
      {bit(LockRank::Settings), LockRank::Engine, false},
      {bit(LockRank::Engine), LockRank::Settings, true},
      {bit(LockRank::Settings), LockRank::UserRules, true},
      {bit(LockRank::UserRules), LockRank::Settings, false},
      {bit(LockRank::ConnHistory), LockRank::ConnCounters, true},
      {bit(LockRank::ConnHistory), LockRank::ConnHistorySavedAt, true},
      {bit(LockRank::ConnHistorySavedAt), LockRank::ConnHistory, false},
      {bit(LockRank::ConnectionState), LockRank::SystemProxy, false},
      // The proxy guard's lock orders a check and the state change after it.
      {bit(LockRank::SystemProxy), LockRank::ConnectionState, true},
      {bit(LockRank::SystemProxy), LockRank::StateEvent, false},
      {bit(LockRank::ConnectionState), LockRank::StateWake, false},
      {bit(LockRank::StateEvent), LockRank::ConnectionState, false},
      {bit(LockRank::SystemProxy) | bit(LockRank::ConnectionState), LockRank::Engine, false},
      {bit(LockRank::Settings) | bit(LockRank::UserRules), LockRank::ConnHistory, false},
      // The settings room's fallback note and the statistics are taken alone.
      {bit(LockRank::Settings), LockRank::ProfileKeyFallback, false},
      {bit(LockRank::Stats), LockRank::Settings, false},
      {bit(LockRank::Op), LockRank::Stats, true},
      {bit(LockRank::TunChecks), LockRank::Settings, false},
      // The egress watch's record is taken alone, under the async locks at most.
      {bit(LockRank::Egress), LockRank::Settings, false},
      {bit(LockRank::Settings), LockRank::Egress, false},
      {bit(LockRank::Egress), LockRank::Egress, false},
      {bit(LockRank::Op) | bit(LockRank::Engine), LockRank::Egress, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lock_order_allows(c.held, c.next), c.allowed) << c.held << " -> " << static_cast<int>(c.next);
}

ConnStat entry(std::string host, std::uint64_t last_start) {
  ConnStat e;
  e.host = std::move(host);
  e.count = 1;
  e.last_start = last_start;
  return e;
}
LiveConnection live(std::string host, std::uint64_t start, std::uint64_t up = 0) {
  LiveConnection c;
  c.host = std::move(host);
  c.start = start;
  c.up_delta = up;
  return c;
}

// The history: keys merge, empty fields keep the last value, and at the
// limit a new host replaces the one seen least recently, never one seen now.
TEST(ConnHistoryLimit, MergeAndReplaceLeastRecentlySeen) {
  std::vector<ConnStat> h = {entry("a", 30), entry("b", 10), entry("c", 20)};
  h[0].rule = "MATCH";
  LiveConnection a = live("a", 40, 5);
  a.ip = "1.2.3.4:443";
  apply_listing(h, {a, live("d", 50)}, 3);
  ASSERT_EQ(h.size(), 3U);
  EXPECT_EQ(h[0].host, "a");
  EXPECT_EQ(h[0].rule, "MATCH");
  EXPECT_EQ(h[0].ip, "1.2.3.4:443");
  EXPECT_EQ(h[0].ups, 5U);
  EXPECT_EQ(h[0].count, 2U);
  EXPECT_TRUE(h[0].active);
  EXPECT_EQ(h[1].host, "d");  // "b" was seen least recently
  EXPECT_EQ(h[1].count, 1U);
  EXPECT_FALSE(h[2].active);

  // Every entry seen in this listing: the newcomer is counted nowhere.
  apply_listing(h, {live("a", 60), live("d", 60), live("c", 60), live("e", 60)}, 3);
  EXPECT_EQ(h.size(), 3U);
  for (const auto& e : h) EXPECT_NE(e.host, "e");

  // 500 by default.
  std::vector<ConnStat> big;
  std::vector<LiveConnection> many;
  for (int i = 0; i < 501; ++i) many.push_back(live("h" + std::to_string(i), static_cast<std::uint64_t>(i)));
  apply_listing(big, many);
  EXPECT_EQ(big.size(), kConnHistoryLimit);
}

// Saves: the first listing after the start writes at once, a second one 10 s
// later does not, one 30 s after a flush does; an empty flush leaves the
// file and the save time alone; a failed write keeps the history.
TEST(ConnHistorySave, DueSavesAndFlush) {
  koru_common::runtime::Runtime rt{1};
  pendra_service_test::TempDir dir{"history"};
  auto time = std::make_shared<koru_common::time::ManualTimeSource>();
  auto in = pendra_service_test::bare_inputs(dir.path(), std::make_shared<tarvo_engine::Engine>(rt.executor()));
  in.clock = time;
  PendraService s(std::move(in));
  const auto file = dir / "conn_history.json";

  pendra_service_test::spill(file, "[]");
  s.rooms().connections.flush();  // empty: nothing written
  EXPECT_EQ(pendra_service_test::slurp(file), "[]");

  s.rooms().connections.record_listing({live("a", 1)});
  ASSERT_TRUE(read_conn_history(dir.path()));
  EXPECT_EQ(read_conn_history(dir.path())->size(), 1U);

  time->advance(10s);
  s.rooms().connections.record_listing({live("b", 2)});
  EXPECT_EQ(read_conn_history(dir.path())->size(), 1U);

  s.rooms().connections.flush();
  EXPECT_EQ(read_conn_history(dir.path())->size(), 2U);
  time->advance(29s);
  s.rooms().connections.record_listing({live("c", 3)});
  EXPECT_EQ(read_conn_history(dir.path())->size(), 2U);
  time->advance(1s);
  s.rooms().connections.record_listing({live("c", 3)});
  EXPECT_EQ(read_conn_history(dir.path())->size(), 3U);

  // A data folder that cannot be written: memory keeps the history.
  std::filesystem::remove(file);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  time->advance(31s);
  s.rooms().connections.record_listing({live("d", 4)});
  s.rooms().connections.flush();
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(s.rooms().connections.history().size(), 4U);
  if (::geteuid() != 0) {
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  time->advance(31s);
  s.rooms().connections.record_listing({live("d", 4)});
  EXPECT_EQ(read_conn_history(dir.path())->size(), 4U);
}

// The flush at a disconnect folds in what the connections of the stopped
// core left in the engine's record of closed ones: each counted once with
// its final bytes, none of them active; the record is empty afterwards.
TEST(ConnHistorySave, FlushFoldsTheClosedConnections) {
  koru_common::runtime::Runtime rt{1};
  pendra_service_test::TempDir dir{"history"};
  auto engine = std::make_shared<tarvo_engine::Engine>(rt.executor());
  auto in = pendra_service_test::bare_inputs(dir.path(), engine);
  in.clock = std::make_shared<koru_common::time::ManualTimeSource>();
  PendraService s(std::move(in));

  auto meta = std::make_shared<koru_common::Metadata>();
  meta->host = "dl.test";
  for (const std::int64_t down : {21'000'000, 10, 20}) {
    koru_tunnel::ConnSnapshot closed;
    closed.id = fmt::format("id-{}", down);
    closed.start = "2024-03-09T07:05:03Z";
    closed.download = down;
    closed.upload = 1;
    closed.metadata = meta;
    engine->closed_connections->push(std::move(closed));
  }
  s.rooms().connections.flush();
  EXPECT_EQ(engine->closed_connections->size(), 0U);
  auto stored = read_conn_history(dir.path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ((*stored)[0].host, "dl.test");
  EXPECT_EQ((*stored)[0].downs, 21'000'030U);
  EXPECT_EQ((*stored)[0].ups, 3U);
  EXPECT_EQ((*stored)[0].count, 3U);
  EXPECT_FALSE((*stored)[0].active);
}

}  // namespace
}  // namespace pendra_service
