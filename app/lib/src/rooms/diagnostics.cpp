// The diagnostics room: the log's tail and the page's own log lines, the
// diagnostics report and its upload, the network diagnosis through the running
// listener and the unlock tests.

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <pendra_service/net_diag.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/diagnostics.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::diagnostics {
namespace {

using koru_common::fail;

constexpr std::size_t kDefaultLogLines = 100;

// The page's line as one log line: control characters written as escapes,
// so that no text of the page starts a line of its own.
std::string client_line(std::string_view msg) {
  std::string quoted = koru_common::unicode_text::debug_quoted(msg);
  return "client " + quoted.substr(1, quoted.size() - 2);
}

asio::awaitable<Answer> net_diag(Call& c) {
  // The listener the engine really has, not the configured port it may have
  // fallen back from.
  auto reading = c.rooms().connection.listen_address();
  const auto listen = co_await std::move(reading);
  if (!listen) co_return fail(std::string("请先启动代理再运行诊断"));
  auto diagnosing = pendra_service::net_diag(*listen, c.rooms().diagnostics.net_diag_settings());
  auto report = co_await std::move(diagnosing);
  co_return answer_of(std::move(report));
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_logs", {{"n", ArgKind::OptionalUnsigned}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              co_return answer_of(c.rooms().diagnostics.recent_log_lines(c.args.optional_unsigned("n").value_or(kDefaultLogLines)));
            }));
  table.add({"pendra_client_log", {{"msg", ArgKind::Text}}, false, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              koru_common::log::info("pendra_lib", client_line(c.args.text("msg")));
              co_return nlohmann::json(nullptr);
            }));
  table.add({"pendra_diagnostics", {}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> { co_return c.rooms().diagnostics.view(); }));
  table.add({"pendra_diagnostics_upload", {{"level", ArgKind::OptionalText}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto uploading = c.rooms().diagnostics.upload(c.args.optional_text("level"));
              auto sent = co_await std::move(uploading);
              co_return answer_of(std::move(sent));
            }));
  table.add({"pendra_net_diag", {}, true, Runs::Task}, TaskBody(&net_diag));
  table.add({"pendra_unlock_test", {{"only", ArgKind::OptionalText}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto testing = c.rooms().diagnostics.unlock_test(c.args.optional_text("only"));
              auto result = co_await std::move(testing);
              co_return answer_of(std::move(result));
            }));
}

}  // namespace pendra_app::rooms::diagnostics
