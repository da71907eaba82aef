#include "tarvo_engine/engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <koru_common/log.hpp>
#include <koru_config/load_config.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "engine/config_loader.hpp"
#include "engine/engine_internal.hpp"
#include <asio/system_executor.hpp>
#include <koru_core/core.hpp>
#include "support/harness.hpp"
#include "tarvo_engine/compiler.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/eventually.hpp"

extern char** environ;

namespace tarvo_engine {

using tarvo_node::CredentialKind;
using tarvo_node::Node;
using tarvo_node::NodeTls;
using tarvo_node::ProtocolKind;
namespace {

using engine_test::run;
using namespace std::chrono_literals;

class EmbeddedEngine : public ::testing::Test {
 protected:
  koru_common::runtime::Runtime rt{3};
  engine_test::HttpServer web{rt};

  static ConnectOptions options(std::uint16_t port) {
    ConnectOptions o;
    o.mixed_port = port;
    o.dns_nameserver = "127.0.0.1";
    o.log_level = "warn";
    return o;
  }

  std::string compiled(const Node& node, std::string_view mode, std::uint16_t port) {
    auto yaml = compile_single_node(node, mode, std::nullopt, options(port));
    EXPECT_TRUE(yaml) << yaml.error();
    return yaml.value_or("");
  }

  EngineResult start(Engine& engine, const std::string& yaml) {
    auto r = run(rt, start_embedded_engine(engine, yaml, StartReason::InitialStart));
    EXPECT_TRUE(r) << "start did not finish";
    return r.value_or(koru_common::fail(EngineError{EngineError::Kind::Other, "no answer"}));
  }

  koru_common::Result<void, EngineError> stop(Engine& engine) {
    auto r = run(rt, stop_engine(engine));
    EXPECT_TRUE(r) << "stop did not finish";
    return r.value_or(koru_common::fail(EngineError{EngineError::Kind::Other, "no answer"}));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(web.port()) + "/"; }

  static bool eventually(const std::function<bool()>& done) { return koru_test::eventually(done, 5s); }

  static bool accepting(std::uint16_t port) {
    return eventually([&] {
      asio::io_context io;
      asio::ip::tcp::socket probe(io);
      asio::error_code ec;
      probe.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
      return !ec;
    });
  }
};

// Every outbound the core has: DIRECT, an HTTP and a SOCKS5 upstream (a
// second engine's mixed listener), and a group of both; each routing mode;
// curl through both faces of the endpoint.
TEST_F(EmbeddedEngine, CurlThroughEveryNodeKindAndMode) {
  Engine upstream(rt.executor());
  auto up = start(upstream, compiled(engine_test::direct_node(), "direct", engine_test::free_port()));
  ASSERT_TRUE(up) << up.error().message();
  const std::uint16_t up_port = upstream.listen_addr->port();

  const Node http = engine_test::upstream_node(ProtocolKind::Http, up_port, "up-http");
  const Node socks = engine_test::upstream_node(ProtocolKind::Socks5, up_port, "up-socks");
  struct Case {
    std::string what;
    std::function<std::string(std::uint16_t)> yaml;
    bool through_upstream;  // in global mode the node carries the request
  };
  std::vector<Case> cases;
  for (const char* mode : {"rule", "global", "direct"}) {
    const bool global = std::string_view(mode) == "global";
    for (const Node* node : {&http, &socks}) {
      cases.push_back(
          {node->name + " " + mode, [=, this](std::uint16_t p) { return compiled(*node, mode, p); }, global});
    }
    cases.push_back({std::string("direct ") + mode,
                     [=, this](std::uint16_t p) { return compiled(engine_test::direct_node(), mode, p); },
                     false});
  }
  cases.push_back({"select group",
                   [&](std::uint16_t p) {
                     auto y = compiler::compile({socks, http}, http.id, p, "select");
                     return y.value_or("");
                   },
                   false});
  for (const Case& c : cases) {
    Engine engine(rt.executor());
    const std::uint16_t port = engine_test::free_port();
    auto endpoint = start(engine, c.yaml(port));
    ASSERT_TRUE(endpoint) << c.what << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->protocol, "SOCKS5");
    EXPECT_EQ(endpoint->address, "127.0.0.1:" + std::to_string(port)) << c.what;
    EXPECT_EQ(engine.state->status(), EngineStatus::running(endpoint->address));
    const auto before = upstream.traffic_totals();
    EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address, url()), engine_test::kHello) << c.what;
    EXPECT_EQ(engine_test::curl("http://" + endpoint->address, url()), engine_test::kHello) << c.what;
    if (c.through_upstream) {
      EXPECT_GT(upstream.traffic_totals().first, before.first) << c.what;
    }
    ASSERT_TRUE(stop(engine)) << c.what;
    EXPECT_EQ(engine.state->status(), EngineStatus::stopped());
    EXPECT_EQ(engine.state->last_reason(), StartReason::ManualStop);
    EXPECT_FALSE(engine.tunnel);
    EXPECT_FALSE(engine.listen_addr);
  }
  ASSERT_TRUE(stop(upstream));
}

