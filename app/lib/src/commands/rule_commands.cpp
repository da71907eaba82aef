// Rule commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_rule(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
