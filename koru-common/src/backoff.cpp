#include "koru_common/backoff.hpp"

#include <cerrno>
#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::backoff {

namespace {
// WSAEMSGSIZE, WSAENETRESET and WSAEHOSTDOWN; the errno values beside them are
// the same conditions on Linux.
constexpr int kWinMsgSize = 10040;
constexpr int kWinNetReset = 10052;
constexpr int kWinHostDown = 10064;
}  // namespace

bool is_connection_level(const IoError& err) noexcept {
  switch (err.kind()) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::HostUnreachable:
    case IoErrorKind::NetworkUnreachable:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::Interrupted:
      return true;
    default:
      break;
  }
  if (!err.has_os_error()) return false;
  switch (err.raw_os_error()) {
    case kWinMsgSize:
    case kWinNetReset:
    case kWinHostDown:
    case EMSGSIZE:
    case ENETRESET:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

Delay next_delay(Delay delay) noexcept {
  if (delay >= kMaxDelay / 2) return kMaxDelay;
  return delay * 2;
}

asio::awaitable<bool> sleep_after_error(Delay& delay, const IoError& err, time::TimeSource& time) {
  if (is_connection_level(err)) co_return false;
  const auto at = time::deadline_after(time.now(), delay);
  co_await time::sleep_until(time, at);
  if (time.now() >= at) delay = next_delay(delay);
  co_return true;
}

}  // namespace koru_common::backoff
