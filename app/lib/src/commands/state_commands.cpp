// The state snapshot and the disconnect.

#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {
namespace {

// Answers the service's state snapshot as JSON, and stops the connection on request.
asio::awaitable<Answer> state(Call& c) {
  auto snapshotting = c.svc->state();
  auto snapshot = co_await std::move(snapshotting);
  co_return pendra_service::to_json(snapshot);
}

asio::awaitable<Answer> disconnect(Call& c) {
  auto stopping = c.svc->disconnect();
  // The answer waits until the stop has finished; it is null because the stop reports no result.
  co_await std::move(stopping);
  co_return nullptr;
}

}  // namespace

void bind_state(CommandTable& table) {
  table.bind("pendra_state", TaskBody(state));
  table.bind("pendra_disconnect", TaskBody(disconnect));
}

}  // namespace pendra_app::commands
