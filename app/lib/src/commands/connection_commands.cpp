// Connection commands.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {
namespace {

namespace log = koru_common::log;
using pendra_service::kServiceTarget;

// Connects, disconnects and switches nodes, modes and routing groups through the service. Each
// body starts a service call, awaits it and turns the result into an answer: a value as JSON, null
// where only success matters, or the service's error text. The routing group is the one with steps
// of its own, since a change has to be checked, stored and then applied to a running engine. These
// names are the values it accepts, matched exactly.
constexpr std::array<std::string_view, 4> kRoutingGroups = {"single", "url-test", "fallback", "load-balance"};

// Takes the result by value so that its text or error can be moved into the answer. Callers hand
// over a result they no longer need.
template <class R>
Answer text_or_error(R r) {
  if (!r) return koru_common::fail(std::move(r.error()));
  return nlohmann::json(std::move(*r));
}

// For calls where success carries nothing the page needs: any value in the result is dropped and
// null is answered.
template <class R>
Answer null_or_error(R r) {
  if (!r) return koru_common::fail(std::move(r.error()));
  return nlohmann::json(nullptr);
}

asio::awaitable<Answer> connect(Call& c) {
  auto connecting = c.svc->connect(c.args.text("nodeId"));
  auto addr = co_await std::move(connecting);
  co_return text_or_error(std::move(addr));
}

asio::awaitable<Answer> node_select(Call& c) {
  auto selecting = c.svc->select_node(c.args.text("nodeId"));
  auto done = co_await std::move(selecting);
  co_return null_or_error(std::move(done));
}

asio::awaitable<Answer> node_test_latency(Call& c) {
  auto testing = c.svc->test_latency(c.args.text("nodeId"));
  auto ms = co_await std::move(testing);
  if (!ms) co_return koru_common::fail(std::move(ms.error()));
  co_return *ms;
}

asio::awaitable<Answer> proxy_mode(Call& c) {
  auto switching = c.svc->set_proxy_mode(c.args.text("mode"));
  auto done = co_await std::move(switching);
  co_return null_or_error(std::move(done));
}

asio::awaitable<Answer> proxy_toggle(Call& c) {
  // On and off take different paths: turning on can fail and answers the service's text, while
  // turning off reports no failure and answers the fixed word "disconnected".
  if (c.args.boolean("on")) {
    auto toggling = c.svc->toggle_proxy();
    auto addr = co_await std::move(toggling);
    co_return text_or_error(std::move(addr));
  }
  auto stopping = c.svc->disconnect();
  co_await std::move(stopping);
  co_return "disconnected";
}

asio::awaitable<Answer> auto_select(Call& c) {
  auto selecting = c.svc->auto_select();
  auto chosen = co_await std::move(selecting);
  if (!chosen) co_return koru_common::fail(std::move(chosen.error()));
  // The score of the chosen node is what the page receives as its latency in milliseconds.
  co_return nlohmann::json{{"latency_ms", chosen->score}, {"node", chosen->id}};
}

asio::awaitable<Answer> routing_group(Call& c) {
  const auto& kind = c.args.optional_text("kind");
  // Without a kind the command is a plain read and changes nothing.
  if (!kind) co_return c.svc->routing_group();
  // The check comes before the store, so an unknown kind leaves the current group as it was.
  if (std::find(kRoutingGroups.begin(), kRoutingGroups.end(), *kind) == kRoutingGroups.end())
    co_return koru_common::fail(fmt::format("unknown routing group: {}", *kind));
  const std::string old = c.svc->routing_group();
  // The new kind has to be stored before the reconnect below. It stays stored when that reconnect
  // fails, though the command then answers the error.
  c.svc->set_routing_group(*kind);
  log::info(kServiceTarget, "GROUP: changed", {{"old", old}, {"new", *kind}});
  // Whether the engine runs is asked only after the store. If it is stopped, or no node is
  // current, the change ends with the stored value.
  auto asking = c.svc->connection().running();
  const bool running = co_await std::move(asking);
  // The connect through the current node again, forced: a plain connect
  // to the node already connected keeps the running engine as it is.
  if (running && c.svc->current_node()) {
    auto reconnecting = c.svc->reconnect_current();
    auto done = co_await std::move(reconnecting);
    if (!done) co_return koru_common::fail(std::move(done.error()));
  }
  co_return c.svc->routing_group();
}

}  // namespace

void bind_connection(CommandTable& table) {
  table.bind("pendra_connect", TaskBody(connect));
  table.bind("pendra_node_select", TaskBody(node_select));
  table.bind("pendra_node_test_latency", TaskBody(node_test_latency));
  table.bind("pendra_proxy_mode", TaskBody(proxy_mode));
  table.bind("pendra_proxy_toggle", TaskBody(proxy_toggle));
  table.bind("pendra_auto_select", TaskBody(auto_select));
  table.bind("pendra_routing_group", TaskBody(routing_group));
}

}  // namespace pendra_app::commands
