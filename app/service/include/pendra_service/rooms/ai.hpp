#pragma once
// The AI room: the user's provider ("ai_config.bin", protected) under its
// ranked short lock, the built-in endpoint and the providers' presets, the
// question sent with the running-state summary, the rule-based assistant and
// the connection-quality analysis. It is given the data folder, the
// connection and the rooms it reads (Sources), and the provider, endpoints,
// assistant and protector the start-up loaded.
//
//   auto status = svc->rooms().ai.status();   // {"base_url", "key_masked", "mode", "model", "provider"}
//   // mode: "custom" (the user's provider), "builtin" (the maker's service) or
//   // "local" (neither: only the rule-based assistant answers)
//   auto answer = co_await svc->rooms().ai.ask("为什么这么慢");

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <tarvo_profile/secret_protector.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/ai_chat.hpp"
#include "pendra_service/ai_config.hpp"
#include "pendra_service/assistant.hpp"

namespace pendra_service {

class ConnectionController;
class SettingsRoom;
class StatsRoom;
class TunRoom;
class SelectionRoom;
class ConnectionsRoom;
class EgressRoom;

class AiRoom {
 public:
  using JsonOr = koru_common::Result<nlohmann::json, std::string>;

  // What it reads, each outliving the room: "ai_config.bin" is in
  // `data_dir`; the summary, the analysis and the built-in service's
  // address come from the connection and the rooms.
  struct Sources {
    std::filesystem::path data_dir;
    ConnectionController& connection;
    SettingsRoom& settings;
    StatsRoom& stats;
    TunRoom& tun;
    SelectionRoom& selection;
    const ConnectionsRoom& connections;
    const EgressRoom& egress;
  };

  // No assistant: the rule-based one.
  AiRoom(Sources sources, std::optional<AiConfig> config, AiEndpoints endpoints,
         std::shared_ptr<const Assistant> assistant, std::shared_ptr<const tarvo_profile::SecretProtector> protector);
  AiRoom(const AiRoom&) = delete;
  AiRoom& operator=(const AiRoom&) = delete;

  std::filesystem::path config_path() const;
  nlohmann::json status() const;
  // Whether the user has a provider of their own.
  bool has_own_provider() const;
  JsonOr set(std::string_view provider, const std::optional<std::string>& base_url, std::string_view key,
             const std::optional<std::string>& model);
  nlohmann::json clear();
  nlohmann::json connection_analysis() const;
  asio::awaitable<JsonOr> ask(std::string question);
  // `nodes`: every node's id and name; the room adds what the engine counted.
  nlohmann::json assistant_answer(std::string_view question,
                                  std::vector<std::pair<std::string, std::string>> nodes = {}) const;
  // The same with the nodes of the profiles, which a question may name.
  asio::awaitable<nlohmann::json> assistant_answer_about_nodes(std::string question) const;

  // The running-state summary sent with a question, as compact JSON: the
  // engine, the node, the last probe, TUN, traffic, the user rules, the
  // health figures, at most three hosts that went out directly and whether
  // the user has a provider of their own. Never fails.
  asio::awaitable<std::string> ai_context_snapshot();

 private:
  // The summary before it is written out; read off the connection and the
  // rooms (the egress, TUN, selection, connections and settings rooms').
  asio::awaitable<nlohmann::json> ai_context();
  std::optional<AiConfig> config() const;
  // The maker's built-in service, without a trailing "/"; empty when this
  // build has no address for it.
  std::string builtin_base() const;

  const Sources from_;
  mutable ShortLock lock_{LockRank::AiConfig};
  std::optional<AiConfig> config_;
  const AiEndpoints endpoints_;
  const std::shared_ptr<const Assistant> assistant_;
  const std::shared_ptr<const tarvo_profile::SecretProtector> protector_;
};

}  // namespace pendra_service
