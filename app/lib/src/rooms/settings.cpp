// The settings room: the settings record as the page edits it, the named
// settings profiles and the backup (export and import).

#include <pendra_service/service.hpp>
#include <pendra_service/rooms/settings.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::settings {

// These bodies await nothing: each calls the settings room once and returns its result as the
// answer, so a call runs through without suspending.
void register_commands(CommandTable& table) {
  table.add({"pendra_app_settings", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().settings.view(); }));
  // ArgKind::Any lets the page's JSON through as it is; no field of it is looked at here, so what
  // the settings may hold is for the room to decide.
  table.add({"pendra_app_settings_set", {{"settings", ArgKind::Any}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return c.rooms().settings.set_app_settings(c.args.any("settings"));
            }));
  table.add({"pendra_profile_save", {{"name", ArgKind::Text}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return c.rooms().settings.save_profile(c.args.text("name"));
            }));
  // Save, switch and delete share one form: a required name goes to the room unchanged, and the
  // room's result is the whole answer.
  table.add({"pendra_profile_switch", {{"name", ArgKind::Text}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return c.rooms().settings.switch_profile(c.args.text("name"));
            }));
  table.add({"pendra_profile_delete", {{"name", ArgKind::Text}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return c.rooms().settings.delete_profile(c.args.text("name"));
            }));
  table.add({"pendra_config_export", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().settings.export_config(); }));
  // As with the settings above, the data reaches the room as raw JSON, with no check of its shape
  // on the way.
  table.add({"pendra_config_import", {{"data", ArgKind::Any}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return c.rooms().settings.import_config(c.args.any("data"));
            }));
}

}  // namespace pendra_app::rooms::settings
