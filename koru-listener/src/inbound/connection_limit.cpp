#include "inbound/connection_limit.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "koru_listener/mixed.hpp"

namespace koru_listener {

ConnectionLimit::ConnectionLimit(std::string listener, std::size_t max,
                                 std::shared_ptr<koru_common::time::TimeSource> time)
    : listener_(std::move(listener)),
      max_(max),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()),
      refusals_(std::chrono::seconds(30), 1) {}

bool ConnectionLimit::take(const koru_common::SocketAddr& peer) {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  while (used < max_) {
    if (in_use_.compare_exchange_weak(used, used + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  const std::optional<std::size_t> left_out = refusals_.admit(listener_, time_->now());
  if (left_out) {
    std::string text = fmt::format(
        "Mixed listener '{}' saturated at {} concurrent connections; refusing new clients until one ends "
        "(refused {}; raise max-connections to allow more)",
        listener_, max_, peer.to_string());
    if (*left_out > 0) text += fmt::format(" ({} more refused since the last warning)", *left_out);
    koru_common::log::warn(mixed::kTarget, text);
  }
  return false;
}

}  // namespace koru_listener
