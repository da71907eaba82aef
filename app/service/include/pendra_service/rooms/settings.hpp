#pragma once
// The settings room's state: the record, the profile-key fallback note and
// the user rules, each behind its own ranked short lock. The page's view and
// save over it are in settings_view.hpp, the settings profiles and the backup
// in settings_backup.hpp, the user rules in user_rule_ops.hpp.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <koru_common/time/clock.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/app_settings.hpp"
#include "pendra_service/settings_view.hpp"
#include "pendra_service/user_rules.hpp"

namespace pendra_service {

// The settings room: the settings record ("app_settings.json"), the
// profile-key fallback note and the user rules ("user_rules.json"), each
// behind its own ranked short lock, and the data folder they live in. Lock
// order: `settings_lock` before `user_rules_lock`; `fallback_lock` is never
// held with another.
class SettingsRoom {
 public:
  explicit SettingsRoom(std::filesystem::path data_dir_) : data_dir(std::move(data_dir_)) {}
  SettingsRoom(const SettingsRoom&) = delete;
  SettingsRoom& operator=(const SettingsRoom&) = delete;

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
  // Runs between the page's merge and its replacement of the record (tests
  // put a concurrent writer there).
  std::function<void()> before_replace;
  // Serialises writes of "user_rules.json": each write takes its copy of the
  // list after the previous write ended, so the last write holds every change.
  // Held across the file write, outside the short locks' ranks.
  std::mutex rules_write_lock;
};

}  // namespace pendra_service
