// The loop the rooms' background tasks share: a tick at a fixed rate on the
// time source they were given.

#include "pendra_service/background.hpp"

namespace pendra_service {

asio::awaitable<void> every(koru_common::time::TimeSource& time, std::chrono::milliseconds interval,
                            std::function<asio::awaitable<void>()> tick) {
  auto next = time.now();
  for (;;) {
    auto waiting = koru_common::time::sleep_until(time, next);
    co_await std::move(waiting);
    auto running = tick();
    co_await std::move(running);
    next += interval;
  }
}

}  // namespace pendra_service
