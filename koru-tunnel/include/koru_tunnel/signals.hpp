#pragma once
// Waits that let a connection's task stop when something outside decides so:
// the close signal of a tracked connection (the API or a configuration reload
// closed it) and the change of a watched, versioned value.
//
//   co_await (signals::closed(counters) || work());   // the close first
//   bool closed = co_await signals::until_closed(counters, work());
//   co_await signals::watch_changed(receiver);

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/sync/wake.hpp>

#include "koru_tunnel/conn_table.hpp"

namespace koru_tunnel::signals {

// Completes when the connection is marked closed: at once when it already
// is, else when ConnCounters::close wakes every waiter.
asio::awaitable<void> closed(std::shared_ptr<ConnCounters> counters);

// Runs `work` until it ends or the connection is closed, which cancels it
// (as the caller's own cancellation does); true when the close cut it short
// or came before it started. Lighter than racing `closed` against the work:
// one task and a cancellation signal instead of a race of two tasks with a
// wake-up, for the whole life of a relayed connection.
asio::awaitable<bool> until_closed(std::shared_ptr<ConnCounters> counters, asio::awaitable<void> work);

// A single-value broadcast: the sender publishes versions, each receiver
// remembers the last one it has seen.
class WatchSender;
class WatchReceiver;

namespace detail {
struct WatchState {
  std::mutex mu;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<koru_common::sync::Notify>> waiters;
  void wake_all();
};
}  // namespace detail

class WatchSender {
 public:
  WatchSender();
  ~WatchSender();
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;

  // Publishes a new version and wakes the receivers waiting for it.
  void publish();
  // A receiver that has seen the current version.
  WatchReceiver subscribe() const;

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}
  std::uint64_t seen() const noexcept { return seen_; }

 private:
  friend asio::awaitable<void> watch_changed(WatchReceiver& receiver);
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

// Completes when the signal holds a version the receiver has not seen, and
// records it as seen. Once the sender is gone without a newer version it
// never completes (only cancellation ends the wait).
asio::awaitable<void> watch_changed(WatchReceiver& receiver);

}  // namespace koru_tunnel::signals
