// The Xray executable's integrity baseline and the Xray core update, with the
// service's data folder, locator and release endpoints.

#include <tarvo_runtime/paths.hpp>

#include "pendra_service/integrity.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/xray_update.hpp"

namespace pendra_service {

void PendraService::take_xray_inputs(ServiceInputs& in) {
  xray_endpoints_ = std::move(in.xray_endpoints);
  locate_xray_ = std::move(in.locate_xray);
  // The data folder's kernels, where the update installs.
  if (!locate_xray_)
    locate_xray_ = [data = data_dir_] {
      return tarvo_runtime::paths::locate_kernel_dir(tarvo_runtime::paths::KernelKind::Xray, data);
    };
}

nlohmann::json PendraService::check_xray_integrity() {
  return integrity::status({.xray_dir = locate_xray_(), .stats_path = stats_path});
}

nlohmann::json PendraService::rebase_xray_integrity() {
  return integrity::rebase({.xray_dir = locate_xray_(), .stats_path = stats_path});
}

XrayUpdateContext PendraService::xray_update_context() {
  const AppSettings settings = settings_snapshot();
  XrayEndpoints endpoints = xray_endpoints_;
  if (endpoints.api_base.empty()) endpoints.api_base = settings.xray_api_base;
  if (endpoints.download_base.empty()) endpoints.download_base = settings.xray_download_base;
  if (endpoints.asset_host.empty()) endpoints.asset_host = settings.xray_asset_host;
  return {.channel = settings.update_channel,
          .kernel_dir = xray_dir,
          .stats_path = stats_path,
          .endpoints = std::move(endpoints),
          .locate = locate_xray_};
}

asio::awaitable<koru_common::Result<XrayUpdateCheck, std::string>> PendraService::xray_update_check() {
  auto checking = pendra_service::xray_update_check(xray_update_context());
  auto result = co_await std::move(checking);
  co_return result;
}

asio::awaitable<Text> PendraService::xray_update_apply() {
  auto applying = pendra_service::xray_update_apply(xray_update_context());
  auto result = co_await std::move(applying);
  co_return result;
}

}  // namespace pendra_service
