// Xray core update commands.

#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {

// Both bodies turn the service's result into one Answer: an error is moved on as it came, a
// success becomes JSON. The check answers with what to_json gives, the apply with the bare version
// value, so a page reads the two differently.
void bind_xray(CommandTable& table) {
  table.bind("pendra_xray_update_check", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto checking = c.svc->xray_update_check();
               auto checked = co_await std::move(checking);
               if (!checked) co_return koru_common::fail(std::move(checked.error()));
               co_return nlohmann::json(checked->to_json());
             }));
  table.bind("pendra_xray_update_apply", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto applying = c.svc->xray_update_apply();
               auto version = co_await std::move(applying);
               if (!version) co_return koru_common::fail(std::move(version.error()));
               co_return nlohmann::json(std::move(*version));
             }));
}

}  // namespace pendra_app::commands
