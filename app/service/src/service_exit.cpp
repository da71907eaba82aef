#include <mutex>

#include <tarvo_engine/adapter.hpp>

#include "pendra_service/service.hpp"

namespace pendra_service {

Done PendraService::restore_system_proxy() {
  ShortHold hold(LockRank::SystemProxy);
  std::lock_guard g(system_proxy_.mu);
  if (!system_proxy_.value) return {};
  auto restored = system_proxy_.value->restore();
  if (!restored) return koru_common::fail(tarvo_engine::adapter::redact_secrets(restored.error().message));
  return {};
}

}  // namespace pendra_service
