// The node-selection room: selecting a node, its latency test and
// auto-select (the service's selection room).

#include <pendra_service/rooms/selection.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::selection {
namespace {

// Passes the room's result through answer_of, which turns value or error into the answer.
asio::awaitable<Answer> node_select(Call& c) {
  auto selecting = c.rooms().selection.select_node(c.args.text("nodeId"));
  auto done = co_await std::move(selecting);
  co_return answer_of(std::move(done));
}

// Answers with the bare measured number, not an object; a failed test must leave before the result
// is dereferenced.
asio::awaitable<Answer> node_test_latency(Call& c) {
  auto testing = c.rooms().selection.test_latency(c.args.text("nodeId"));
  auto ms = co_await std::move(testing);
  if (!ms) co_return koru_common::fail(std::move(ms.error()));
  co_return *ms;
}

// Renames the result's fields for the page: a score of 42 for node "a" becomes {"latency_ms": 42,
// "node": "a"}.
asio::awaitable<Answer> auto_select(Call& c) {
  auto selecting = c.rooms().selection.auto_select();
  auto chosen = co_await std::move(selecting);
  if (!chosen) co_return koru_common::fail(std::move(chosen.error()));
  co_return nlohmann::json{{"latency_ms", chosen->score}, {"node", chosen->id}};
}

}  // namespace

// The bodies are coroutines, hence TaskBody with Runs::Task in each row. "nodeId" is spelled both
// in the rows and in the bodies, and the two must agree.
void register_commands(CommandTable& table) {
  using K = ArgKind;
  constexpr Runs T = Runs::Task;
  table.add({"pendra_node_select", {{"nodeId", K::Text}}, true, T}, TaskBody(node_select));
  table.add({"pendra_node_test_latency", {{"nodeId", K::Text}}, true, T}, TaskBody(node_test_latency));
  table.add({"pendra_auto_select", {}, true, T}, TaskBody(auto_select));
}

}  // namespace pendra_app::rooms::selection
