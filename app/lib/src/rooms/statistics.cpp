// The statistics room: the opt-in usage statistics, their switch and a ping.

#include <pendra_service/service.hpp>
#include <pendra_service/rooms/stats.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::statistics {

void register_commands(CommandTable& table) {
  table.add({"pendra_stats", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().stats.view(); }));
  // The answer is whatever the switch returns, with no separate read of the view.
  table.add({"pendra_stats_opt", {{"enabled", ArgKind::Bool}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return c.rooms().stats.set_enabled(c.args.boolean("enabled"));
            }));
  // The kind is optional: when the page leaves it out, "heartbeat" is sent; a given kind is passed
  // on without a check against known names.
  table.add({"pendra_stats_ping", {{"kind", ArgKind::OptionalText}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto pinging = c.rooms().stats.send_ping(c.args.optional_text("kind").value_or("heartbeat"));
              auto sent = co_await std::move(pinging);
              // What failed, before the sender's own text.
              if (!sent) co_return koru_common::fail("统计发送失败：" + sent.error());
              // A successful ping answers with the statistics view, read after the sending has
              // ended, and not with the ping's own result.
              co_return c.rooms().stats.view();
            }));
}

}  // namespace pendra_app::rooms::statistics
