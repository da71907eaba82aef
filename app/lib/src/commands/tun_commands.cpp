// TUN commands.

#include <pendra_service/service.hpp>

#include "commands/groups.hpp"

namespace pendra_app::commands {
namespace {

// Turns TUN on, off or off and on again through the service. Each command answers the resulting
// TUN status as JSON, or the service's error text.
Answer status_or_error(koru_common::Result<pendra_service::TunStatus, std::string> r) {
  if (!r) return koru_common::fail(std::move(r.error()));
  return pendra_service::to_json(*r);
}

asio::awaitable<Answer> tun_enable(Call& c) {
  auto enabling = c.svc->tun_enable();
  auto status = co_await std::move(enabling);
  co_return status_or_error(std::move(status));
}

asio::awaitable<Answer> tun_disable(Call& c) {
  auto disabling = c.svc->tun_disable();
  auto status = co_await std::move(disabling);
  co_return status_or_error(std::move(status));
}

// Off and reconnected without TUN first (that result is not reported), then
// on again.
asio::awaitable<Answer> tun_restart(Call& c) {
  // The flag has to be cleared before the reconnect, so that the reconnect runs without TUN.
  c.svc->set_tun_enabled(false);
  auto reconnecting = c.svc->reconnect_current();
  auto reconnected = co_await std::move(reconnecting);
  (void)reconnected;
  // TUN is enabled even when the reconnect failed, and only this call decides whether the restart
  // is answered as a status or an error.
  auto enabling = c.svc->tun_enable();
  auto status = co_await std::move(enabling);
  co_return status_or_error(std::move(status));
}

}  // namespace

void bind_tun(CommandTable& table) {
  table.bind("pendra_tun_enable", TaskBody(tun_enable));
  table.bind("pendra_tun_disable", TaskBody(tun_disable));
  table.bind("pendra_tun_restart", TaskBody(tun_restart));
}

}  // namespace pendra_app::commands
