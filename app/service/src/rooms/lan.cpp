// The LAN room: the sharing switch with its user and password, stored and
// applied through a reconnect.

#include <koru_common/log.hpp>

#include "pendra_service/connection_controller.hpp"
#include "pendra_service/lan_files.hpp"
#include "pendra_service/log_target.hpp"
#include "pendra_service/rooms/lan.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using koru_common::fail;

}  // namespace

nlohmann::json LanRoom::status() const {
  const bool enabled = connection_.lan_enabled();
  const bool has_auth = connection_.has_lan_credentials();
  return {{"enabled", enabled}, {"has_auth", has_auth}, {"port", settings_.snapshot().mixed_port}};
}

asio::awaitable<koru_common::Result<void, std::string>> LanRoom::set_sharing(bool enabled, std::optional<std::string> user,
                                           std::optional<std::string> pass) {
  if (enabled) {
    auto checked = check_lan_credentials(user, pass);
    if (!checked) co_return fail(std::move(checked.error()));
    if (auto saved = save_lan_credentials(auth_path_, *checked, *protector_); !saved)
      co_return fail(std::move(saved.error()));
    connection_.set_lan(true, std::move(*checked));
  } else {
    connection_.set_lan(false, std::nullopt);
  }
  // A failed write leaves the file stale; the next start loads the older choice.
  (void)save_lan_enabled(auth_path_, enabled);
  log::info(kServiceTarget, "LAN_SHARE: setting changed", {{"enabled", enabled}});
  auto reconnecting = connection_.reconnect_current();
  if (auto reconnected = co_await std::move(reconnecting); !reconnected)
    log::warn(kServiceTarget, "LAN_SHARE: reconnect to apply failed", {{"error", reconnected.error()}});
  co_return koru_common::Result<void, std::string>{};
}

}  // namespace pendra_service
