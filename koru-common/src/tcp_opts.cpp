#include "koru_common/tcp_opts.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "koru_common/log.hpp"

namespace koru_common {

namespace {

constexpr std::string_view kOptsTarget = "koru_common::tcp_opts";
constexpr std::string_view kProtectTarget = "koru_common::socket_protect";

std::shared_mutex g_keepalive_mu;
const OutboundKeepalive g_keepalive{};  // nothing in the system changes it

// Largest value the kernel takes for TCP_KEEPIDLE and TCP_KEEPINTVL.
constexpr std::uint32_t kMaxKeepaliveSeconds = 32767;

void log_keepalive_failure() {
  IoError err = IoError::last_os_error();
  KORU_LOG(Debug, kOptsTarget, fmt::format("outbound TCP keepalive setsockopt failed: {}", err.message()));
}

// The kernel counts keep-alive times in whole seconds; round up so that a
// non-zero time never becomes 0.
int keepalive_seconds(std::chrono::nanoseconds d) {
  std::uint64_t ms = tcp_opts::saturating_millis(d);
  std::uint64_t secs = std::max<std::uint64_t>(1, (ms + 999) / 1000);
  return static_cast<int>(std::min<std::uint64_t>(secs, kMaxKeepaliveSeconds));
}

}  // namespace

OutboundKeepalive outbound_keepalive() {
  std::shared_lock lock(g_keepalive_mu);
  return g_keepalive;
}

namespace tcp_opts {

std::uint32_t saturating_millis(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto rest = d - secs;
  const unsigned long long ms = static_cast<unsigned long long>(secs.count()) * 1000ULL +
                                static_cast<unsigned long long>(rest.count()) / 1000000ULL;
  return ms > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

void warn_linux_only_options(const DialContext& context, bool is_tcp) {
  if (context.routing_mark && log::first_time("koru_common::tcp_opts::routing-mark")) {
    log::warn(kProtectTarget, "routing-mark is Linux-only; the per-node mark is ignored");
  }
  if (!is_tcp) return;
  if (context.tfo && log::first_time("koru_common::tcp_opts::tfo")) {
    log::warn(kProtectTarget, "tfo is Linux-only; ignored on this platform");
  }
  if (context.mptcp && log::first_time("koru_common::tcp_opts::mptcp")) {
    log::warn(kProtectTarget, "mptcp is Linux-only; ignored on this platform");
  }
}

void apply_keepalive(const OutboundKeepalive& settings, NativeSocket socket) {
  int on = settings.enabled ? 1 : 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) log_keepalive_failure();
  if (!settings.enabled) return;

  // The parameter step: keep-alive on again, then idle time and interval.
  // The probe count is left at the system default.
  on = 1;
  const int idle = keepalive_seconds(settings.time);
  const int interval = keepalive_seconds(settings.interval);
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    log_keepalive_failure();
  }
}

IoResult<void> set_brutal(NativeSocket, std::uint64_t) {
  log::debug(kProtectTarget, "brutal: TCP Brutal is only supported on Linux");
  return {};
}

IoResult<void> set_brutal(const socket_protect::CarrierCapture& cell, std::uint64_t send_rate) {
  const NativeSocket socket = cell.socket();
  if (socket < 0) {
    log::debug(kProtectTarget,
               fmt::format("brutal: the carrier's dial connected no socket; send rate {} bytes/s not set",
                           send_rate));
    return {};
  }
  return set_brutal(socket, send_rate);
}

}  // namespace tcp_opts
}  // namespace koru_common
