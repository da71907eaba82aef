// The latency test's roads, scoring with auto-select's choice, and node
// selection, over a real profile store on disk, a real engine, a real
// stability monitor and loopback listeners.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_test/loopback_server.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_test/require_peer.hpp>
#include <koru_test/refusing_port.hpp>
#include <tarvo_engine/compiler.hpp>
#include <tarvo_engine/engine.hpp>

#include "pendra_service/node_select.hpp"
#include "support/harness.hpp"
#include "support/http_fixture.hpp"
#include "support/hysteria2_peer.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using koru_common::log::Level;
using pendra_service::ProbeSummaries;
using pendra_service::ProbeSummary;
using tarvo_node::Node;
using tarvo_node::ProtocolKind;

// The parts of the service object these operations reach, as the service
// holds them: the store and the engine behind async locks.
class Host final : public pendra_service::SelectHost {
 public:
  explicit Host(const std::filesystem::path& dir, asio::any_io_executor ex)
      : store_path(dir / "profiles.json"),
        key(std::make_shared<tarvo_profile_test::FixedKey>()),
        stored(std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(store_path, key))),
        guarded(stored),
        store(*stored),
        engine(std::move(ex)),
        monitor(dir / "stability.json") {}

  asio::awaitable<koru_common::Result<Node, std::string>> resolve_node(std::string id) override {
    const int now_in = ++in_resolve;
    for (int seen = most_in_resolve.load(); now_in > seen && !most_in_resolve.compare_exchange_weak(seen, now_in);) {
    }
    if (resolve_pause.count() > 0) {
      asio::steady_timer pause(co_await asio::this_coro::executor, resolve_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    --in_resolve;
    auto finding = guarded.with([&](const tarvo_profile::ProfileStore& s) { return s.find_node(id); });
    auto found = co_await std::move(finding);
    if (!found) co_return koru_common::fail("节点不存在: " + id);
    co_return std::move(found->node);
  }
  pendra_service::GuardedProfileStore& profiles() override { return guarded; }
  asio::awaitable<bool> engine_running() override {
    const bool held = co_await engine_lock.lock();
    if (!held) co_return false;
    const bool running = engine.is_running();
    engine_lock.unlock();
    co_return running;
  }
  asio::awaitable<ProbeSummaries> probe_summaries() override {
    const bool held = co_await engine_lock.lock();
    if (!held) co_return ProbeSummaries{};
    ProbeSummaries copy = summaries;
    engine_lock.unlock();
    co_return copy;
  }
  asio::awaitable<koru_common::Result<std::string, std::string>> connect(std::string id) override {
    std::lock_guard g(mu);
    connects.push_back(id);
    co_return std::string("127.0.0.1:1");
  }
  tarvo_stability::StabilityMonitor& stability() override { return monitor; }

  // Profiles list oldest first: each one added is a minute younger.
  void add_profile(const std::string& id, std::vector<Node> nodes) {
    const std::string created = fmt::format("2024-05-01T10:{:02}:00Z", store.size());
    ASSERT_TRUE(store.insert(tarvo_profile_test::make_profile(id, created)));
    auto replaced = store.replace_subscription_nodes(id, std::move(nodes));
    ASSERT_TRUE(replaced) << replaced.error().message();
  }

  std::filesystem::path store_path;
  std::shared_ptr<tarvo_profile_test::FixedKey> key;
  std::shared_ptr<tarvo_profile::ProfileStore> stored;
  pendra_service::GuardedProfileStore guarded;
  // The store itself, for the set-up and the checks around a call.
  tarvo_profile::ProfileStore& store;
  koru_common::sync::AsyncLock engine_lock;
  tarvo_engine::Engine engine;
  ProbeSummaries summaries;
  tarvo_stability::StabilityMonitor monitor;
  std::mutex mu;
  std::vector<std::string> connects;
  // How many latency tests are at their start at once, each held there
  // for `resolve_pause`.
  std::chrono::milliseconds resolve_pause{0};
  std::atomic<int> in_resolve{0};
  std::atomic<int> most_in_resolve{0};
};

Node socks_node(const std::string& name, std::uint16_t port) {
  return engine_test::upstream_node(ProtocolKind::Socks5, port, name);
}

Node hy2_node(const std::string& name) {
  Node n;
  n.id = name + "-id";
  n.name = name;
  n.server = "127.0.0.1";
  n.port = 443;
  n.protocol = ProtocolKind::Hysteria2;
  n.credentials.kind = tarvo_node::CredentialKind::Hysteria2;
  n.credentials.password = "hy2-secret";
  // The test server's certificate is the test CA's.
  tarvo_node::NodeTls tls;
  tls.enabled = true;
  tls.insecure = true;
  tls.sni = "fixture.test";
  n.tls = tls;
  return n;
}

class NodeSelect : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{2};
  pendra_service_test::TempDir dir{"node-select"};
  Host host{dir.path(), rt.executor()};
  // A loopback port that accepts (the backlog answers; nothing reads) and
  // one that refuses.
  asio::io_context io;
  asio::ip::tcp::acceptor open_port{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  std::uint16_t open() const { return open_port.local_endpoint().port(); }
  koru_test::RefusingPort refusing;
  std::uint16_t closed = refusing.port();
  pendra_service::LatencySettings settings = [] {
    pendra_service::LatencySettings s;
    s.tcp_limit = 2s;
    s.temp_engine_limit = 5s;
    s.probe_step_seconds = 1;
    s.temp_engine_port = koru_test::free_port();
    s.check_host = "127.0.0.1";
    return s;
  }();

  // danted on a free port with its files in `in`; null when it does not start.
  static std::unique_ptr<koru_test::Peer> start_dante(const std::string& danted, const koru_test::TempDir& in,
                                                      std::uint16_t& port) {
    return koru_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) {
      port = p;
      return koru_test::start_dante(danted, in, p);
    });
  }

  // danted and the check host, for nodes that carry the connect's exchange.
  struct Live {
    koru_test::TempDir peers;
    std::uint16_t dante_port = 0;
    std::unique_ptr<koru_test::Peer> dante;
    std::optional<tarvo_test::HttpFixture> check;
  };
  // Starts both; a missing peer fails the test under CI and skips it
  // elsewhere (the caller returns on HasFatalFailure() or IsSkipped()).
  void start_live(Live& live) {
    auto danted = koru_test::find_program("danted");
    KORU_REQUIRE_PEER(danted, "danted is not installed (scripts/setup installs dante-server)");
    live.dante = start_dante(*danted, live.peers, live.dante_port);
    KORU_REQUIRE_PEER(live.dante, "danted does not start");
    live.check = tarvo_test::start_http_fixture(live.peers);
    ASSERT_TRUE(live.check) << "the check host did not start";
  }
  // More live nodes than the temporary engines that run at once, in "p1".
  static constexpr std::size_t kLiveNodes = 40;
  // Those nodes, and the latency settings that test them with the exchange
  // at the usual waits: 32 exchanges at once through one danted to one
  // check host take longer than the fixture's short steps.
  pendra_service::LatencySettings add_live_nodes(const Live& live) {
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < kLiveNodes; ++i) nodes.push_back(socks_node(fmt::format("n{}", i), live.dante_port));
    host.add_profile("p1", nodes);
    pendra_service::LatencySettings usual = settings;
    usual.exchange = true;
    usual.check_url = live.check->url("/status/204");
    usual.temp_engine_limit = 9s;
    usual.probe_step_seconds = 6;
    return usual;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = engine_test::run(rt, std::move(work), 60s);
    EXPECT_TRUE(done) << "did not finish";
    return std::move(*done);
  }
  koru_common::Result<std::uint32_t, std::string> latency(const std::string& id) {
    return run(pendra_service::test_latency(host, id, settings));
  }
};

