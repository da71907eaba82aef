// Desktop commands (run inline on the main loop).

#include <fmt/format.h>

#include "commands/groups.hpp"
#include "desktop/desktop.hpp"

namespace pendra_app::commands {

void bind_desktop(CommandTable& table) {
  table.bind("pendra_open_url", InlineBody([](Call& call) -> Answer {
               const std::string& url = call.args.text("url");
               // Exactly these prefixes, as sent: no trimming, no case folding.
               if (!url.starts_with("https://") && !url.starts_with("http://"))
                 return koru_common::fail(std::string("仅允许 http/https 链接"));
               // The product's text names ShellExecuteW; here its value is
               // the spawn's errno.
               if (auto opened = desktop::open_in_browser(url); !opened)
                 return koru_common::fail(fmt::format("打开链接失败 (ShellExecuteW = {})", opened.error()));
               return nullptr;
             }));
  table.bind("pendra_clipboard_read", InlineBody([](Call&) -> Answer {
               auto text = desktop::read_clipboard();
               if (!text) return koru_common::fail(std::move(text.error()));
               return nlohmann::json(std::move(*text));
             }));
  table.bind("pendra_deeplink_status",
             InlineBody([](Call&) -> Answer { return nlohmann::json(desktop::is_scheme_registered()); }));
}

}  // namespace pendra_app::commands
