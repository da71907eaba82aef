// The service's logs, diagnostics, statistics, unlock tests and LAN sharing.

#include <koru_common/log.hpp>

#include "pendra_service/lan_files.hpp"
#include "pendra_service/service.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using koru_common::fail;

}  // namespace

void PendraService::take_diag_inputs(ServiceInputs& in) {
  stats_room_.state = std::move(in.stats);
  stats_room_.env = std::move(in.stats_env);
  stats_room_.timeout = in.stats_timeout;
  stats_room_.configured_base = [this] { return settings_snapshot().stats_base_url; };
  stats_room_.clock = clock_;
  diagnostics_endpoint_ = std::move(in.diagnostics_endpoint);
  diagnostics_endpoint_.clock = clock_;
  unlock_settings_ = std::move(in.unlock);
  net_diag_ = std::move(in.net_diag);
  secret_protector_ = std::move(in.secret_protector);
  if (!secret_protector_)
    secret_protector_ =
        std::make_shared<const tarvo_profile::SecretProtector>(tarvo_profile::SecretProtector::for_current_user());
  background_ = std::move(in.background);
  if (!background_.time) background_.time = koru_common::time::steady_time_source();
}

// ---- logs and diagnostics ----

koru_common::Result<std::vector<std::string>, std::string> PendraService::recent_log_lines(std::size_t n) const {
  return pendra_service::recent_log_lines(log_path, n);
}

nlohmann::json PendraService::diagnostics() {
  return diagnostics_view(log_path, current_node(), stability().assess());
}

asio::awaitable<koru_common::Result<nlohmann::json, std::string>> PendraService::upload_diagnostics(
    std::optional<std::string> level) {
  DiagnosticsReport report{std::move(level), log_path, stability().assess(), count_history(conn_history())};
  auto uploading = pendra_service::upload_diagnostics(std::move(report), diagnostics_endpoint_);
  auto result = co_await std::move(uploading);
  co_return result;
}

// ---- statistics ----

nlohmann::json PendraService::stats_state() { return pendra_service::stats_state(stats_room_); }

nlohmann::json PendraService::set_stats_opt_in(bool enabled) { return set_stats_enabled(stats_room_, enabled); }

asio::awaitable<PingFacts> PendraService::read_ping_facts() {
  // The engine lock for the running check, then the current node, then the
  // profile-store lock for the active profile's node count.
  PingFacts f;
  f.mode = current_proxy_mode();
  HeldLocks held;
  auto asking = connection_->running();
  const bool running = co_await std::move(asking);
  f.connected = running && current_node().has_value();
  {
    auto locking = hold(profiles->lock, held, LockRank::Profiles);
    auto p = co_await std::move(locking);
    const auto& store = *profiles->value;
    if (const auto& active = store.active_profile_id()) {
      auto nodes = store.nodes(*active);
      f.node_count = nodes ? nodes->size() : 0;
    }
  }
  co_return f;
}

asio::awaitable<Done> PendraService::send_stats_ping(std::string kind) {
  PingFactsSource facts = [this]() { return read_ping_facts(); };
  auto sending = pendra_service::send_stats_ping(stats_room_, std::move(kind), facts);
  auto sent = co_await std::move(sending);
  co_return sent;
}

// ---- unlock tests and the network diagnosis ----

NetDiagSettings PendraService::net_diag_settings() const {
  NetDiagSettings settings = net_diag_;
  if (settings.lookup_base.empty() || settings.probes.empty()) {
    const AppSettings s = settings_snapshot();
    if (settings.lookup_base.empty()) settings.lookup_base = s.exit_ip_lookup_base;
    if (settings.probes.empty()) settings.probes = net_diag_probes(s.net_diag_probe_urls);
  }
  return settings;
}

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> PendraService::engine_listen_address() {
  auto reading = connection_->listen_address();
  auto at = co_await std::move(reading);
  co_return at;
}

asio::awaitable<std::filesystem::path> PendraService::core_data_folder() {
  std::filesystem::path folder = data_dir_;
  auto reading = connection().with_engine([&](tarvo_engine::Engine& eng) {
    if (eng.data_folder) folder = *eng.data_folder;
  });
  co_await std::move(reading);
  co_return folder;
}

asio::awaitable<koru_common::Result<nlohmann::json, std::string>> PendraService::unlock_test(
    std::optional<std::string> only) {
  auto reading = engine_listen_address();
  const auto listen = co_await std::move(reading);
  UnlockSettings settings = unlock_settings_;
  if (settings.lookup_base.empty()) settings.lookup_base = settings_snapshot().exit_ip_lookup_base;
  auto testing = pendra_service::unlock_test(listen, std::move(only), std::move(settings));
  auto result = co_await std::move(testing);
  co_return result;
}

// ---- LAN sharing ----

asio::awaitable<Done> PendraService::set_lan_sharing(bool enabled, std::optional<std::string> user,
                                                     std::optional<std::string> pass) {
  if (enabled) {
    auto checked = check_lan_credentials(user, pass);
    if (!checked) co_return fail(std::move(checked.error()));
    if (auto saved = save_lan_credentials(lan_auth_path_, *checked, *secret_protector_); !saved)
      co_return fail(std::move(saved.error()));
    connection_->set_lan(true, std::move(*checked));
  } else {
    connection_->set_lan(false, std::nullopt);
  }
  // A failed write leaves the file stale; the next start loads the older choice.
  (void)save_lan_enabled(lan_auth_path_, enabled);
  log::info(kServiceTarget, "LAN_SHARE: setting changed", {{"enabled", enabled}});
  auto reconnecting = reconnect_current();
  if (auto reconnected = co_await std::move(reconnecting); !reconnected)
    log::warn(kServiceTarget, "LAN_SHARE: reconnect to apply failed", {{"error", reconnected.error()}});
  co_return Done{};
}

}  // namespace pendra_service