// A Shadowsocks node before ss-server on loopback.
TEST_F(EmbeddedEngine, CurlThroughAShadowsocksNode) {
  KORU_REQUIRE_PEER(::access("/usr/bin/ss-server", X_OK) == 0, "ss-server is not installed");
  const std::uint16_t ss_port = engine_test::free_port();
  const std::string port_text = std::to_string(ss_port);
  const char* argv[] = {"/usr/bin/ss-server", "-s",   "127.0.0.1", "-p",
                        port_text.c_str(),    "-k",   "test-pw",   "-m",
                        "aes-256-gcm",        nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  ASSERT_EQ(::posix_spawn(&server, argv[0], &quiet, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  auto reap = std::unique_ptr<pid_t, void (*)(pid_t*)>(&server, [](pid_t* p) {
    ::kill(*p, SIGKILL);
    ::waitpid(*p, nullptr, 0);
  });
  ASSERT_TRUE(eventually([&] {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    asio::error_code ec;
    probe.connect({asio::ip::make_address_v4("127.0.0.1"), ss_port}, ec);
    return !ec;
  }));
  Node ss = engine_test::upstream_node(ProtocolKind::Shadowsocks, ss_port, "ss-node");
  ss.credentials.kind = CredentialKind::Shadowsocks;
  ss.credentials.method = "aes-256-gcm";
  ss.credentials.password = "test-pw";
  Engine engine(rt.executor());
  auto endpoint = start(engine, compiled(ss, "global", engine_test::free_port()));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address, url()), engine_test::kHello);
  EXPECT_GT(engine.traffic_totals().first, 0u);
  ASSERT_TRUE(stop(engine));
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// VMess and VLESS nodes before Debian's v2ray on loopback, in each routing
// mode: curl through both faces of the endpoint; in global mode v2ray's access
// log shows the request went through it.
TEST_F(EmbeddedEngine, CurlThroughVmessAndVlessNodesBeforeV2ray) {
  const auto v2ray = koru_test::find_program("v2ray");
  KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
  constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  koru_test::TempDir dir;
  const std::uint16_t vmess_port = engine_test::free_port();
  std::uint16_t vless_port = engine_test::free_port();
  while (vless_port == vmess_port) vless_port = engine_test::free_port();
  const auto access = dir.path() / "v2ray-access.log";
  auto peer = koru_test::start_v2ray(*v2ray, dir, vmess_port, vless_port, kUuid);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(accepting(vmess_port));
  ASSERT_TRUE(accepting(vless_port));

  Node vmess = engine_test::upstream_node(ProtocolKind::Vmess, vmess_port, "vm");
  vmess.credentials = {};
  vmess.credentials.kind = CredentialKind::Vmess;
  vmess.credentials.uuid = kUuid;
  vmess.credentials.alter_id = 0;
  Node vless = engine_test::upstream_node(ProtocolKind::Vless, vless_port, "vl");
  vless.credentials = {};
  vless.credentials.kind = CredentialKind::Vless;
  vless.credentials.uuid = kUuid;
  const std::string through = fmt::format("accepted tcp:127.0.0.1:{}", web.port());
  for (const Node* node : {&vmess, &vless}) {
    for (const char* mode : {"rule", "global", "direct"}) {
      SCOPED_TRACE(node->name + " " + mode);
      ASSERT_TRUE(node->validate());
      Engine engine(rt.executor());
      auto endpoint = start(engine, compiled(*node, mode, engine_test::free_port()));
      ASSERT_TRUE(endpoint) << endpoint.error().message();
      const std::size_t seen = read_text(access).size();
      EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address, url()), engine_test::kHello);
      EXPECT_EQ(engine_test::curl("http://" + endpoint->address, url()), engine_test::kHello);
      if (std::string_view(mode) == "global") {
        EXPECT_TRUE(eventually([&] { return read_text(access).find(through, seen) != std::string::npos; }))
            << read_text(access) << read_text(dir.path() / "v2ray.log");
      }
      ASSERT_TRUE(stop(engine));
    }
  }
}

