// Desktop commands (run inline on the main loop).

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_desktop(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