TEST_F(NodeSelect, TcpRoadMeasuresTheConnectAndFeedsTheMonitor) {
  host.add_profile("p1", {socks_node("up", open()), socks_node("down", closed)});
  koru_common::log::Capture logs;

  auto up = latency("up-id");
  ASSERT_TRUE(up) << up.error();
  EXPECT_LT(*up, 2000u);
  auto a = host.monitor.assess();
  EXPECT_EQ(a.failure_count, 0u);
  EXPECT_TRUE(a.avg_latency_ms);
  EXPECT_TRUE(logs.contains(Level::Info, "TEST: latency ok"));

  EXPECT_EQ(latency("down").error(), "节点入口不可达（TCP 连接失败或超时）");  // by name
  a = host.monitor.assess();
  EXPECT_EQ(a.failure_count, 1u);
  EXPECT_EQ(a.consecutive_failures, 1u);
  EXPECT_TRUE(logs.contains(Level::Warn, "TEST: latency failed"));

  EXPECT_EQ(latency("nowhere").error(), "节点不存在: nowhere");
  EXPECT_EQ(host.monitor.assess().failure_count, 1u);
}

// With the exchange on, an entry that answers is not enough: the connect's
// own check (a GET of the check URL) must cross the node through a
// temporary engine. A SOCKS5 server passes; a port that accepts and closes,
// or accepts and never answers, fails with the monitor told; without the
// exchange the same accepting port still reports its entry's figure.
TEST_F(NodeSelect, TcpRoadWithTheExchangeNeedsTheNodeToCarryTheCheck) {
  Live live;
  start_live(live);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::uint16_t dante_port = live.dante_port;
  auto& check = live.check;
  koru_test::LoopbackServer closing([](int) {});
  ASSERT_NE(closing.port(), 0);

  struct Case {
    std::string what;
    std::uint16_t port;
    bool exchange;
    std::string error;  // empty: a latency
  };
  const Case cases[] = {
      {"a SOCKS5 server", dante_port, true, ""},
      {"a port that accepts and closes", closing.port(), true, "节点不可用：入口可连，但经节点的请求没有回应"},
      {"a port that accepts and never answers", open(), true, "节点不可用：入口可连，但经节点的请求没有回应"},
      {"a port that accepts and closes, without the exchange", closing.port(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pendra_service_test::TempDir own("case");
    Host h(own.path(), rt.executor());
    h.add_profile("p1", {socks_node("n", c.port)});
    pendra_service::LatencySettings with = settings;
    with.exchange = c.exchange;
    with.check_url = check->url("/status/204");
    const std::size_t asked_before = check->requests().size();
    koru_common::log::Capture logs;
    auto got = run(pendra_service::test_latency(h, "n-id", with));
    EXPECT_EQ(logs.contains(Level::Info, "TEST: exchange probe begin (temporary engine)"), c.exchange);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(h.monitor.assess().failure_count, 0u);
      EXPECT_TRUE(h.monitor.assess().avg_latency_ms);
      // Only the exchange asks the check host, through the node.
      EXPECT_EQ(check->requests().size() - asked_before, c.exchange ? 1u : 0u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_TRUE(logs.contains(Level::Warn, "TEST: latency failed"));
      EXPECT_EQ(h.monitor.assess().failure_count, 1u);
      EXPECT_FALSE(h.monitor.assess().avg_latency_ms);
    }
    EXPECT_FALSE(h.engine.is_running());
  }
}

TEST_F(NodeSelect, UdpRoadTakesTheRealTrafficSampleWithoutAnEngine) {
  host.add_profile("p1", {hy2_node("hy")});
  ProbeSummary s;
  s.real_latency_ms = 77;
  host.summaries["p1/hy-id"] = s;  // the memory's key: the node's row id
  koru_common::log::Capture logs;
  auto got = latency("hy-id");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 77u);
  EXPECT_TRUE(logs.contains(Level::Info, "TEST: latency ok (UDP node, real egress sample)"));
  EXPECT_FALSE(logs.contains(Level::Info, "TEST: udp probe begin"));
  EXPECT_EQ(host.monitor.assess().avg_latency_ms, 77u);
}

// A UDP node the temporary engine cannot be compiled for ends its test with
// the compile's reason, before an engine is set up and without a mark in
// the monitor. (The profile store already refuses one without a password
// or a server; a stored node over HTTP/2 needs the Xray back end.)
TEST_F(NodeSelect, UdpRoadSaysWhyTheNodeDoesNotCompile) {
  Node over_h2 = hy2_node("hy-h2");
  over_h2.transport = tarvo_node::NodeTransport{tarvo_node::TransportKind::Http, "/", "h.test", std::nullopt};
  host.add_profile("p1", {over_h2});
  koru_common::log::Capture logs;
  auto got = latency("hy-h2-id");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "hy2 测速编译失败：transport requires Xray");
  EXPECT_TRUE(logs.contains(Level::Warn, "TEST: udp probe failed"));
  EXPECT_FALSE(logs.contains(Level::Info, "TEST: udp probe ok"));
  EXPECT_EQ(host.monitor.assess().failure_count, 0u);
}