// A Trojan node before Debian's trojan server (self-signed certificate, so the
// node skips the check) in each routing mode; in global mode trojan's log
// shows the request went through it.
TEST_F(EmbeddedEngine, CurlThroughATrojanNode) {
  const auto trojan = koru_test::find_program("trojan");
  const auto openssl = koru_test::find_program("openssl");
  KORU_REQUIRE_PEER(trojan && openssl, "trojan or openssl is not installed (scripts/setup installs them)");
  koru_test::TempDir dir;
  const auto key = dir.path() / "key.pem";
  const auto cert = dir.path() / "cert.pem";
  ASSERT_EQ(
      std::system(fmt::format("{} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=localhost -keyout {} -out {} >/dev/null 2>&1",
                              *openssl, key.string(), cert.string())
                      .c_str()),
      0);
  const std::uint16_t port = engine_test::free_port();
  const auto log = dir.path() / "trojan.log";
  auto peer = koru_test::start_trojan(*trojan, dir, port, web.port(), "test-pass", cert, key);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(accepting(port));
  Node node = engine_test::upstream_node(ProtocolKind::Trojan, port, "tj");
  node.credentials = {};
  node.credentials.kind = CredentialKind::Trojan;
  node.credentials.password = "test-pass";
  node.tls = NodeTls{true, true, "localhost", {}, std::nullopt, std::nullopt};
  const std::string through = fmt::format("requested connection to 127.0.0.1:{}", web.port());
  for (const char* mode : {"rule", "global", "direct"}) {
    SCOPED_TRACE(mode);
    Engine engine(rt.executor());
    auto endpoint = start(engine, compiled(node, mode, engine_test::free_port()));
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    const std::size_t seen = read_text(log).size();
    EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address, url()), engine_test::kHello);
    EXPECT_EQ(engine_test::curl("http://" + endpoint->address, url()), engine_test::kHello);
    if (std::string_view(mode) == "global") {
      EXPECT_TRUE(eventually([&] { return read_text(log).find(through, seen) != std::string::npos; }))
          << read_text(log);
    }
    ASSERT_TRUE(stop(engine));
  }
}

// A loader that misses the start's deadline (60 s, shortened here): the start
// fails with the timeout text and keeps nothing; the next start gets its own
// loader's answer; the late answer reaches nobody and its thread ends.
TEST_F(EmbeddedEngine, LoaderThatMissesTheDeadline) {
  EXPECT_EQ(internal::loader_timeout_text(std::chrono::milliseconds(60'000)),
            "config parse timed out after 60s");
  const std::string yaml = compiled(engine_test::direct_node(), "direct", engine_test::free_port());
  {  // the first run initialises what lives for the process
    Engine warm(rt.executor());
    ASSERT_TRUE(start(warm, yaml));
    ASSERT_TRUE(stop(warm));
  }
  const std::size_t threads = engine_test::thread_count();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto late = std::make_shared<std::atomic<bool>>(false);
  Engine engine(rt.executor());
  // The wait runs on the engine's clock: the loader misses its deadline when
  // the test moves the clock past it.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  engine.time = clock;
  engine.limits.loader_wait = 50ms;
  engine.config_load = std::make_shared<detail::ConfigLoad>(detail::ConfigLoad{
      [opened, late](const std::string& text, const std::optional<std::filesystem::path>& folder) {
        (void)opened.wait_for(30s);
        auto loaded = koru_config::load_config(text, folder);
        late->store(true);
        return loaded;
      }});
  auto started = std::async(std::launch::async, [&] { return start(engine, yaml); });
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  clock->advance(49ms);
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::CoreStartupFailed);
  EXPECT_EQ(r.error().message(), "core startup failed: config parse timed out after 50ms");
  EXPECT_EQ(engine.state->status().display(), "Failed: config parse timed out after 50ms");
  EXPECT_EQ(engine.state->last_error(), "config parse timed out after 50ms");
  EXPECT_EQ(classify_failure(engine.state->status().detail), FailureCode::ConfigInvalid);
  EXPECT_FALSE(engine.tunnel);
  EXPECT_FALSE(engine.listen_addr);

  // The held loader still runs; a start with the real load succeeds beside it.
  engine.config_load.reset();
  engine.limits.loader_wait = 60s;
  auto endpoint = start(engine, yaml);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_FALSE(late->load());
  EXPECT_TRUE(eventually([&] { return engine_test::thread_count() <= threads + 1; }));

  gate->set_value();
  ASSERT_TRUE(eventually([&] { return late->load(); }));
  EXPECT_TRUE(eventually([&] { return engine_test::thread_count() <= threads; }))
      << engine_test::thread_count() << " threads, " << threads << " before";
  EXPECT_EQ(engine.state->status(), EngineStatus::running(endpoint->address));
  EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address, url()), engine_test::kHello);
  ASSERT_TRUE(stop(engine));
}

