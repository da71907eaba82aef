#pragma once
// A listener's connection limit ("max-connections"). A connection holds a
// place from the end of its handshake, when the inbound is about to answer
// the client, until it ends or its client has ended its side; a handshake
// still under way holds none, so clients that connect and say nothing, or say
// it slowly, keep nobody out. A client that finds every place taken waits in
// line, first come first served, for at most the limit's wait (the
// listener's `admission_wait`); one still waiting then is refused (the inbound answers SOCKS5
// general failure or HTTP 503). The listener warns once as it becomes
// saturated, says at debug when a place is free again, and warns of
// refusals once per 30 seconds, naming the limit and the key that raises it
// and counting those refused meanwhile.
//
//   Admission admission(context.limit);                  // one per connection
//   if (!co_await admission.take(peer)) refuse the client; // else it holds a place
//   admission.release();                                 // its client has ended

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include <koru_common/log_window.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_listener {

class ConnectionLimit {
 public:
  // `listener` names the listener in the log lines; `wait` bounds a
  // client's wait for a place; `time` is the wait's and the warnings' clock
  // (null: the steady clock).
  ConnectionLimit(std::string listener, std::size_t max, std::chrono::nanoseconds wait,
                  std::shared_ptr<koru_common::time::TimeSource> time = nullptr);

  std::size_t max() const noexcept { return max_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  friend class Admission;
  struct Waiter {
    koru_common::sync::Notify wake;
    bool granted = false;  // a place was handed over by give_back()
  };
  // A place for the client at `peer`, waited for in line; false, with the
  // warning, when the wait ran out or was cancelled.
  asio::awaitable<bool> take(const koru_common::SocketAddr& peer);
  // Hands the place to the first in line, or frees it.
  void give_back() noexcept;
  void refused(const koru_common::SocketAddr& peer);

  const std::string listener_;
  const std::size_t max_;
  const std::chrono::nanoseconds wait_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  mutable std::mutex mu_;
  std::size_t in_use_ = 0;
  bool saturated_ = false;
  std::deque<std::shared_ptr<Waiter>> line_;
  koru_common::log::WarnWindow refusals_;
};

// One connection's claim on its listener's limit: a place from a successful
// take() until release() or the claim's end. Without a limit every take()
// succeeds at once.
class Admission {
 public:
  explicit Admission(std::shared_ptr<ConnectionLimit> limit) noexcept : limit_(std::move(limit)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }

  // True when the connection holds a place (already, or now).
  asio::awaitable<bool> take(const koru_common::SocketAddr& peer) {
    if (held_ || !limit_) co_return true;
    held_ = co_await limit_->take(peer);
    co_return held_;
  }
  // Gives the place back early; a later take() may take one again.
  void release() noexcept {
    if (held_) limit_->give_back();
    held_ = false;
  }

 private:
  std::shared_ptr<ConnectionLimit> limit_;
  bool held_ = false;
};

}  // namespace koru_listener
