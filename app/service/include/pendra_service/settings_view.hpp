#pragma once
// The settings page's view and save over the service's settings record.
// Called by PendraService::settings_view, PendraService::set_app_settings and
// PendraService::save_settings, which forward to these with their members:
//
//   SettingsMembers m{settings_lock, settings, fallback_lock, profile_key_fallback,
//                     user_rules_lock, user_rules, data_dir};
//   nlohmann::json view = settings_view(m);
//   auto saved = set_app_settings(m, page_changes);   // the view, or the text for the page
//
// The settings profiles and the backup (settings_backup.hpp) and the user
// rules (user_rule_ops.hpp) work on the same members.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <tarvo_profile/rfc3339.hpp>

#include "pendra_service/app_settings.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

// What the settings operations reach of the service: the settings record, the
// profile-key fallback note and the user rules, each behind its own short
// lock, and the data folder. Lock order: `settings_lock` before
// `user_rules_lock`; `fallback_lock` is never held with another.
struct SettingsMembers {
  SettingsMembers(std::mutex& settings_lock_, AppSettings& settings_, std::mutex& fallback_lock_,
                  const std::optional<std::string>& profile_key_fallback_, std::mutex& user_rules_lock_,
                  std::vector<UserRule>& user_rules_, std::filesystem::path data_dir_)
      : settings_lock(settings_lock_),
        settings(settings_),
        fallback_lock(fallback_lock_),
        profile_key_fallback(profile_key_fallback_),
        user_rules_lock(user_rules_lock_),
        user_rules(user_rules_),
        data_dir(std::move(data_dir_)) {}
  SettingsMembers(const SettingsMembers&) = delete;
  SettingsMembers& operator=(const SettingsMembers&) = delete;

  std::mutex& settings_lock;
  AppSettings& settings;
  std::mutex& fallback_lock;
  const std::optional<std::string>& profile_key_fallback;
  std::mutex& user_rules_lock;
  std::vector<UserRule>& user_rules;
  std::filesystem::path data_dir;
  // The clock of the backup's "exported_at".
  std::function<tarvo_profile::rfc3339::Timestamp()> now = &tarvo_profile::rfc3339::Timestamp::now;
  // Runs between the page's merge and its replacement of the record (tests
  // put a concurrent writer there).
  std::function<void()> before_replace;
  // Serialises writes of "user_rules.json": each write takes its copy of the
  // list after the previous write ended, so the last write holds every change.
  std::mutex rules_write_lock;
};

// The record as the page sees it: its keys but "ui_update_ca_file"
// ("http_port", "socks_port" and "last_node_id" null when unset; "sprofiles"
// as {"n", "active", "snapshot"}; "ui_update_base_url" and "stats_base_url"
// empty when none is set), "stats_local_only" (true: no statistics upload
// address, they stay on this machine) and "profile_encryption" {"mode":
// "dpapi" | "plaintext_fallback", "reason"}. Keys in byte order.
nlohmann::json settings_view(const AppSettings& settings, const std::optional<std::string>& key_fallback);
nlohmann::json settings_view(SettingsMembers& m);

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
koru_common::Result<nlohmann::json, std::string> set_app_settings(SettingsMembers& m,
                                                                  const nlohmann::json& changes);

// Writes the current record to "app_settings.json" under the settings lock.
koru_common::Result<void, std::string> save_settings(SettingsMembers& m);
// The same with `settings_lock` already held by the caller.
koru_common::Result<void, std::string> save_settings_locked(SettingsMembers& m);

}  // namespace pendra_service
