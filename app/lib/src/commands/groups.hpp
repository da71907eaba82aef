#pragma once
// The connection side's commands, whose rows the table describes itself; each
// group binds the bodies of its own commands. The rooms (rooms/rooms.hpp)
// register the others, rows and bodies together.

#include "pendra_app/command_table.hpp"

namespace pendra_app::commands {

// pendra_state, pendra_disconnect.
void bind_state(CommandTable& table);

// Connection commands: pendra_connect, pendra_node_select, pendra_node_test_latency, pendra_proxy_mode, pendra_proxy_toggle, pendra_routing_group, pendra_auto_select.
void bind_connection(CommandTable& table);

// Node, traffic, connection and version commands: pendra_version_info, pendra_nodes, pendra_tun_status, pendra_traffic, pendra_connections.
void bind_node(CommandTable& table);

// TUN commands: pendra_tun_enable, pendra_tun_disable, pendra_tun_restart.
void bind_tun(CommandTable& table);

inline void bind_all(CommandTable& table) {
  bind_state(table);
  bind_connection(table);
  bind_node(table);
  bind_tun(table);
}

}  // namespace pendra_app::commands
