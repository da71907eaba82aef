// UI preference, boot and UI update commands.

#include "commands/groups.hpp"
#include "pendra_app/app.hpp"
#include "ui/ui_folder.hpp"

namespace pendra_app::commands {

void bind_ui(CommandTable& table) {
  table.bind("pendra_ui_save_prefs", InlineBody([](Call& call) -> Answer {
               ui::save_prefs(call.app.data_dir, call.args.any("prefs"));
               ui::hand_over(call.app, call.args.any("prefs"));
               return nullptr;
             }));
  table.bind("pendra_ui_boot_ok", InlineBody([](Call& call) -> Answer {
               ui::confirm_boot(call.app.data_dir);
               call.app.page_booted = true;
               return nullptr;
             }));
  // UI packages are not fetched yet: no newer package is ever made ready.
  table.bind("pendra_ui_check_update",
             TaskBody([](Call&) -> asio::awaitable<Answer> { co_return nlohmann::json(nullptr); }));
}

}  // namespace pendra_app::commands
