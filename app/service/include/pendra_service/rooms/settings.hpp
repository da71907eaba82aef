#pragma once
// The settings room: the settings record ("app_settings.json"), the
// profile-key fallback note and the user rules ("user_rules.json"), each
// behind its own ranked short lock; the page's view and save, the settings
// profiles, the configuration backup and the user's own rules over them.
//
//   auto view = svc->rooms().settings.view();
//   auto saved = svc->rooms().settings.set_app_settings(page_changes);   // the view, or the text for the page
//   auto rules = svc->rooms().settings.add_user_rule("DOMAIN-SUFFIX", "example.com", "proxy");

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/time/clock.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/app_settings.hpp"
#include "pendra_service/settings_view.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

// Lock order: `settings_lock` before `user_rules_lock`; `fallback_lock` is
// never held with another.
class SettingsRoom {
 public:
  using JsonOr = koru_common::Result<nlohmann::json, std::string>;
  using RulesOr = koru_common::Result<std::vector<UserRule>, std::string>;

  explicit SettingsRoom(std::filesystem::path data_dir_) : data_dir(std::move(data_dir_)) {}
  SettingsRoom(const SettingsRoom&) = delete;
  SettingsRoom& operator=(const SettingsRoom&) = delete;

  // ---- the page's settings ----
  // The record as the page sees it (settings_view) with the fallback note.
  nlohmann::json view();
  // The page's save: merge, validate, replace and write "app_settings.json".
  // The changes are merged onto the record current at the replacement, so a
  // concurrent write of another key (the connect flow's "last_node_id")
  // survives. Returns the view, or the first refusal (nothing changes) or the
  // write's failure (the new values then live in memory only).
  JsonOr set_app_settings(const nlohmann::json& changes);
  // Writes the current record to "app_settings.json" under the settings lock.
  koru_common::Result<void, std::string> save();
  // The same with `settings_lock` already held by the caller.
  koru_common::Result<void, std::string> save_locked();
  // A copy of the record, and a change to it in memory (`f` runs under the
  // settings lock and must take no other).
  AppSettings snapshot() const;
  void update(const std::function<void(AppSettings&)>& f);

  // ---- settings profiles (named copies of the settings) ----
  // Saves the current settings' snapshot under the trimmed name (replacing the
  // snapshot of a profile of that name, else appending one while fewer than 20
  // exist), makes it the only active profile and writes the settings. Returns
  // the settings view.
  JsonOr save_profile(std::string_view name);
  // Replaces the settings by the profile's snapshot (keys it lacks at their
  // defaults), keeping the profile list, which marks that profile active, and
  // "last_node_id". The new settings are validated before anything changes.
  // Returns the settings view.
  JsonOr switch_profile(std::string_view name);
  // Removes every profile of the trimmed name and writes the settings; the
  // other profiles keep their flags. Returns the settings view.
  JsonOr delete_profile(std::string_view name);

  // ---- the configuration backup (settings, profiles and user rules) ----
  // The backup document: "kind", "version", "exported_at" (UTC, "+00:00"),
  // "user_rules", "sub_ua", "sprofiles" and "settings" (the snapshot).
  nlohmann::json export_config();
  // Reads a backup document: its rules (each checked by the compiler's
  // user-rule check), its profiles with usable names (at most 20), its "sub_ua"
  // and its settings replace the current ones, keeping "last_node_id"; what the
  // document lacks is emptied, except the settings, which then stay. Everything
  // is checked before anything changes; then "user_rules.json" and
  // "app_settings.json" are written. Returns {"profiles_imported",
  // "rules_imported"}.
  JsonOr import_config(const nlohmann::json& doc);

  // ---- the user's own routing rules ----
  // Checks the rule with the compiler's user-rule check (its refusal text on
  // failure), appends it as [type trimmed, value trimmed, target trimmed and
  // upper-cased] and writes the file. A failed write is returned; the rule
  // stays in memory. Returns the whole list.
  RulesOr add_user_rule(std::string_view type, std::string_view value, std::string_view target);
  // Removes the rule at `index` and writes the file; "index out of range: {}
  // （当前共 {} 条规则）" past the end. Returns the whole list.
  RulesOr delete_user_rule(std::size_t index);
  // Writes the list to "user_rules.json".
  koru_common::Result<void, std::string> save_user_rules();
  // A copy of the list, and its replacement in memory.
  std::vector<UserRule> user_rules_copy();
  void set_user_rules(std::vector<UserRule> rules);
  // The core rule lines of the rules the compiler accepts, in list order.
  std::vector<std::string> user_rule_lines();
  // Brings the rules as they stand to a running connection, the way a mode
  // switch does: `reconnect` (the current node reconnected; nothing when
  // none is).
  asio::awaitable<koru_common::Result<void, std::string>> apply_user_rules();

  mutable ShortLock settings_lock{LockRank::Settings};
  AppSettings settings;
  mutable ShortLock fallback_lock{LockRank::ProfileKeyFallback};
  // Why the profile store's key is kept without data protection (none: it is
  // protected).
  std::optional<std::string> profile_key_fallback;
  mutable ShortLock user_rules_lock{LockRank::UserRules};
  std::vector<UserRule> user_rules;
  std::filesystem::path data_dir;
  // The clock of the backup's "exported_at".
  std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source();
  // Reconnects the current node (the connection's); none: nothing to apply to.
  std::function<asio::awaitable<koru_common::Result<void, std::string>>()> reconnect;
  // Runs between the page's merge and its replacement of the record (tests
  // put a concurrent writer there).
  std::function<void()> before_replace;
  // Serialises writes of "user_rules.json": each write takes its copy of the
  // list after the previous write ended, so the last write holds every change.
  // Held across the file write, outside the short locks' ranks.
  std::mutex rules_write_lock;
};

}  // namespace pendra_service
