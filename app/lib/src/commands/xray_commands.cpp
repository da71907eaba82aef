// Xray core update commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_xray(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
