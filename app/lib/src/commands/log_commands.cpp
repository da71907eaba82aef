// Log, diagnostics, statistics, window, hotkey and unlock-test commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_log(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
