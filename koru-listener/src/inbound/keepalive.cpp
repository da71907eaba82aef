/*
 * Turns on TCP keepalive for an accepted socket with the listener's idle and interval times; a
 * failure is only logged at debug, and the connection carries on.
 */
#include "koru_listener/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <koru_common/io_error.hpp>
#include <koru_common/log.hpp>

namespace koru_listener::keepalive {

namespace {

constexpr std::string_view kTarget = "koru_listener::keepalive";

// The socket options here take whole seconds: round up, at least 1.
int whole_seconds(std::chrono::milliseconds d) {
  // The cap keeps the sum and the narrowing to int in range: the largest result is 4294968. 1500
  // ms gives 2, while 0 or a negative duration gives 1.
  const auto capped = std::min<std::int64_t>(d.count(), 4294967295LL);
  return static_cast<int>(std::max<std::int64_t>(1, (capped + 999) / 1000));
}

}  // namespace

void apply_inbound_keepalive(asio::ip::tcp::socket& socket, const InboundKeepalive& settings,
                             std::string_view listener_name) {
  if (!settings.enabled) return;
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = whole_seconds(settings.idle);
  const int interval = whole_seconds(settings.interval);
  // The chain stops at the first failure, leaving later options unset and errno from the failed
  // call for last_os_error() to read.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0) {
    const auto err = koru_common::IoError::last_os_error();
    koru_common::log::debug(kTarget, fmt::format("listener '{}': inbound TCP keepalive setsockopt failed: {}",
                                                 listener_name, err.message()));
  }
}

}  // namespace koru_listener::keepalive
