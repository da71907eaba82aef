// The node-selection room: the operations of node_select.hpp with the
// profile store and the connection's engine behind their locks and the
// room's stability monitor and latency settings, and the periodic latency
// test.

#include "pendra_service/rooms/selection.hpp"

#include <koru_common/log.hpp>

#include "pendra_service/log_target.hpp"
#include "pendra_service/profile_store.hpp"
#include "pendra_service/rooms/egress.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;

class ServiceSelectHost final : public SelectHost {
 public:
  ServiceSelectHost(ConnectionController& connection, const ProfileStoreHandle& profiles,
                    SelectionRoom& room, const SelectionRoom::Inputs& in)
      : connection_(connection), profiles_(profiles), room_(room), in_(in) {}

  asio::awaitable<koru_common::Result<tarvo_node::Node, std::string>> resolve_node(std::string id) override {
    auto resolving = connection_.resolve_node(std::move(id));
    auto node = co_await std::move(resolving);
    co_return node;
  }
  GuardedProfileStore& profiles() override { return *profiles_; }
  asio::awaitable<bool> engine_running() override {
    auto asking = connection_.running();
    const bool up = co_await std::move(asking);
    co_return up;
  }
  asio::awaitable<ProbeSummaries> probe_summaries() override {
    // The engine's node table, read with the engine to itself.
    ProbeSummaries record;
    auto reading = connection_.with_engine([&](tarvo_engine::Engine&) { record = in_.probe_record(); });
    co_await std::move(reading);
    co_return record;
  }
  asio::awaitable<koru_common::Result<std::string, std::string>> connect(std::string id) override {
    auto connecting = connection_.connect(std::move(id));
    auto addr = co_await std::move(connecting);
    if (!addr) co_return koru_common::fail(std::move(addr.error().text));
    co_return std::move(*addr);
  }
  tarvo_stability::StabilityMonitor& stability() override { return room_.stability(); }
  void note_latency(const std::string& node_id, std::uint32_t latency_ms) override {
    connection_.intelligence().ingest_latency(node_id, latency_ms);
  }

 private:
  ConnectionController& connection_;
  const ProfileStoreHandle& profiles_;
  SelectionRoom& room_;
  const SelectionRoom::Inputs& in_;
};

}  // namespace

SelectionRoom::SelectionRoom(ConnectionController& connection, ProfileStoreHandle profiles,
                             Inputs inputs)
    : connection_(connection), profiles_(std::move(profiles)), in_(std::move(inputs)) {}

SelectionRoom::~SelectionRoom() = default;

tarvo_stability::StabilityMonitor& SelectionRoom::stability() {
  std::call_once(stability_once_, [&] {
    stability_ = std::make_unique<tarvo_stability::StabilityMonitor>(in_.stability_file, in_.clock);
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
  if (settings.check_host.empty()) std::tie(settings.check_host, settings.check_port) = in_.check_target();
  if (settings.exchange && settings.check_url.empty()) settings.check_url = in_.settings().test_url;
  if (!settings.time) settings.time = in_.clock;
  return settings;
}

asio::awaitable<Done> SelectionRoom::select_node(std::string node_id) {
  ServiceSelectHost host(connection_, profiles_, *this, in_);
  auto selecting = pendra_service::select_node(host, std::move(node_id));
  auto done = co_await std::move(selecting);
  co_return done;
}

asio::awaitable<koru_common::Result<std::vector<ScoredNode>, std::string>> SelectionRoom::score_nodes() {
  ServiceSelectHost host(connection_, profiles_, *this, in_);
  const LatencySettings settings = latency_settings();  // outlives the awaited call
  auto scoring = pendra_service::score_nodes(host, settings);
  auto scored = co_await std::move(scoring);
  co_return scored;
}

asio::awaitable<koru_common::Result<ScoredNode, std::string>> SelectionRoom::auto_select() {
  ServiceSelectHost host(connection_, profiles_, *this, in_);
  const LatencySettings settings = latency_settings();  // outlives the awaited call
  auto selecting = pendra_service::auto_select(host, settings);
  auto chosen = co_await std::move(selecting);
  co_return chosen;
}

asio::awaitable<koru_common::Result<Switch, std::string>> SelectionRoom::switch_to_best(
    std::optional<std::uint32_t> keep_within) {
  ServiceSelectHost host(connection_, profiles_, *this, in_);
  auto switching =
      pendra_service::switch_to_best(host, latency_settings(), connection_.current_node(), keep_within);
  auto switched = co_await std::move(switching);
  co_return switched;
}

asio::awaitable<koru_common::Result<std::uint32_t, std::string>> SelectionRoom::test_latency(std::string node_id) {
  ServiceSelectHost host(connection_, profiles_, *this, in_);
  const LatencySettings settings = latency_settings();  // outlives the awaited call
  auto testing = pendra_service::test_latency(host, std::move(node_id), settings);
  auto ms = co_await std::move(testing);
  co_return ms;
}

// ---- the periodic latency test ----

asio::awaitable<void> SelectionRoom::run_url_test(std::shared_ptr<SelectionRoom> self) {
  koru_common::time::TimeSource& time = *self->in_.background.time;
  const auto wake = self->in_.background.url_test_wake;
  auto last_run = time.now();
  while (true) {
    auto pause = koru_common::time::sleep_until(time, time.now() + wake);
    co_await std::move(pause);
    const AppSettings settings = self->in_.settings();
    if (!settings.url_test_enabled) continue;
    const auto now = time.now();
    if (now < last_run) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_run).count();
    const std::uint64_t interval = settings.test_interval_minutes == 0 ? 1 : settings.test_interval_minutes;
    if (static_cast<std::uint64_t>(elapsed) < interval * 60) continue;
    last_run = now;

    auto asking = self->connection_.running();
    if (!co_await std::move(asking)) continue;
    auto switching = self->switch_to_best(settings.test_tolerance_ms);
    auto switched = co_await std::move(switching);
    if (!switched) {
      log::warn(kServiceTarget, "URLTEST: tick failed", {{"error", switched.error()}});
      continue;
    }
    if (switched->switched)
      log::info(kServiceTarget, "URLTEST: switching to better node",
                {{"node_id", switched->best.id}, {"latency_ms", switched->best.score}});
  }
}

}  // namespace pendra_service
