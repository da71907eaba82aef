// The LAN room: sharing the mixed listener with the local network, with an
// optional user and password.

#include <pendra_service/service.hpp>
#include <pendra_service/rooms/lan.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::lan {

void register_commands(CommandTable& table) {
  table.add({"pendra_lan_status", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().lan.status(); }));
  // The body looks its arguments up by the names declared in this row, so a name must change in
  // both places.
  table.add({"pendra_lan_set",
             {{"enabled", ArgKind::Bool}, {"user", ArgKind::OptionalText}, {"pass", ArgKind::OptionalText}},
             true,
             Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto& lan = c.rooms().lan;
              // A missing user or password goes on as an empty optional; neither is filled in or
              // checked here.
              auto setting = lan.set_sharing(c.args.boolean("enabled"), c.args.optional_text("user"),
                                             c.args.optional_text("pass"));
              // On success the status is read only after the awaited change has ended, so the
              // answer shows the state it left.
              if (auto set = co_await std::move(setting); !set) co_return koru_common::fail(std::move(set.error()));
              co_return lan.status();
            }));
}

}  // namespace pendra_app::rooms::lan