// Without a sample a temporary engine is set up for the node, and the
// probe crosses it to the Go Hysteria2 server, which reaches the loopback
// check host. Success is recorded in the monitor; a failure (the server
// refuses the password) is the test's answer and leaves the monitor alone.
// Either way the service's engine is untouched and the temporary engine's
// port is free for the next one.
TEST_F(NodeSelect, UdpRoadWithoutSampleProbesThroughATemporaryEngine) {
  koru_test::TempDir peers;
  const auto certs = tarvo_test::make_fixture_certs(peers.path());
  KORU_REQUIRE_PEER(certs, "openssl is needed for the test certificates");
  const auto server = pendra_service_test::start_hysteria2(peers, *certs, "hy2-secret");
  KORU_REQUIRE_PEER(server, "the Go Hysteria2 test server was not built (golang and quic-go sources missing)");
  auto check = tarvo_test::start_http_fixture(peers);
  ASSERT_TRUE(check) << "the check host did not start";
  settings.check_port = check->port;

  struct Case {
    std::string what;
    Node node;
    std::string error;  // empty: a latency
  };
  Node live = hy2_node("live");
  live.port = server->port;
  Node refused = hy2_node("refused");
  refused.port = server->port;
  refused.credentials.password = "not-the-secret";
  const Case cases[] = {
      {"a live node", live, ""},
      {"the password refused", refused, "hy2 节点出口不可达（QUIC 拨测失败）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pendra_service_test::TempDir own("case");
    Host h(own.path(), rt.executor());
    h.add_profile("p1", {c.node});
    koru_common::log::Capture logs;
    auto got = run(pendra_service::test_latency(h, c.node.id, settings));
    EXPECT_TRUE(logs.contains(Level::Info, "TEST: udp probe begin (temporary engine)"));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error() << koru_test::command_output("cat " + server->log.string());
      EXPECT_TRUE(logs.contains(Level::Info, "TEST: udp probe ok"));
      EXPECT_FALSE(logs.contains(Level::Warn, "TEST: udp probe"));
      EXPECT_EQ(h.monitor.assess().avg_latency_ms, *got);
      // The probe's request reached the check host through the server.
      const auto asked = check->requests();
      EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& r) { return r["path"] == "/generate_204"; }));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_TRUE(logs.contains(Level::Warn, "TEST: udp probe failed"));
      EXPECT_FALSE(logs.contains(Level::Info, "TEST: udp probe ok"));
      EXPECT_FALSE(h.monitor.assess().avg_latency_ms);
    }
    EXPECT_FALSE(h.engine.is_running());
    EXPECT_EQ(h.monitor.assess().failure_count, 0u);
    // As the next temporary engine's listener takes it.
    asio::ip::tcp::acceptor again(io);
    asio::error_code ec;
    again.open(asio::ip::tcp::v4());
    again.set_option(asio::socket_base::reuse_address(true));
    again.bind({asio::ip::make_address_v4("127.0.0.1"), settings.temp_engine_port}, ec);
    if (!ec) again.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_FALSE(ec) << "the temporary engine still holds its port";
  }
}

