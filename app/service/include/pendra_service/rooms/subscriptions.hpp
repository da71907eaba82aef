#pragma once
// The subscriptions room: the profiles of kind subscription in the profile
// store, listed, added from their address, refreshed and deleted. A fetch runs
// without the store's lock; each change is one write of the store. It is
// given the profile store under its lock, the connection (deleting the last
// subscription ends it) and the settings room (the user agent, the
// remembered node).
//
//   auto added = co_await svc->rooms().subscriptions.add("Home", url, fetch_env);   // the node count and what was left out, or the text
//   auto rows = co_await svc->rooms().subscriptions.list();

#include <cstddef>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <tarvo_subscription/update.hpp>

#include "pendra_service/connection_controller.hpp"
#include "pendra_service/refusal.hpp"

namespace pendra_service {

class SettingsRoom;

// The refusal's kind when the subscription to delete is the active profile
// (the page then tells the user how to switch).
inline constexpr std::string_view kSubscriptionActive = "SUBSCRIPTION_ACTIVE";

class Subscriptions {
 public:
  using Count = koru_common::Result<std::size_t, std::string>;
  // A new subscription: how many nodes it stored, and what its readers left
  // out, each with why.
  struct Added {
    std::size_t count = 0;
    std::vector<tarvo_subscription::ParseIssue> skipped;
    // {"count": n, "skipped": [{"name", "reason"}, ...]}
    nlohmann::json to_json() const;
  };

  // The connection and the settings room outlive the room.
  Subscriptions(ProfileStoreHandle profiles, ConnectionController& connection,
                SettingsRoom& settings)
      : profiles_(std::move(profiles)), connection_(connection), settings_(settings) {}
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // {"id", "name", "url", "node_count", "updated_at", "status"} for each
  // subscription, in the store's order.
  asio::awaitable<nlohmann::json> list();
  // Fetches and parses `url` (names and addresses trimmed; the settings' user
  // agent) and stores a new subscription with its nodes: one write of the
  // store. The number of nodes and the entries left out (each also logged),
  // or the text for the page.
  asio::awaitable<koru_common::Result<Added, std::string>> add(std::string name, std::string url, tarvo_subscription::UpdateEnvironment env);
  // Fetches the subscription's address again and replaces its nodes (one
  // write; none when the source answers unchanged).
  asio::awaitable<Count> refresh(std::string id, tarvo_subscription::UpdateEnvironment env);
  // Deletes a subscription other than the active profile; the store's only
  // profile, active, goes with its connection and the remembered node.
  asio::awaitable<koru_common::Result<void, Refusal>> remove(std::string id);

 private:
  tarvo_subscription::SubscriptionManager manager(tarvo_subscription::UpdateEnvironment env) const;
  const ProfileStoreHandle profiles_;
  ConnectionController& connection_;
  SettingsRoom& settings_;
};

}  // namespace pendra_service
