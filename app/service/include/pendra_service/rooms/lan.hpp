#pragma once
// The LAN room: sharing the mixed listener with the local network. Its state
// files are "lan_auth.bin" (the user and password, protected) and "lan.json"
// (the switch); the switch and the credentials in memory are the
// connection's, which the connect reads, so the room keeps nothing of its own
// to lock. It is given the connection, the settings room (the mixed port),
// the data folder and the protector of "lan_auth.bin".
//
//   auto set = co_await svc->rooms().lan.set_sharing(true, "alice", "secret1");   // or the refusal

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <tarvo_profile/secret_protector.hpp>

namespace pendra_service {

class ConnectionController;
class SettingsRoom;

class LanRoom {
 public:
  // The connection and the settings room outlive the room.
  LanRoom(ConnectionController& connection, const SettingsRoom& settings, const std::filesystem::path& data_dir,
          std::shared_ptr<const tarvo_profile::SecretProtector> protector)
      : connection_(connection),
        settings_(settings),
        protector_(std::move(protector)),
        auth_path_(data_dir / "lan_auth.bin") {}
  LanRoom(const LanRoom&) = delete;
  LanRoom& operator=(const LanRoom&) = delete;

  const std::filesystem::path& auth_path() const noexcept { return auth_path_; }
  // {"enabled", "has_auth", "port"}.
  nlohmann::json status() const;
  // Validates, protects and writes "lan_auth.bin" (when turning on), then
  // the switch and "lan.json", then reconnects the current node (a failed
  // reconnect is logged, not reported). A refused or unstored change leaves
  // memory and both files as they were.
  asio::awaitable<koru_common::Result<void, std::string>> set_sharing(bool enabled, std::optional<std::string> user,
                                                                      std::optional<std::string> pass);

 private:
  ConnectionController& connection_;
  const SettingsRoom& settings_;
  const std::shared_ptr<const tarvo_profile::SecretProtector> protector_;
  const std::filesystem::path auth_path_;
};

}  // namespace pendra_service
