#pragma once
// The service's settings members as the settings operations see them, over a
// fresh data folder.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pendra_service/settings_view.hpp>

#include "support/temp_dir.hpp"

namespace pendra_service_test {

struct SettingsService {
  std::mutex settings_lock;
  pendra_service::AppSettings settings;
  std::mutex fallback_lock;
  std::optional<std::string> profile_key_fallback;
  std::mutex user_rules_lock;
  std::vector<pendra_service::UserRule> user_rules;
  TempDir data{"settings"};
  pendra_service::SettingsMembers m{settings_lock, settings,   fallback_lock, profile_key_fallback,
                                    user_rules_lock, user_rules, data.path()};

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
