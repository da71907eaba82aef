// Settings, settings-profile and backup commands.

#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {

// Passes the settings, settings-profile and backup commands straight to the service, whose result
// is the whole answer. Nothing is checked or kept here, so rules about names and contents belong
// behind these calls.
void bind_settings(CommandTable& table) {
  table.bind("pendra_app_settings",
             TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->settings_view(); }));
  table.bind("pendra_app_settings_set", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // The settings are handed over as the JSON value the page sent, whatever its type.
               co_return c.svc->set_app_settings(c.args.any("settings"));
             }));
  table.bind("pendra_profile_save", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.svc->save_settings_profile(c.args.text("name"));
             }));
  table.bind("pendra_profile_switch", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.svc->switch_settings_profile(c.args.text("name"));
             }));
  table.bind("pendra_profile_delete", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               co_return c.svc->delete_settings_profile(c.args.text("name"));
             }));
  table.bind("pendra_config_export",
             TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.svc->export_config(); }));
  table.bind("pendra_config_import", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // Like the settings above, the imported data is not checked for its shape before
               // the service receives it.
               co_return c.svc->import_config(c.args.any("data"));
             }));
}

}  // namespace pendra_app::commands