TEST_F(NodeSelect, AutoSelectChoosesByCompositeScore) {
  ProbeSummary penalised;
  penalised.sample_count = 5;
  penalised.success_rate = 10.0f;
  ProbeSummary failing;
  failing.consecutive_failures = 3;
  ProbeSummary two_failures;
  two_failures.consecutive_failures = 2;
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, bool>> nodes;  // name, reachable
    ProbeSummaries summaries;
    std::string chosen;  // empty: the error below
    std::string error;
  };
  const Case cases[] = {
      // The memory is kept under the ids the connect gives: the rows'.
      {"the unpenalised one", {{"a", true}, {"b", true}}, {{"p1/a-id", penalised}}, "b", ""},
      {"recently failing is passed over",
       {{"a", true}, {"b", true}},
       {{"p1/a-id", failing}, {"p1/b-id", penalised}},
       "b",
       ""},
      {"two failures still count",
       {{"a", true}, {"b", true}},
       {{"p1/a-id", two_failures}, {"p1/b-id", penalised}},
       "a",
       ""},
      {"unreachable is dropped", {{"a", false}, {"b", true}}, {}, "b", ""},
      {"none usable",
       {{"a", false}, {"b", true}},
       {{"p1/b-id", failing}},
       "",
       "所有节点 TCP 都不可达或近期持续失败，无法自动优选"},
      {"no node at all", {}, {}, "", "没有节点可测速"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pendra_service_test::TempDir own("case");
    Host h(own.path(), rt.executor());
    std::vector<Node> nodes;
    for (const auto& [name, up] : c.nodes) nodes.push_back(socks_node(name, up ? open() : closed));
    h.add_profile("p1", nodes);
    h.summaries = c.summaries;
    auto got = run(pendra_service::auto_select(h, settings));
    if (c.chosen.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->name, c.chosen);
    EXPECT_EQ(h.store.active_profile_id(), "p1");
    EXPECT_EQ(h.store.active_node("p1"), c.chosen + "-id");
    EXPECT_TRUE(h.connects.empty());  // the engine is stopped
  }
}

