// Xray integrity commands: the check against the baseline and its rebase.
// Neither fails: every problem is a status of the report.

#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_integrity(CommandTable& table) {
  table.bind("pendra_integrity_status",
             TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->check_xray_integrity(); }));
  table.bind("pendra_integrity_rebase",
             TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->rebase_xray_integrity(); }));
}

}  // namespace pendra_app::commands
