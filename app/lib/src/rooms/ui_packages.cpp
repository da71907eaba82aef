// The UI packages room: the page's preferences and boot confirmation (inline,
// on the main loop) and the check for a newer UI package.

#include "pendra_app/app.hpp"
#include "rooms/rooms.hpp"
#include "ui/ui_loader.hpp"
#include "ui/ui_shell.hpp"

namespace pendra_app::rooms::ui_packages {

void register_commands(CommandTable& table) {
  table.add({"pendra_ui_save_prefs", {{"prefs", ArgKind::Any}}, false, Runs::Inline},
            InlineBody([](Call& call) -> Answer {
              ui_loader::save_prefs(call.app.data_dir, call.args.any("prefs"));
              ui_loader::hand_over(call.app, call.args.any("prefs"));
              return nullptr;
            }));
  table.add({"pendra_ui_boot_ok", {}, false, Runs::Inline}, InlineBody([](Call& call) -> Answer {
              ui_loader::confirm_boot(call.app);
              call.app.page_booted = true;
              return nullptr;
            }));
  // The version installed, null when there is nothing newer, or the reason.
  table.add({"pendra_ui_check_update", {}, false, Runs::Task}, TaskBody([](Call& call) -> asio::awaitable<Answer> {
              if (!call.app.ui) co_return nlohmann::json(nullptr);
              auto checking = call.app.ui->check_update();
              auto outcome = co_await std::move(checking);
              if (!outcome) co_return koru_common::fail(std::move(outcome.error()));
              co_return *outcome ? nlohmann::json(**outcome) : nlohmann::json(nullptr);
            }));
}

}  // namespace pendra_app::rooms::ui_packages
