// Settings, settings-profile and backup commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_settings(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
