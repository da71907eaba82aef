#pragma once
// The diagnostics room: the log's tail and the diagnostics view, the
// redacted report to the diagnostics endpoint, the unlock tests and the
// network diagnosis' settings. Its state file is the run's log
// ("logs/tarvo-runtime.log"); the endpoint and the test settings are fixed
// at construction and the settings' addresses are read at each use, so it
// has nothing in memory to lock.
//
//   auto view = svc->rooms().diagnostics.view();   // {"connected_node", "health", "log_path", ...}

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include "pendra_service/diagnostics.hpp"
#include "pendra_service/net_diag.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/unlock.hpp"

namespace pendra_service {

class DiagnosticsRoom {
 public:
  using JsonOr = koru_common::Result<nlohmann::json, std::string>;

  // `svc` owns the room and outlives it.
  DiagnosticsRoom(PendraService& svc, DiagnosticsEndpoint endpoint, UnlockSettings unlock, NetDiagSettings net_diag)
      : svc_(svc), endpoint_(std::move(endpoint)), unlock_(std::move(unlock)), net_diag_(std::move(net_diag)) {}
  DiagnosticsRoom(const DiagnosticsRoom&) = delete;
  DiagnosticsRoom& operator=(const DiagnosticsRoom&) = delete;

  koru_common::Result<std::vector<std::string>, std::string> recent_log_lines(std::size_t n) const;
  nlohmann::json view() const;
  asio::awaitable<JsonOr> upload(std::optional<std::string> level) const;
  // The diagnosis' lookup and sites: the start-up's, else the settings'.
  NetDiagSettings net_diag_settings() const;
  asio::awaitable<JsonOr> unlock_test(std::optional<std::string> only) const;

 private:
  PendraService& svc_;
  const DiagnosticsEndpoint endpoint_;
  const UnlockSettings unlock_;
  const NetDiagSettings net_diag_;
};

}  // namespace pendra_service
