// The subscriptions room's commands: the list, an add from an address, a
// refresh and a delete, over the service's subscriptions room.

#include <charconv>

#include <koru_common/log.hpp>
#include <pendra_service/service.hpp>

#include "pendra_app/app.hpp"
#include "rooms/rooms.hpp"

namespace pendra_app::rooms::subscriptions {
namespace {

namespace log = koru_common::log;

// "127.0.0.1:8080" or "[::1]:8080" as an address; none for anything else.
std::optional<koru_common::SocketAddr> loopback_address(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // The brackets belong to the host and port notation and not to the address, so they come off
  // before parsing.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const std::string_view digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must be a port from 1 to 65535: "8080x" stops before the end, "70000" overflows
  // sixteen bits, and an empty text has no digits.
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  asio::error_code bad;
  // The overload with an error code reports bad text without throwing. It parses literals and
  // resolves no names, so "localhost" gives none.
  const auto ip = asio::ip::make_address(std::string(host), bad);
  if (bad || !ip.is_loopback()) return std::nullopt;
  return koru_common::SocketAddr{ip, port};
}

// The fetch's surroundings: the loopback addresses the start admitted past
// the address guard.
tarvo_subscription::UpdateEnvironment fetch_environment(const App& app) {
  tarvo_subscription::UpdateEnvironment env;
  // A bad entry is logged and skipped, and the others are still admitted; with an empty list the
  // policy keeps its defaults.
  for (const auto& allowed : app.allow_fetch_from) {
    if (auto at = loopback_address(allowed))
      env.policy.admit(*at);
    else
      log::warn(pendra_service::kServiceTarget, "SUBSCRIPTION: fetch exception is not a loopback address",
                {{"address", allowed}});
  }
  return env;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_subscriptions", {}, true, Runs::Task}, TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto listing = c.rooms().subscriptions.list();
              auto rows = co_await std::move(listing);
              co_return rows;
            }));
  table.add({"pendra_subscription_add", {{"name", ArgKind::Text}, {"url", ArgKind::Text}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              // The environment is built anew for each add or refresh, so both follow the same
              // list of admitted addresses.
              auto adding = c.rooms().subscriptions.add(c.args.text("name"), c.args.text("url"),
                                                       fetch_environment(c.app));
              auto added = co_await std::move(adding);
              // The add's error is wrapped in a Refusal before it becomes the answer, unlike the
              // plain error that the delete passes on.
              if (!added) co_return koru_common::fail(Refusal(std::move(added.error())));
              co_return added->to_json();
            }));
  table.add({"pendra_subscription_refresh", {{"id", ArgKind::Text}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto refreshing = c.rooms().subscriptions.refresh(c.args.text("id"), fetch_environment(c.app));
              auto refreshed = co_await std::move(refreshing);
              co_return answer_of(std::move(refreshed));
            }));
  table.add({"pendra_subscription_delete", {{"id", ArgKind::Text}}, true, Runs::Task},
            TaskBody([](Call& c) -> asio::awaitable<Answer> {
              auto deleting = c.rooms().subscriptions.remove(c.args.text("id"));
              auto deleted = co_await std::move(deleting);
              if (!deleted) co_return koru_common::fail(std::move(deleted.error()));
              // A deletion has nothing to show, so success is null; the page asks for the list
              // separately.
              co_return nlohmann::json(nullptr);
            }));
}

}  // namespace pendra_app::rooms::subscriptions
