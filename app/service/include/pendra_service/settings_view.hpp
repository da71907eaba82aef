#pragma once
// The settings page's view and save over the service's settings record.
// Called by PendraService::settings_view, PendraService::set_app_settings and
// PendraService::save_settings, which forward to these with their room:
//
//   SettingsRoom m{data_dir};   // the service's own room (its private header)
//   nlohmann::json view = settings_view(m);
//   auto saved = set_app_settings(m, page_changes);   // the view, or the text for the page
//
// The settings profiles and the backup (settings_backup.hpp) and the user
// rules (user_rule_ops.hpp) work on the same room.

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_profile/rfc3339.hpp>

#include "pendra_service/app_settings.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

// The settings room (its class is the service's own: rooms/settings_room.hpp).
class SettingsRoom;

// The record as the page sees it: its keys but "ui_update_ca_file"
// ("http_port", "socks_port" and "last_node_id" null when unset; "sprofiles"
// as {"n", "active", "snapshot"}; "ui_update_base_url" and "stats_base_url"
// empty when none is set), "stats_local_only" (true: no statistics upload
// address, they stay on this machine) and "profile_encryption" {"mode":
// "dpapi" | "plaintext_fallback", "reason"}. Keys in byte order.
nlohmann::json settings_view(const AppSettings& settings, const std::optional<std::string>& key_fallback);
nlohmann::json settings_view(SettingsRoom& m);

// The 18 keys a settings profile and a backup keep: everything but
// "sprofiles", "last_node_id" and "onboarded"; texts as stored.
nlohmann::json settings_snapshot(const AppSettings& settings);

// Applies the page's changes (a JSON object) to `settings`; keys it does not
// know, "last_node_id" and "ui_update_ca_file" among them, are ignored. Fails on a port that is not a
// number or out of range, a non-boolean "ipv6" or an unreadable "sprofiles";
// other unusable values become values that the validation refuses.
koru_common::Result<void, std::string> apply_settings_changes(AppSettings& settings,
                                                              const nlohmann::json& changes);

// The page's save: merge, validate, replace and write "app_settings.json".
// The changes are merged onto the record current at the replacement, so a
// concurrent write of another key (the connect flow's "last_node_id")
// survives. Returns the view, or the first refusal (nothing changes) or the
// write's failure (the new values then live in memory only).
koru_common::Result<nlohmann::json, std::string> set_app_settings(SettingsRoom& m,
                                                                  const nlohmann::json& changes);

// Writes the current record to "app_settings.json" under the settings lock.
koru_common::Result<void, std::string> save_settings(SettingsRoom& m);
// The same with `settings_lock` already held by the caller.
koru_common::Result<void, std::string> save_settings_locked(SettingsRoom& m);

}  // namespace pendra_service
