#pragma once
// A service over a temporary data folder with a real engine, the fake
// registry and SOCKS5 nodes served by danted on loopback; the page's events
// kept in order. For tests of what runs beside the connect flow (the
// background tasks, the diagnostics, the commands).
//
//   pendra_service_test::ServiceWithPeers s;
//   auto a = s.start_dante("a");          // none: danted missing
//   s.build({a->node}, settings);
//   s.run(s.service->rooms().connection.connect(a->node.id));

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <koru_common/runtime.hpp>
#include <koru_test/eventually.hpp>
#include <koru_test/peer_process.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_engine/engine.hpp>

#include "pendra_service/service.hpp"
#include "support/fake_registry.hpp"
#include "support/harness.hpp"
#include "support/profile_with_nodes.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pendra_service_test {

class EventLog final : public pendra_service::UiEventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::vector<nlohmann::json> payloads() const;
  // The payloads of the events of that name, oldest first.
  std::vector<nlohmann::json> named(std::string_view name) const;
  // The titles of the events so far, oldest first.
  std::vector<std::string> titles() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Coroutines the test leaves running (the background loops) on a thread of
// their own, stopped and dropped before the fixture's members go.
class Background {
 public:
  Background() : thread_([this] { io_.run(); }) {}
  ~Background() {
    io_.stop();
    thread_.join();
  }
  void spawn(asio::awaitable<void> work) { asio::co_spawn(io_, std::move(work), asio::detached); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

struct Dante {
  std::unique_ptr<koru_test::TempDir> dir;  // its own: two danted never share files
  std::unique_ptr<koru_test::Peer> peer;
  tarvo_node::Node node;
};

class ServiceWithPeers {
 public:
  koru_common::runtime::Runtime rt{3};
  TempDir dir{"service"};
  koru_test::TempDir peers;
  engine_test::HttpServer web{rt};  // 200 "hello from loopback": the check host
  tarvo_runtime::testing::FakeRegistry registry;
  std::shared_ptr<tarvo_engine::Engine> engine = std::make_shared<tarvo_engine::Engine>(rt.executor());
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<koru_common::time::ManualTimeSource> time =
      std::make_shared<koru_common::time::ManualTimeSource>();
  std::shared_ptr<pendra_service::PendraService> service;
  // Last, so that the loops stop first.
  std::unique_ptr<Background> background = std::make_unique<Background>();

  ~ServiceWithPeers() {
    background.reset();
    if (service) (void)run_void(service->rooms().connection.disconnect());
  }

  // danted on a free port and a SOCKS5 node for it; none when danted is missing.
  std::optional<Dante> start_dante(const std::string& name) {
    auto danted = koru_test::find_program("danted");
    if (!danted) return std::nullopt;
    std::uint16_t port = 0;
    auto own = std::make_unique<koru_test::TempDir>();
    auto peer = koru_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) {
      port = p;
      return koru_test::start_dante(*danted, *own, p);
    });
    if (!peer) return std::nullopt;
    return Dante{std::move(own), std::move(peer),
                 engine_test::upstream_node(tarvo_node::ProtocolKind::Socks5, port, name)};
  }

  // The inputs a test builds on: the check host and the tasks' clock are
  // the loopback server and `time`.
  pendra_service::ServiceInputs inputs() const {
    pendra_service::ServiceInputs in;
    in.data_dir = dir.path();
    in.settings.mixed_port = engine_test::free_port();
    in.settings.api_port = 0;
    in.settings.dns_nameserver = "127.0.0.1";
    in.settings.log_level = "warn";
    in.settings.test_url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    in.background.time = time;
    in.background.check_host = "127.0.0.1";
    in.background.check_port = web.port();
    return in;
  }

  // The service over a store whose profile "p1" holds `nodes` (the first
  // active), in global mode so that loopback goes through the node.
  void build(const std::vector<tarvo_node::Node>& nodes,
             const std::function<void(pendra_service::ServiceInputs&)>& adjust = {}) {
    auto store =
        std::make_shared<tarvo_profile::ProfileStore>(tarvo_profile::ProfileStore::load(std::nullopt, nullptr));
    (void)store->insert(profile_with_nodes("p1", nodes));
    (void)store->set_active_profile("p1");
    if (!nodes.empty()) (void)store->set_active_node("p1", nodes.front().id);
    auto in = inputs();
    in.profiles = std::move(store);
    in.engine = engine;
    in.registry = &registry;
    if (adjust) adjust(in);
    service = std::make_shared<pendra_service::PendraService>(std::move(in));
    service->set_event_sink(events);
    (void)service->rooms().connection.persist_proxy_strategy("global");
  }

  template <class T>
  std::optional<T> run(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return engine_test::run(rt, std::move(work), limit);
  }
  bool run_void(asio::awaitable<void> work, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto wrap = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
      co_await std::move(w);
      co_return true;
    };
    return engine_test::run(rt, wrap(std::move(work)), limit).value_or(false);
  }
};

// For work the test started on another thread, never for time the code
// under test waits.
using koru_test::eventually;

}  // namespace pendra_service_test
