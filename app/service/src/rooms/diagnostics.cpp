// The diagnostics room: logs, the diagnostics view and upload, the unlock
// tests and the network diagnosis' settings.

#include "pendra_service/rooms/diagnostics.hpp"
#include "pendra_service/connection_controller.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {

koru_common::Result<std::vector<std::string>, std::string> DiagnosticsRoom::recent_log_lines(std::size_t n) const {
  return pendra_service::recent_log_lines(from_.log_path, n);
}

nlohmann::json DiagnosticsRoom::view() const {
  return diagnostics_view(from_.log_path, from_.connection.current_node(),
                          from_.selection.stability().assess());
}

asio::awaitable<DiagnosticsRoom::JsonOr> DiagnosticsRoom::upload(std::optional<std::string> level) const {
  DiagnosticsReport report{std::move(level), from_.log_path, from_.selection.stability().assess(),
                           count_history(from_.connections.history())};
  auto uploading = pendra_service::upload_diagnostics(std::move(report), endpoint_);
  auto result = co_await std::move(uploading);
  co_return result;
}

NetDiagSettings DiagnosticsRoom::net_diag_settings() const {
  NetDiagSettings settings = net_diag_;
  if (settings.lookup_base.empty() || settings.probes.empty()) {
    const AppSettings s = from_.settings.snapshot();
    if (settings.lookup_base.empty()) settings.lookup_base = s.exit_ip_lookup_base;
    if (settings.probes.empty()) settings.probes = net_diag_probes(s.net_diag_probe_urls);
  }
  return settings;
}

asio::awaitable<DiagnosticsRoom::JsonOr> DiagnosticsRoom::unlock_test(std::optional<std::string> only) const {
  auto reading = from_.connection.listen_address();
  const auto listen = co_await std::move(reading);
  UnlockSettings settings = unlock_;
  if (settings.lookup_base.empty()) settings.lookup_base = from_.settings.snapshot().exit_ip_lookup_base;
  auto testing = pendra_service::unlock_test(listen, std::move(only), std::move(settings));
  auto result = co_await std::move(testing);
  co_return result;
}

}  // namespace pendra_service
