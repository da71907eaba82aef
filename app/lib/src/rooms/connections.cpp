// The connections room: the live connections with their per-host history
// (the service's connections room).

#include <pendra_service/rooms/connections.hpp>
#include <pendra_service/service.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::connections {
namespace {

asio::awaitable<Answer> connections(Call& c) {
  auto listing = c.rooms().connections.listing();
  std::string text = co_await std::move(listing);
  co_return AnswerValue(JsonText{std::move(text)});
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_connections", {}, true, Runs::Task}, TaskBody(connections));
}

}  // namespace pendra_app::rooms::connections
