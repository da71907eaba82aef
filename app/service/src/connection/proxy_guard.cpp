// The system-proxy guard: while the engine runs, a look at the system proxy
// every guard interval; one that carries our marker but is no longer ours is
// put back and the page is told.

#include <koru_common/log.hpp>
#include <tarvo_runtime/sysproxy.hpp>

#include "pendra_service/background.hpp"
#include "pendra_service/connection_controller.hpp"
#include "pendra_service/log_target.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
namespace sysproxy = tarvo_runtime::sysproxy;

}  // namespace

asio::awaitable<void> ConnectionController::run_proxy_guard(std::shared_ptr<ConnectionController> self) {
  auto looping = every(*self->time_, self->guard_interval_, [&self] { return self->proxy_guard_pass(); });
  co_await std::move(looping);
}

asio::awaitable<void> ConnectionController::proxy_guard_pass() {
  if (!registry_) co_return;
  tarvo_runtime::RegistryBackend& registry = *registry_;
  // The outcome: none when the pass ends without a restore.
  auto guarding = guard_system_proxy([&registry](tarvo_runtime::SystemProxyController& proxy) -> std::optional<bool> {
    // Only reads here; the change goes through the controller.
    if (!sysproxy::marker_present(registry)) {
      log::debug(kServiceTarget, "PROXY GUARD: no tarvo marker found, skipping");
      return std::nullopt;
    }
    if (auto status = proxy.status(); status && status->owned) return std::nullopt;
    log::info(kServiceTarget, "PROXY GUARD: proxy tampered, attempting restore");
    const bool restored = proxy.restore().has_value();
    if (restored)
      log::info(kServiceTarget, "PROXY GUARD: proxy restored successfully");
    else
      log::warn(kServiceTarget, "PROXY GUARD: proxy restore failed");
    log::warn(kServiceTarget, "PROXY GUARD: system proxy was tampered with, restoring");
    return restored;
  });
  const std::optional<bool> restored = co_await std::move(guarding);
  if (!restored || !notice_) co_return;
  // The page's notice after the guard's lock: the event sink's lock is
  // never taken under the system proxy's.
  if (*restored)
    notice_("warn", "系统代理被篡改", "检测到代理设置被其他应用修改，已自动恢复");
  else
    notice_("err", "系统代理恢复失败", "代理设置被篡改且无法自动恢复，请检查系统代理设置");
}

}  // namespace pendra_service
