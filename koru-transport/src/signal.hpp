#pragma once
// Two small thread-safe wake-ups over asio's concurrent channel: Event, set
// once and then seen by every waiter, and Notify, a wake-up that is kept
// until the one waiter takes it (setting it twice wakes once).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_transport::signal {

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : channel_(ex, 0) {}
  void set() { channel_.close(); }
  // Completes once set() ran (at once when it already did).
  asio::awaitable<void> wait() {
    asio::error_code ec;
    (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Channel channel_;
};

class Notify {
 public:
  explicit Notify(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  void notify() { (void)channel_.try_send(asio::error_code{}, 0); }
  // Ends waiting for good: every later wait completes at once.
  void close() { channel_.close(); }
  asio::awaitable<void> wait() {
    asio::error_code ec;
    (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Channel channel_;
};

}  // namespace koru_transport::signal

#include <deque>
#include <memory>
#include <mutex>

namespace koru_transport::signal {

// A lock held across waits: one holder at a time, the others queue in order.
class AsyncLock {
 public:
  asio::awaitable<void> lock() {
    auto mine = std::make_shared<Notify>(co_await asio::this_coro::executor);
    {
      std::lock_guard g(mu_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      queue_.push_back(mine);
    }
    co_await mine->wait();  // the lock was handed over
  }
  void unlock() {
    std::shared_ptr<Notify> next;
    {
      std::lock_guard g(mu_);
      if (queue_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next->notify();
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Notify>> queue_;
};

}  // namespace koru_transport::signal
