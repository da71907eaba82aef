// The Xray room: the kernel's update (check and install) and its integrity
// against the recorded baseline. The integrity commands never fail: every
// problem is a status of the report.

#include <pendra_service/service.hpp>
#include <pendra_service/rooms/xray.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::xray {

void register_commands(CommandTable& table) {
  table.add({"pendra_xray_update_check", {}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto checking = c.rooms().xray.update_check();
              auto checked = co_await std::move(checking);
              if (!checked) co_return koru_common::fail(std::move(checked.error()));
              co_return nlohmann::json(checked->to_json());
            }));
  table.add({"pendra_xray_update_apply", {}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto applying = c.rooms().xray.update_apply();
              auto version = co_await std::move(applying);
              co_return answer_of(std::move(version));
            }));
  table.add({"pendra_integrity_status", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().xray.check_integrity(); }));
  table.add({"pendra_integrity_rebase", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().xray.rebase_integrity(); }));
}

}  // namespace pendra_app::rooms::xray
