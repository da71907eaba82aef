// LAN sharing command.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_lan(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
