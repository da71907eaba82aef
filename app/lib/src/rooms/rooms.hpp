#pragma once
// The rooms of the application: each registers the rows and bodies of its own
// commands, in the file named after it.
//
//   CommandTable table;
//   rooms::register_all(table);   // with the commands the table describes itself bound

#include "pendra_app/command_table.hpp"

namespace pendra_app::rooms {

// pendra_subscriptions, pendra_subscription_add, pendra_subscription_refresh, pendra_subscription_delete.
namespace subscriptions { void register_commands(CommandTable& table); }
// pendra_app_settings, pendra_app_settings_set, pendra_profile_save, pendra_profile_switch,
// pendra_profile_delete, pendra_config_export, pendra_config_import.
namespace settings { void register_commands(CommandTable& table); }
// pendra_rules, pendra_user_rules.
namespace rules { void register_commands(CommandTable& table); }
// pendra_stats, pendra_stats_opt, pendra_stats_ping.
namespace statistics { void register_commands(CommandTable& table); }
// pendra_logs, pendra_client_log, pendra_diagnostics, pendra_diagnostics_upload, pendra_net_diag,
// pendra_unlock_test.
namespace diagnostics { void register_commands(CommandTable& table); }
// pendra_intelligence, pendra_assistant, pendra_assistant_exec, pendra_ai_ask, pendra_ai_status,
// pendra_ai_set, pendra_ai_clear.
namespace ai { void register_commands(CommandTable& table); }
// pendra_xray_update_check, pendra_xray_update_apply, pendra_integrity_status, pendra_integrity_rebase.
namespace xray { void register_commands(CommandTable& table); }
// pendra_lan_status, pendra_lan_set.
namespace lan { void register_commands(CommandTable& table); }
// pendra_ui_check_update, pendra_ui_save_prefs, pendra_ui_boot_ok.
namespace ui_packages { void register_commands(CommandTable& table); }
// The shell's: pendra_window, pendra_hotkeys_set, pendra_autostart_get, pendra_autostart_set,
// pendra_open_url, pendra_clipboard_read, pendra_deeplink_status (the last three inline).
namespace desktop { void register_commands(CommandTable& table); }

inline void register_all(CommandTable& table) {
  subscriptions::register_commands(table);
  settings::register_commands(table);
  rules::register_commands(table);
  statistics::register_commands(table);
  diagnostics::register_commands(table);
  ai::register_commands(table);
  xray::register_commands(table);
  lan::register_commands(table);
  ui_packages::register_commands(table);
  desktop::register_commands(table);
}

}  // namespace pendra_app::rooms
