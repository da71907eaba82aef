// Xray integrity commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_integrity(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
