// The node-selection room: the operations of node_select.hpp with the
// service's store and engine behind their locks and the room's stability
// monitor and latency settings.

#include "pendra_service/rooms/selection.hpp"

#include "pendra_service/locks.hpp"
#include "pendra_service/rooms/egress.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {
namespace {

class ServiceSelectHost final : public SelectHost {
 public:
  ServiceSelectHost(PendraService& svc, SelectionRoom& room) : svc_(svc), room_(room) {}

  asio::awaitable<koru_common::Result<tarvo_node::Node, std::string>> resolve_node(std::string id) override {
    auto resolving = svc_.connection().resolve_node(std::move(id));
    auto node = co_await std::move(resolving);
    co_return node;
  }
  asio::awaitable<void> with_profiles(std::function<void(tarvo_profile::ProfileStore&)> use) override {
    HeldLocks held;
    auto holding = hold(svc_.profiles->lock, held, LockRank::Profiles);
    auto store = co_await std::move(holding);
    use(*svc_.profiles->value);
  }
  asio::awaitable<bool> engine_running() override {
    auto asking = svc_.connection().running();
    const bool up = co_await std::move(asking);
    co_return up;
  }
  asio::awaitable<ProbeSummaries> probe_summaries() override {
    // The engine's node table, read with the engine to itself.
    ProbeSummaries record;
    auto reading = svc_.connection().with_engine([&](tarvo_engine::Engine&) { record = svc_.rooms().egress.probe_record(); });
    co_await std::move(reading);
    co_return record;
  }
  asio::awaitable<koru_common::Result<std::string, std::string>> connect(std::string id) override {
    auto connecting = svc_.connection().connect(std::move(id));
    auto addr = co_await std::move(connecting);
    if (!addr) co_return koru_common::fail(std::move(addr.error().text));
    co_return std::move(*addr);
  }
  tarvo_stability::StabilityMonitor& stability() override { return room_.stability(); }
  void note_latency(const std::string& node_id, std::uint32_t latency_ms) override {
    svc_.connection().intelligence().ingest_latency(node_id, latency_ms);
  }

 private:
  PendraService& svc_;
  SelectionRoom& room_;
};

}  // namespace

SelectionRoom::SelectionRoom(PendraService& svc, std::filesystem::path stability_file,
                             std::shared_ptr<koru_common::time::TimeSource> clock, CheckTarget check_target)
    : svc_(svc),
      stability_file_(std::move(stability_file)),
      clock_(std::move(clock)),
      check_target_(std::move(check_target)) {}

SelectionRoom::~SelectionRoom() = default;

tarvo_stability::StabilityMonitor& SelectionRoom::stability() {
  std::call_once(stability_once_, [&] {
    stability_ = std::make_unique<tarvo_stability::StabilityMonitor>(stability_file_, clock_);
  });
  return *stability_;
}

void SelectionRoom::set_latency_settings(LatencySettings settings) {
  std::lock_guard g(latency_mu_);
  latency_settings_ = std::move(settings);
}

LatencySettings SelectionRoom::latency_settings() const {
  LatencySettings settings;
  {
    std::lock_guard g(latency_mu_);
    settings = latency_settings_;
  }
  if (settings.check_host.empty()) std::tie(settings.check_host, settings.check_port) = check_target_();
  if (settings.exchange && settings.check_url.empty()) settings.check_url = svc_.rooms().settings.snapshot().test_url;
  if (!settings.time) settings.time = clock_;
  return settings;
}

asio::awaitable<Done> SelectionRoom::select_node(std::string node_id) {
  ServiceSelectHost host(svc_, *this);
  auto selecting = pendra_service::select_node(host, std::move(node_id));
  auto done = co_await std::move(selecting);
  co_return done;
}

asio::awaitable<koru_common::Result<std::vector<ScoredNode>, std::string>> SelectionRoom::score_nodes() {
  ServiceSelectHost host(svc_, *this);
  const LatencySettings settings = latency_settings();  // outlives the awaited call
  auto scoring = pendra_service::score_nodes(host, settings);
  auto scored = co_await std::move(scoring);
  co_return scored;
}

asio::awaitable<koru_common::Result<ScoredNode, std::string>> SelectionRoom::auto_select() {
  ServiceSelectHost host(svc_, *this);
  const LatencySettings settings = latency_settings();  // outlives the awaited call
  auto selecting = pendra_service::auto_select(host, settings);
  auto chosen = co_await std::move(selecting);
  co_return chosen;
}

asio::awaitable<koru_common::Result<Switch, std::string>> SelectionRoom::switch_to_best(
    std::optional<std::uint32_t> keep_within) {
  ServiceSelectHost host(svc_, *this);
  auto switching =
      pendra_service::switch_to_best(host, latency_settings(), svc_.connection().current_node(), keep_within);
  auto switched = co_await std::move(switching);
  co_return switched;
}

asio::awaitable<koru_common::Result<std::uint32_t, std::string>> SelectionRoom::test_latency(std::string node_id) {
  ServiceSelectHost host(svc_, *this);
  const LatencySettings settings = latency_settings();  // outlives the awaited call
  auto testing = pendra_service::test_latency(host, std::move(node_id), settings);
  auto ms = co_await std::move(testing);
  co_return ms;
}

}  // namespace pendra_service
