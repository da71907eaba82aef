// The service's statistics (over its statistics room) and the engine facts
// the diagnostics ask for.

#include <koru_common/data_folder.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/rooms/stats.hpp"

namespace pendra_service {

// ---- what the statistics room's ping reports ----

asio::awaitable<PingFacts> PendraService::read_ping_facts() {
  // The engine lock for the running check, then the current node, then the
  // profile-store lock for the active profile's node count.
  PingFacts f;
  f.mode = connection_->mode();
  auto asking = connection_->running();
  const bool running = co_await std::move(asking);
  f.connected = running && connection_->current_node().has_value();
  auto counting = with_profiles([&](tarvo_profile::ProfileStore& store) {
    if (const auto& active = store.active_profile_id()) {
      auto nodes = store.nodes(*active);
      f.node_count = nodes ? nodes->size() : 0;
    }
  });
  co_await std::move(counting);
  co_return f;
}

// ---- engine facts ----

asio::awaitable<std::filesystem::path> PendraService::core_data_folder() {
  // An engine started without a folder of its own reads (and downloads) its
  // geodata in the core's folder, never in the application's.
  std::filesystem::path folder = koru_common::data_folder::config_dir();
  auto reading = connection().with_engine([&](tarvo_engine::Engine& eng) {
    if (eng.data_folder) folder = *eng.data_folder;
  });
  co_await std::move(reading);
  co_return folder;
}

}  // namespace pendra_service
