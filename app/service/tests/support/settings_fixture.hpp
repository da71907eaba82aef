#pragma once
// The settings room as the settings operations see it, over a fresh data
// folder.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pendra_service/settings_view.hpp>

#include "pendra_service/rooms/settings.hpp"
#include "support/temp_dir.hpp"

namespace pendra_service_test {

struct SettingsService {
  TempDir data{"settings"};
  pendra_service::SettingsRoom m{data.path()};
  pendra_service::ShortLock& settings_lock = m.settings_lock;
  pendra_service::AppSettings& settings = m.settings;
  std::optional<std::string>& profile_key_fallback = m.profile_key_fallback;
  std::vector<pendra_service::UserRule>& user_rules = m.user_rules;

  std::filesystem::path settings_file() const { return data / "app_settings.json"; }
  std::filesystem::path rules_file() const { return data / "user_rules.json"; }
  // A data folder where no file can be written (its parent is a file).
  void break_data_dir() {
    spill(data / "blocker", "x");
    m.data_dir = data / "blocker" / "sub";
  }
  void mend_data_dir() { m.data_dir = data.path(); }
};

}  // namespace pendra_service_test
