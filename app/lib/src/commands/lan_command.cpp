// LAN sharing command.

#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {

// Applies the LAN sharing switch with its optional user and password, then answers the service's
// LAN status.
void bind_lan(CommandTable& table) {
  table.bind("pendra_lan_set", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               auto& svc = *c.svc;
               auto setting = svc.set_lan_sharing(c.args.boolean("enabled"), c.args.optional_text("user"),
                                                  c.args.optional_text("pass"));
               // The status is read only after the setting has succeeded; a failure answers the
               // error text instead.
               if (auto set = co_await std::move(setting); !set) co_return koru_common::fail(std::move(set.error()));
               co_return svc.lan_status();
             }));
}

}  // namespace pendra_app::commands
