#pragma once
// The command groups; each binds the bodies of its own commands.

#include "pendra_app/command_table.hpp"

namespace pendra_app::commands {

// State, subscription and start-up commands: pendra_state, pendra_subscriptions, pendra_subscription_refresh, pendra_subscription_add, pendra_subscription_delete, pendra_disconnect, pendra_lan_status, pendra_autostart_get, pendra_autostart_set.
void bind_state(CommandTable& table);

// Connection commands: pendra_connect, pendra_node_select, pendra_node_test_latency, pendra_proxy_mode, pendra_proxy_toggle, pendra_routing_group, pendra_auto_select.
void bind_connection(CommandTable& table);

// Node, traffic, connection and version commands: pendra_version_info, pendra_nodes, pendra_tun_status, pendra_traffic, pendra_connections.
void bind_node(CommandTable& table);

// UI preference, boot and UI update commands: pendra_ui_save_prefs, pendra_ui_boot_ok, pendra_ui_check_update.
void bind_ui(CommandTable& table);

// Settings, settings-profile and backup commands: pendra_app_settings, pendra_app_settings_set, pendra_profile_save, pendra_profile_switch, pendra_profile_delete, pendra_config_export, pendra_config_import.
void bind_settings(CommandTable& table);

// Xray integrity commands: pendra_integrity_status, pendra_integrity_rebase.
void bind_integrity(CommandTable& table);

// Network diagnosis command: pendra_net_diag.
void bind_net_diag(CommandTable& table);

// AI, assistant and connection-analysis commands: pendra_intelligence, pendra_assistant, pendra_ai_ask, pendra_ai_status, pendra_ai_set, pendra_ai_clear.
void bind_ai(CommandTable& table);

// Assistant action execution: pendra_assistant_exec.
void bind_assistant_exec(CommandTable& table);

// Rule commands: pendra_rules, pendra_user_rules.
void bind_rule(CommandTable& table);

// Xray core update commands: pendra_xray_update_check, pendra_xray_update_apply.
void bind_xray(CommandTable& table);

// Log, diagnostics, statistics, window, hotkey and unlock-test commands: pendra_logs, pendra_client_log, pendra_diagnostics, pendra_diagnostics_upload, pendra_stats, pendra_stats_opt, pendra_stats_ping, pendra_window, pendra_hotkeys_set, pendra_unlock_test.
void bind_log(CommandTable& table);

// LAN sharing command: pendra_lan_set.
void bind_lan(CommandTable& table);

// TUN commands: pendra_tun_enable, pendra_tun_disable, pendra_tun_restart.
void bind_tun(CommandTable& table);

// Desktop commands (run inline on the main loop): pendra_open_url, pendra_clipboard_read, pendra_deeplink_status.
void bind_desktop(CommandTable& table);

inline void bind_all(CommandTable& table) {
  bind_state(table);
  bind_connection(table);
  bind_node(table);
  bind_ui(table);
  bind_settings(table);
  bind_integrity(table);
  bind_net_diag(table);
  bind_ai(table);
  bind_assistant_exec(table);
  bind_rule(table);
  bind_xray(table);
  bind_log(table);
  bind_lan(table);
  bind_tun(table);
  bind_desktop(table);
}

}  // namespace pendra_app::commands
