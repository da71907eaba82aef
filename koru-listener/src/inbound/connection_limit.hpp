#pragma once
// A listener's connection limit ("max-connections"). A connection holds a
// place from the end of its handshake, when the inbound is about to answer
// the client, until it ends; a handshake still under way holds none, so
// clients that connect and say nothing, or say it slowly, keep nobody out.
// A client that finds every place taken is refused at once (the inbound
// answers SOCKS5 general failure or HTTP 503), and the listener warns,
// naming the limit and the key that raises it: once per 30 seconds, the next
// warning counting those refused meanwhile.
//
//   Admission admission(context.limit);                 // one per connection
//   if (!admission.take(peer)) refuse the client;       // else it holds a place

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <koru_common/log_window.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_listener {

class ConnectionLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `listener` names the listener in the warning; `time` is the warning's
  // clock (null: the steady clock).
  ConnectionLimit(std::string listener, std::size_t max, std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  std::size_t max() const noexcept { return max_; }
  std::size_t in_use() const noexcept { return in_use_.load(std::memory_order_relaxed); }

 private:
  friend class Admission;
  // A place for the client at `peer`; false, with the warning, when none is free.
  bool take(const koru_common::SocketAddr& peer);
  void give_back() noexcept { in_use_.fetch_sub(1, std::memory_order_release); }

  const std::string listener_;
  const std::size_t max_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::atomic<std::size_t> in_use_{0};
  koru_common::log::WarnWindow refusals_;
};

// One connection's claim on its listener's limit: a place from a successful
// take() until the claim is destroyed. Without a limit every take() succeeds.
class Admission {
 public:
  explicit Admission(std::shared_ptr<ConnectionLimit> limit) noexcept : limit_(std::move(limit)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    if (held_) limit_->give_back();
  }

  // True when the connection holds a place (already, or now).
  bool take(const koru_common::SocketAddr& peer) {
    if (held_ || !limit_) return true;
    held_ = limit_->take(peer);
    return held_;
  }

 private:
  std::shared_ptr<ConnectionLimit> limit_;
  bool held_ = false;
};

}  // namespace koru_listener
