// Assistant action execution.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_assistant_exec(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
