// The service's statistics (over its statistics room) and the engine facts
// the diagnostics ask for.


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

}  // namespace pendra_service
