#pragma once
// The diagnostics room: the log's tail and the diagnostics view, the
// redacted report to the diagnostics endpoint, the unlock tests and the
// network diagnosis' settings. Its state file is the run's log
// ("logs/tarvo-runtime.log"); the endpoint and the test settings are fixed
// at construction and the settings' addresses are read at each use, so it
// has nothing in memory to lock. It is given the log's path, the connection
// (the node, the listener), the selection room (the health figures), the
// connections room (the history) and the settings room.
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
#include "pendra_service/unlock.hpp"

namespace pendra_service {

class ConnectionController;
class SelectionRoom;
class ConnectionsRoom;
class SettingsRoom;

class DiagnosticsRoom {
 public:
  using JsonOr = koru_common::Result<nlohmann::json, std::string>;

  // What it reads, each outliving the room.
  struct Sources {
    std::filesystem::path log_path;
    ConnectionController& connection;
    SelectionRoom& selection;
    const ConnectionsRoom& connections;
    const SettingsRoom& settings;
  };

  DiagnosticsRoom(Sources sources, DiagnosticsEndpoint endpoint, UnlockSettings unlock, NetDiagSettings net_diag)
      : from_(std::move(sources)),
        endpoint_(std::move(endpoint)),
        unlock_(std::move(unlock)),
        net_diag_(std::move(net_diag)) {}
  DiagnosticsRoom(const DiagnosticsRoom&) = delete;
  DiagnosticsRoom& operator=(const DiagnosticsRoom&) = delete;

  koru_common::Result<std::vector<std::string>, std::string> recent_log_lines(std::size_t n) const;
  nlohmann::json view() const;
  asio::awaitable<JsonOr> upload(std::optional<std::string> level) const;
  // The diagnosis' lookup and sites: the start-up's, else the settings'.
  NetDiagSettings net_diag_settings() const;
  asio::awaitable<JsonOr> unlock_test(std::optional<std::string> only) const;

 private:
  const Sources from_;
  const DiagnosticsEndpoint endpoint_;
  const UnlockSettings unlock_;
  const NetDiagSettings net_diag_;
};

}  // namespace pendra_service
