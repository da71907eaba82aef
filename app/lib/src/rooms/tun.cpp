// The TUN room: the adapter's status, and switching TUN on, off and again
// through a reconnect of the current node.

#include <pendra_service/service.hpp>
#include <pendra_service/rooms/tun.hpp>

#include "rooms/rooms.hpp"

namespace pendra_app::rooms::tun {
namespace {

Answer status_or_error(koru_common::Result<pendra_service::TunStatus, std::string> r) {
  if (!r) return koru_common::fail(std::move(r.error()));
  return pendra_service::to_json(*r);
}

asio::awaitable<Answer> tun_status(Call& c) {
  auto asking = c.rooms().tun.status();
  auto status = co_await std::move(asking);
  co_return pendra_service::to_json(status);
}

asio::awaitable<Answer> tun_enable(Call& c) {
  auto enabling = c.rooms().tun.enable();
  auto status = co_await std::move(enabling);
  co_return status_or_error(std::move(status));
}

asio::awaitable<Answer> tun_disable(Call& c) {
  auto disabling = c.rooms().tun.disable();
  auto status = co_await std::move(disabling);
  co_return status_or_error(std::move(status));
}

// Off and reconnected without TUN first (that result is not reported), then
// on again.
asio::awaitable<Answer> tun_restart(Call& c) {
  c.rooms().connection.set_tun_enabled(false);
  auto reconnecting = c.rooms().connection.reconnect_current();
  auto reconnected = co_await std::move(reconnecting);
  (void)reconnected;
  auto enabling = c.rooms().tun.enable();
  auto status = co_await std::move(enabling);
  co_return status_or_error(std::move(status));
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"pendra_tun_status", {}, true, Runs::Task}, TaskBody(tun_status));
  table.add({"pendra_tun_enable", {}, true, Runs::Task}, TaskBody(tun_enable));
  table.add({"pendra_tun_disable", {}, true, Runs::Task}, TaskBody(tun_disable));
  table.add({"pendra_tun_restart", {}, true, Runs::Task}, TaskBody(tun_restart));
}

}  // namespace pendra_app::rooms::tun
