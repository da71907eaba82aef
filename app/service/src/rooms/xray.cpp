// The Xray room: the executable's integrity baseline and the Xray core
// update, with the data folder, locator and release endpoints it is given.

#include <tarvo_runtime/paths.hpp>

#include "pendra_service/integrity.hpp"
#include "pendra_service/rooms/xray.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {
namespace {

// The data folder's kernels, where the update installs.
XrayRoom::Locator or_data_folder(XrayRoom::Locator locate, const std::filesystem::path& data_dir) {
  if (locate) return locate;
  return [data = data_dir] {
    return tarvo_runtime::paths::locate_kernel_dir(tarvo_runtime::paths::KernelKind::Xray, data);
  };
}

}  // namespace

XrayRoom::XrayRoom(Paths paths, const SettingsRoom& settings, XrayEndpoints endpoints, Locator locate)
    : paths_(std::move(paths)),
      settings_(settings),
      endpoints_(std::move(endpoints)),
      locate_(or_data_folder(std::move(locate), paths_.data_dir)) {}

nlohmann::json XrayRoom::check_integrity() const {
  return integrity::status({.xray_dir = locate_(), .stats_path = paths_.stats_path});
}

nlohmann::json XrayRoom::rebase_integrity() const {
  return integrity::rebase({.xray_dir = locate_(), .stats_path = paths_.stats_path});
}

XrayUpdateContext XrayRoom::update_context() const {
  const AppSettings settings = settings_.snapshot();
  XrayEndpoints endpoints = endpoints_;
  if (endpoints.api_base.empty()) endpoints.api_base = settings.xray_api_base;
  if (endpoints.download_base.empty()) endpoints.download_base = settings.xray_download_base;
  if (endpoints.asset_host.empty()) endpoints.asset_host = settings.xray_asset_host;
  return {.channel = settings.update_channel,
          .kernel_dir = paths_.kernel_dir,
          .stats_path = paths_.stats_path,
          .endpoints = std::move(endpoints),
          .locate = locate_};
}

asio::awaitable<koru_common::Result<XrayUpdateCheck, std::string>> XrayRoom::update_check() const {
  auto checking = pendra_service::xray_update_check(update_context());
  auto result = co_await std::move(checking);
  co_return result;
}

asio::awaitable<koru_common::Result<std::string, std::string>> XrayRoom::update_apply() const {
  auto applying = pendra_service::xray_update_apply(update_context());
  auto result = co_await std::move(applying);
  co_return result;
}

}  // namespace pendra_service