// Every node of every profile is tested, all at once for a list of this
// size (as the page's test of every node runs them), and a node standing in
// two profiles counts once per profile, under each profile's row id.
TEST_F(NodeSelect, ScoringCoversEveryProfileAllTestsAtOnce) {
  host.resolve_pause = 100ms;
  std::vector<Node> first, second;
  for (int i = 0; i < 7; ++i) first.push_back(socks_node("n" + std::to_string(i), open()));
  second.push_back(socks_node("n3", open()));
  second.push_back(socks_node("dead", closed));
  host.add_profile("p1", first);
  host.add_profile("p2", second);
  auto got = run(pendra_service::score_nodes(host, settings));
  ASSERT_TRUE(got) << got.error();
  std::multiset<std::string> ids;
  for (const auto& s : *got) ids.insert(s.id);
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.count("p1/n3-id"), 1u);
  EXPECT_EQ(ids.count("p2/n3-id"), 1u);
  EXPECT_EQ(ids.count("p2/dead-id"), 0u);
  for (std::size_t i = 1; i < got->size(); ++i) EXPECT_LE((*got)[i - 1].score, (*got)[i].score);
  EXPECT_EQ(host.most_in_resolve.load(), 9) << "every test at its start at once";
}

// Temporary engines whose start fails, whose start or stop never ends
// (each running out of the test's limit), end their tests and give their
// turn back: more of them than may run at once all answer, and a scoring
// with the engine's own start and stop afterwards tests every node again
// through the same live SOCKS5 server.
TEST_F(NodeSelect, TemporaryEnginesThatFailOrHangGiveTheirTurnBack) {
  Live live;
  start_live(live);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr std::size_t kNodes = kLiveNodes;
  const pendra_service::LatencySettings usual = add_live_nodes(live);

  using tarvo_engine::Engine;
  using tarvo_engine::EngineError;
  // Waits until cancelled: the test's limit ends it.
  const auto never = []() -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  const auto real_start = [](Engine& e, std::string yaml) -> asio::awaitable<tarvo_engine::EngineResult> {
    co_return co_await tarvo_engine::start_embedded_engine(e, yaml, tarvo_engine::StartReason::InitialStart);
  };
  const auto real_stop = [](Engine& e) { return tarvo_engine::stop_engine(e); };
  const pendra_service::TempEngineOps failing_start{
      [](Engine&, std::string) -> asio::awaitable<tarvo_engine::EngineResult> {
        co_return koru_common::fail(EngineError{EngineError::Kind::CoreStartupFailed, "held back"});
      },
      real_stop};
  const pendra_service::TempEngineOps hanging_start{
      [never](Engine&, std::string) -> asio::awaitable<tarvo_engine::EngineResult> {
        co_await never();
        co_return koru_common::fail(EngineError{EngineError::Kind::CoreStartupFailed, "woke"});
      },
      real_stop};
  const pendra_service::TempEngineOps hanging_stop{
      real_start, [never](Engine&) -> asio::awaitable<koru_common::Result<void, EngineError>> {
        co_await never();
        co_return koru_common::Result<void, EngineError>{};
      }};

  struct Case {
    std::string what;
    const pendra_service::TempEngineOps* ops;
    std::string error;         // empty: every node passes
    std::string_view warning;  // logged once a test
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"a start that fails", &failing_start, "测速临时引擎启动失败：core startup failed: held back",
       "TEST: latency failed", 300ms},
      {"a start that never ends", &hanging_start, "节点测速超时（经节点的请求没有回应）", "TEST: latency failed", 300ms},
      // The real start and exchange must fit in it.
      {"a stop that never ends", &hanging_stop, "", "TEST: temporary engine stop timed out", 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pendra_service::LatencySettings odd = usual;
    odd.temp_engine_ops = std::shared_ptr<const pendra_service::TempEngineOps>(std::shared_ptr<void>(), c.ops);
    odd.temp_engine_limit = c.limit;
    koru_common::log::Capture logs;
    auto scored = run(pendra_service::score_nodes(host, odd));
    EXPECT_EQ(logs.count(Level::Warn, std::string(c.warning)), kNodes);
    if (c.error.empty()) {
      ASSERT_TRUE(scored) << scored.error();
      EXPECT_EQ(scored->size(), kNodes);
    } else {
      ASSERT_FALSE(scored);
      EXPECT_EQ(scored.error(), "所有节点 TCP 都不可达或近期持续失败，无法自动优选");
      std::size_t said = 0;
      for (const auto& r : logs.records())
        if (const std::string* error = r.field("error"); r.message == "TEST: latency failed" && error)
          said += *error == c.error ? 1 : 0;
      EXPECT_EQ(said, kNodes);
    }

    auto again = run(pendra_service::score_nodes(host, usual));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), kNodes);
  }
}

