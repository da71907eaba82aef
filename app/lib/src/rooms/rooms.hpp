#pragma once
// The rooms of the application: each registers the rows and bodies of its own
// commands, in the file named after it.
//
//   CommandTable table;
//   rooms::register_all(table);   // every one of the 62 with its row and body

#include "pendra_app/command_table.hpp"

namespace pendra_app::rooms {

// pendra_version_info, pendra_state, pendra_nodes, pendra_connect, pendra_disconnect, pendra_node_select,
// pendra_node_test_latency, pendra_proxy_mode, pendra_proxy_toggle, pendra_traffic, pendra_connections,
// pendra_routing_group, pendra_auto_select.
namespace connection { void register_commands(CommandTable& table); }
// pendra_tun_status, pendra_tun_enable, pendra_tun_disable, pendra_tun_restart.
namespace tun { void register_commands(CommandTable& table); }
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
  connection::register_commands(table);
  tun::register_commands(table);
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
