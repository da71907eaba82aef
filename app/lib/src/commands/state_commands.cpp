// State, subscription and start-up commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_state(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
