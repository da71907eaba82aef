// Network diagnosis command.

#include <pendra_service/net_diag.hpp>
#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {

void bind_net_diag(CommandTable& table) {
  table.bind("pendra_net_diag", TaskBody([](Call& c) -> asio::awaitable<Answer> {
               // The listener the engine really has, not the configured port
               // it may have fallen back from.
               auto reading = c.svc->engine_listen_address();
               const auto listen = co_await std::move(reading);
               if (!listen) co_return koru_common::fail(std::string("请先启动代理再运行诊断"));
               auto diagnosing = pendra_service::net_diag(*listen, c.svc->net_diag_settings());
               auto report = co_await std::move(diagnosing);
               if (!report) co_return koru_common::fail(std::move(report.error()));
               co_return std::move(*report);
             }));
}

}  // namespace pendra_app::commands
