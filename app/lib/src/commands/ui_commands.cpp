// UI preference, boot and UI update commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_ui(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
