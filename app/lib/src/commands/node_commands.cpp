// Node, traffic, connection and version commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_node(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
