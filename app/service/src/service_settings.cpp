// The settings page, the settings profiles, the configuration backup and the
// user's own rules, over the service's settings room.

#include <koru_common/log.hpp>

#include "pendra_service/service.hpp"
#include "pendra_service/settings_backup.hpp"
#include "pendra_service/settings_view.hpp"
#include "pendra_service/user_rule_ops.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {

namespace log = koru_common::log;

nlohmann::json PendraService::settings_view() { return pendra_service::settings_view(*settings_room_); }

koru_common::Result<nlohmann::json, std::string> PendraService::set_app_settings(const nlohmann::json& changes) {
  return pendra_service::set_app_settings(*settings_room_, changes);
}

koru_common::Result<nlohmann::json, std::string> PendraService::save_settings_profile(std::string_view name) {
  return pendra_service::save_settings_profile(*settings_room_, name);
}

koru_common::Result<nlohmann::json, std::string> PendraService::switch_settings_profile(std::string_view name) {
  return pendra_service::switch_settings_profile(*settings_room_, name);
}

koru_common::Result<nlohmann::json, std::string> PendraService::delete_settings_profile(std::string_view name) {
  return pendra_service::delete_settings_profile(*settings_room_, name);
}

nlohmann::json PendraService::export_config() { return pendra_service::export_config(*settings_room_); }

koru_common::Result<nlohmann::json, std::string> PendraService::import_config(const nlohmann::json& doc) {
  return pendra_service::import_config(*settings_room_, doc);
}

koru_common::Result<std::vector<UserRule>, std::string> PendraService::add_user_rule(std::string_view type,
                                                                                     std::string_view value,
                                                                                     std::string_view target) {
  return pendra_service::add_user_rule(*settings_room_, type, value, target);
}

koru_common::Result<std::vector<UserRule>, std::string> PendraService::delete_user_rule(std::size_t index) {
  return pendra_service::delete_user_rule(*settings_room_, index);
}

asio::awaitable<Done> PendraService::apply_user_rules() {
  auto reconnecting = reconnect_current();
  auto done = co_await std::move(reconnecting);
  if (done) log::info(kServiceTarget, "user rules applied", {{"rules", user_rules().size()}});
  co_return done;
}

Done PendraService::save_user_rules() { return pendra_service::save_user_rules(*settings_room_); }

std::vector<UserRule> PendraService::user_rules() { return user_rules_copy(*settings_room_); }

}  // namespace pendra_service