// A loader still parsing when its engine goes away: the engine waits for it,
// so the process never tears down what a late loader still uses.
TEST_F(EmbeddedEngine, AnEngineWaitsForItsLateLoaderBeforeItGoes) {
  const std::string yaml = compiled(engine_test::direct_node(), "direct", engine_test::free_port());
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread opener;
  {
    Engine engine(rt.executor());
    engine.limits.loader_wait = 10ms;
    engine.config_load = std::make_shared<detail::ConfigLoad>(detail::ConfigLoad{
        [opened, finished](const std::string& text, const std::optional<std::filesystem::path>& folder) {
          (void)opened.wait_for(30s);
          auto loaded = koru_config::load_config(text, folder);
          finished->store(true);
          return loaded;
        }});
    ASSERT_FALSE(start(engine, yaml));
    EXPECT_FALSE(finished->load());
    opener = std::thread([gate] { gate->set_value(); });
  }
  EXPECT_TRUE(finished->load()) << "the engine went before its loader ended";
  opener.join();
}

TEST_F(EmbeddedEngine, PreferredPortTakenFallsBackToAnEphemeralPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  koru_common::log::Capture capture;
  Engine engine(rt.executor());
  auto endpoint = start(engine, compiled(engine_test::direct_node(), "rule", port));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_NE(endpoint->address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(engine.state->status().display(), "Running (SOCKS5 " + endpoint->address + ")");
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn,
                               "preferred port " + std::to_string(port) + " unavailable"));
  EXPECT_EQ(engine_test::curl("socks5h://" + endpoint->address, url()), engine_test::kHello);
  // A second start while Running changes nothing.
  auto again = start(engine, compiled(engine_test::direct_node(), "rule", port));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "engine is already running on Running (SOCKS5 " + endpoint->address + ")");
  ASSERT_TRUE(stop(engine));
  auto twice = stop(engine);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "engine is not running (current state: Stopped)");
}

TEST_F(EmbeddedEngine, RefusedDocumentFailsWithARedactedText) {
  Engine engine(rt.executor());
  // The core refuses the rule in strict mode and quotes it: the value after
  // "password=" reaches no text but through a redactor that missed it.
  koru_common::log::Capture capture;
  const std::string yaml = "strict: true\nrules:\n  - 'DOMAIN,password=hunter2'\n";
  auto r = start(engine, yaml);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::CoreStartupFailed);
  const EngineStatus status = engine.state->status();
  ASSERT_EQ(status.kind, EngineStatus::Kind::Failed);
  EXPECT_TRUE(status.detail.starts_with("Config parse failed: ")) << status.detail;
  EXPECT_EQ(engine.state->last_error(), status.detail);
  EXPECT_EQ(r.error().detail, status.detail);
  EXPECT_EQ(classify_failure(status.detail), FailureCode::ConfigInvalid);
  EXPECT_EQ(failure_code_text(classify_failure(r.error().message())), "CONFIG_INVALID");

  EXPECT_EQ(status.detail,
            "Config parse failed: rules: failed to parse 'DOMAIN,password=***' (strict mode): rule "
            "needs at least 3 parts: DOMAIN,password=***");
  for (const auto& record : capture.records()) {
    if (!record.target.starts_with("tarvo_engine")) continue;
    EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
    for (const auto& field : record.fields) {
      EXPECT_EQ(field.second.find("hunter2"), std::string::npos) << field.second;
    }
  }
  // A failed engine starts again.
  auto next = start(engine, compiled(engine_test::direct_node(), "direct", engine_test::free_port()));
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(stop(engine));
}

