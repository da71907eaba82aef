// Network diagnosis command.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_net_diag(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
