// The user's own rules brought to a running connection, and their list as
// the connection reads it.

#include <koru_common/log.hpp>

#include "pendra_service/service.hpp"
#include "pendra_service/rooms/settings.hpp"

namespace pendra_service {

namespace log = koru_common::log;

asio::awaitable<Done> PendraService::apply_user_rules() {
  auto reconnecting = connection_->reconnect_current();
  auto done = co_await std::move(reconnecting);
  if (done)
    log::info(kServiceTarget, "user rules applied", {{"rules", settings_room_->user_rules_copy().size()}});
  co_return done;
}

}  // namespace pendra_service
