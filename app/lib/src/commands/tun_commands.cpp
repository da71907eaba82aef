// TUN commands.

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_tun(CommandTable& table) { (void)table; }

}  // namespace pendra_app::commands
