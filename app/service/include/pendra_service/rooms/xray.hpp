#pragma once
// The Xray room: the Xray executable's integrity against its baseline and
// the Xray core's update, over the kernels folder, the release endpoints and
// the locator the start-up gave. Its state file is the baseline
// ("integrity.json" beside the statistics); it has no state in memory to
// lock: the endpoints and the locator are fixed at construction, and each
// update reads the settings' channel when it starts. It is given its paths
// (Paths), the settings room and those inputs.
//
//   auto checked = co_await svc->rooms().xray.update_check();   // the release, or the text for the page

#include <filesystem>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include "pendra_service/xray_update.hpp"

namespace pendra_service {

class SettingsRoom;

class XrayRoom {
 public:
  using Locator = std::function<std::optional<std::filesystem::path>()>;

  struct Paths {
    std::filesystem::path data_dir;     // where the kernel locator looks
    std::filesystem::path kernel_dir;   // where the update installs ("kernels/xray")
    std::filesystem::path stats_path;   // the baseline lies beside it
  };

  // The settings room outlives the room. An empty locator: the kernel
  // locator over the data folder.
  XrayRoom(Paths paths, const SettingsRoom& settings, XrayEndpoints endpoints, Locator locate);
  XrayRoom(const XrayRoom&) = delete;
  XrayRoom& operator=(const XrayRoom&) = delete;

  // The folder of the Xray executable, as the connect runs it.
  std::optional<std::filesystem::path> locate() const { return locate_(); }
  nlohmann::json check_integrity() const;
  nlohmann::json rebase_integrity() const;
  XrayUpdateContext update_context() const;
  asio::awaitable<koru_common::Result<XrayUpdateCheck, std::string>> update_check() const;
  asio::awaitable<koru_common::Result<std::string, std::string>> update_apply() const;

 private:
  const Paths paths_;
  const SettingsRoom& settings_;
  const XrayEndpoints endpoints_;
  const Locator locate_;
};

}  // namespace pendra_service
