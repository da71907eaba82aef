#pragma once
// Settings profiles (named copies of the settings) and the configuration
// backup (settings, profiles and user rules as one JSON document). Called by
// PendraService::save_settings_profile, PendraService::switch_settings_profile,
// PendraService::delete_settings_profile, PendraService::export_config and
// PendraService::import_config with the service's settings room.
//
//   nlohmann::json doc = export_config(m);
//   auto counts = import_config(m, doc);   // {"profiles_imported", "rules_imported"}

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>

#include "pendra_service/settings_view.hpp"

namespace pendra_service {

inline constexpr std::string_view kConfigBackupKind = "pendra-config";
inline constexpr int kConfigBackupVersion = 2;

// Saves the current settings' snapshot under the trimmed name (replacing the
// snapshot of a profile of that name, else appending one while fewer than 20
// exist), makes it the only active profile and writes the settings. Returns
// the settings view.
koru_common::Result<nlohmann::json, std::string> save_settings_profile(SettingsRoom& m, std::string_view name);

// Removes every profile of the trimmed name and writes the settings; the
// other profiles keep their flags. Returns the settings view.
koru_common::Result<nlohmann::json, std::string> delete_settings_profile(SettingsRoom& m,
                                                                         std::string_view name);

// Replaces the settings by the profile's snapshot (keys it lacks at their
// defaults), keeping the profile list, which marks that profile active, and
// "last_node_id". The new settings are validated before anything changes.
// Returns the settings view.
koru_common::Result<nlohmann::json, std::string> switch_settings_profile(SettingsRoom& m,
                                                                         std::string_view name);

// The backup document: "kind", "version", "exported_at" (UTC, "+00:00"),
// "user_rules", "sub_ua", "sprofiles" and "settings" (the snapshot).
nlohmann::json export_config(SettingsRoom& m);

// Reads a backup document: its rules (each checked by the compiler's
// user-rule check), its profiles with usable names (at most 20), its "sub_ua"
// and its settings replace the current ones, keeping "last_node_id"; what the
// document lacks is emptied, except the settings, which then stay. Everything
// is checked before anything changes; then "user_rules.json" and
// "app_settings.json" are written. Returns {"profiles_imported",
// "rules_imported"}.
koru_common::Result<nlohmann::json, std::string> import_config(SettingsRoom& m, const nlohmann::json& doc);

}  // namespace pendra_service