// The temporary engines that run beside the one on the settings' port each
// listen where their turn's engine listened the last time: a second scoring
// of more live nodes than run at once has the system choose hardly a port,
// where otherwise every engine started while another held the settings'
// port would, and every node passes through the live SOCKS5 server again.
TEST_F(NodeSelect, TemporaryEnginesOfATurnListenOnItsPortAgain) {
  Live live;
  start_live(live);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr std::size_t kNodes = kLiveNodes;
  const pendra_service::LatencySettings usual = add_live_nodes(live);
  auto& check = live.check;

  const std::size_t asked_before = check->requests().size();
  std::size_t chosen_by_the_system = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    koru_common::log::Capture logs;
    auto scored = run(pendra_service::score_nodes(host, usual));
    ASSERT_TRUE(scored) << scored.error();
    EXPECT_EQ(scored->size(), kNodes);
    EXPECT_EQ(logs.count(Level::Info, "TEST: exchange probe begin (temporary engine)"), kNodes);
    chosen_by_the_system = logs.count(Level::Warn, "falling back to ephemeral port");
  }
  // A turn first used in the second round, or a port another process took
  // in between, still falls back.
  EXPECT_LT(chosen_by_the_system, kNodes / 5);
  EXPECT_EQ(check->requests().size() - asked_before, 2 * kNodes) << "each exchange asked the check host";
}

TEST_F(NodeSelect, SelectNodeRecordsTheChoiceAndReconnectsOnlyWhileRunning) {
  host.add_profile("p1", {socks_node("a", open())});
  host.add_profile("p2", {socks_node("b", open()), socks_node("a", open())});

  auto missing = run(pendra_service::select_node(host, "zz"));
  EXPECT_EQ(missing.error(), "node zz not found in any profile");

  // Stopped: the store changes and is saved, nothing connects.
  ASSERT_TRUE(run(pendra_service::select_node(host, "b-id")));
  EXPECT_TRUE(host.connects.empty());
  {
    auto reread = tarvo_profile::ProfileStore::load(host.store_path, host.key);
    EXPECT_EQ(reread.active_profile_id(), "p2");
    EXPECT_EQ(reread.active_node("p2"), "b-id");
  }
  // The first profile holding the node wins.
  ASSERT_TRUE(run(pendra_service::select_node(host, "a-id")));
  EXPECT_EQ(host.store.active_profile_id(), "p1");
  EXPECT_EQ(host.store.active_node("p1"), "a-id");

  // Running: the connect flow goes through the node.
  tarvo_engine::ConnectOptions options;
  options.mixed_port = koru_test::free_port();
  options.dns_nameserver = "127.0.0.1";
  auto yaml = tarvo_engine::compile_single_node(engine_test::direct_node(), "direct", std::nullopt, options);
  ASSERT_TRUE(yaml);
  auto started =
      run(tarvo_engine::start_embedded_engine(host.engine, *yaml, tarvo_engine::StartReason::InitialStart));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(run(pendra_service::select_node(host, "b-id")));
  EXPECT_EQ(host.connects, std::vector<std::string>{"b-id"});
  EXPECT_EQ(host.store.active_profile_id(), "p2");
  EXPECT_TRUE(run(tarvo_engine::stop_engine(host.engine)));
}

}  // namespace
