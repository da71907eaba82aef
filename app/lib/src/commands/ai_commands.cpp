// AI, assistant and connection-analysis commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_ai(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