TEST_F(EmbeddedEngine, ListenerKilledUnderARunningEngineFails) {
  Engine engine(rt.executor());
  auto endpoint = start(engine, compiled(engine_test::direct_node(), "rule", engine_test::free_port()));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  koru_common::log::Capture capture;
  std::atomic<int> ends{0};
  std::string why;  // written by the watch before `ends` moves
  auto watch = engine.watch_backend_end([&](std::string_view failure) {
    why = failure;
    ++ends;
  });
  // The core's listener ends without the engine's stop.
  ASSERT_TRUE(run(rt, engine.core->stop()).value_or(false));
  ASSERT_TRUE(eventually([&] { return ends.load() == 1; }));
  EXPECT_EQ(why, "listener exited unexpectedly");
  ASSERT_TRUE(eventually([&] { return engine.state->status().kind == EngineStatus::Kind::Failed; }));
  EXPECT_EQ(engine.state->status().display(), "Failed: listener exited unexpectedly");
  EXPECT_EQ(engine.state->last_error(), "core listener exited unexpectedly");
  EXPECT_EQ(engine.state->last_reason(), StartReason::UnexpectedExit);
  EXPECT_TRUE(
      capture.contains(koru_common::log::Level::Error, "engine listener exited unexpectedly while Running"));
  // Stop from Failed releases what the run left (the status stays Failed).
  auto stopped = stop(engine);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "engine is not running (current state: Failed: listener exited unexpectedly)");
  EXPECT_FALSE(engine.tunnel);
  EXPECT_FALSE(engine.core);
  EXPECT_EQ(ends.load(), 1);
}

// A live connection through the endpoint shows in the connection list.
TEST_F(EmbeddedEngine, ConnectionsJsonListsALiveConnection) {
  Engine engine(rt.executor());
  auto endpoint = start(engine, compiled(engine_test::direct_node(), "direct", engine_test::free_port()));
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(engine.connections_json(), nlohmann::json::array());
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect(*engine.listen_addr);
  const std::string connect =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", web.port());
  asio::write(client, asio::buffer(connect));
  asio::streambuf head;
  asio::read_until(client, head, "\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return engine.connections_json().size() == 1; }))
      << engine.connections_json().dump();
  const nlohmann::json c = engine.connections_json()[0];
  EXPECT_EQ(c["metadata"]["destinationPort"], web.port());
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(c["chains"], nlohmann::json::array({"DIRECT"}));
  EXPECT_FALSE(c["id"].get<std::string>().empty());
  client.close();
  ASSERT_TRUE(eventually([&] { return engine.connections_json().empty(); }));
  ASSERT_TRUE(stop(engine));
}

// Another party fails the engine while the start runs: the guard refuses
// Running, and the start neither reports success nor keeps its listener.
TEST_F(EmbeddedEngine, StartWhoseRunningIsRefusedDoesNotSucceed) {
  Engine engine(rt.executor());
  const std::string yaml = compiled(engine_test::direct_node(), "rule", engine_test::free_port());
  auto pending = asio::co_spawn(rt.executor(), start_embedded_engine(engine, yaml, StartReason::InitialStart),
                                asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (engine.state->status().kind != EngineStatus::Kind::Starting &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_TRUE(engine.state->set_failed(StartReason::Shutdown, "shut down meanwhile"));
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::ConcurrentOperation);
  EXPECT_EQ(engine.state->status().display(), "Failed: shut down meanwhile");
  EXPECT_FALSE(engine.core);
  EXPECT_FALSE(engine.tunnel);
  EXPECT_FALSE(engine.listen_addr);
}

// A start and a stop, a hundred times in one process: no thread, socket or
// descriptor stays behind.
TEST_F(EmbeddedEngine, HundredStartStopCyclesLeaveNothingBehind) {
  const std::uint16_t port = engine_test::free_port();
  const std::string yaml = compiled(engine_test::direct_node(), "rule", port);
  {  // the first run initialises what lives for the process (TLS library, pools)
    // A future completed from another thread goes through asio's system
    // context, whose threads live for the process once made.
    (void)asio::query(asio::system_executor(), asio::execution::context);
    Engine engine(rt.executor());
    ASSERT_TRUE(start(engine, yaml));
    ASSERT_TRUE(stop(engine));
  }
  const std::size_t threads = engine_test::thread_count();
  const std::size_t fds = engine_test::fd_count();
  for (int i = 0; i < 100; ++i) {
    Engine engine(rt.executor());
    auto endpoint = start(engine, yaml);
    ASSERT_TRUE(endpoint) << i << ": " << endpoint.error().message();
    ASSERT_TRUE(stop(engine)) << i;
  }
  EXPECT_TRUE(eventually([&] { return engine_test::thread_count() <= threads; }))
      << engine_test::thread_count() << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return engine_test::fd_count() <= fds; }))
      << engine_test::fd_count() << " descriptors, " << fds << " before";
}

}  // namespace
}  // namespace tarvo_engine
