#pragma once
// The rooms of the application: each registers the rows and bodies of its own
// commands, in the file named after it (rooms/<room>.cpp); a command's name
// is found there and nowhere else.
//
//   CommandTable table;
//   rooms::register_all(table);   // every command with its row and body

#include "pendra_app/command_table.hpp"

namespace pendra_app::rooms {

namespace connection { void register_commands(CommandTable& table); }
namespace selection { void register_commands(CommandTable& table); }
namespace connections { void register_commands(CommandTable& table); }
namespace tun { void register_commands(CommandTable& table); }
namespace subscriptions { void register_commands(CommandTable& table); }
namespace settings { void register_commands(CommandTable& table); }
namespace rules { void register_commands(CommandTable& table); }
namespace statistics { void register_commands(CommandTable& table); }
namespace diagnostics { void register_commands(CommandTable& table); }
namespace ai { void register_commands(CommandTable& table); }
namespace xray { void register_commands(CommandTable& table); }
namespace lan { void register_commands(CommandTable& table); }
namespace ui_packages { void register_commands(CommandTable& table); }
namespace desktop { void register_commands(CommandTable& table); }

inline void register_all(CommandTable& table) {
  connection::register_commands(table);
  selection::register_commands(table);
  connections::register_commands(table);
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
