#pragma once
// Small thread-safe wake-ups for tasks on any executor: Event, set once and
// then seen by every waiter; Notify, a wake-up that is kept until the one
// waiter takes it (setting it twice wakes once); Wakeup, the same kept
// wake-up made before its waiter's executor is known, which can also wait
// until a moment on the steady clock; AsyncLock, a lock held across waits whose waiters queue in order, each
// woken on its own executor (so one lock may order tasks of several
// runtimes); and AsyncLockGuard, which lets a held AsyncLock go.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::signal {

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

namespace detail {

// Set when the execution context starts to shut down. The channels' service
// then drops its waiting receivers without marking their channels empty, so
// a send to such a channel would reach a receiver that is gone; the frames
// destroyed during the shutdown still notify (a stream that goes ends its
// request). Created after the channel service it guards, it shuts down
// before it.
class ContextEnding final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextEnding(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), ended_(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<std::atomic<bool>>& ended() const noexcept { return ended_; }

 private:
  void shutdown() override { ended_->store(true, std::memory_order_release); }
  std::shared_ptr<std::atomic<bool>> ended_;
};

inline std::shared_ptr<std::atomic<bool>> context_ended(const asio::any_io_executor& ex) {
  return asio::use_service<ContextEnding>(asio::query(ex, asio::execution::context)).ended();
}

}  // namespace detail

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
  explicit Notify(const asio::any_io_executor& ex) : channel_(ex, 1), ended_(detail::context_ended(ex)) {}
  // Nothing to wake once the context shuts down: no waiter runs again. True
  // when the wake-up is kept or taken (false once the context shut down).
  bool notify() {
    if (ended_->load(std::memory_order_acquire)) return false;
    (void)channel_.try_send(asio::error_code{}, 0);
    return true;
  }
  // Ends waiting for good: every later wait completes at once.
  void close() { channel_.close(); }
  asio::awaitable<void> wait() {
    asio::error_code ec;
    (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The same, telling how the wait ended: true when it took a wake-up,
  // false when it was cancelled or the wake-up closed.
  asio::awaitable<bool> take() {
    auto [ec, value] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)value;
    co_return !ec;
  }

 private:
  Channel channel_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// A one-slot wake-up that any thread may raise and one coroutine waits for.
// Raising it while nobody waits keeps it raised for the next wait. Bound to
// no executor: its timer is made by the first wait, on the waiter's.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() noexcept;
  // Completes once the wake-up is raised (and lowers it), or when the
  // waiting coroutine is cancelled.
  asio::awaitable<void> wait();
  // The same, or at `at` on the steady clock, whichever comes first; the
  // caller looks again at what it waits for, whatever ended the wait.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A lock held across waits: one holder at a time, the others queue in order.
// A waiter that is cancelled leaves the queue without the lock; one handed
// the lock just as its wait was cancelled passes it on.
class AsyncLock {
 public:
  // True once held; false when the wait was cancelled (the lock is not held:
  // the caller must not go on as its holder, nor unlock it).
  [[nodiscard]] asio::awaitable<bool> lock() {
    auto mine = std::make_shared<Notify>(co_await asio::this_coro::executor);
    {
      std::lock_guard g(mu_);
      if (!held_) {
        held_ = true;
        co_return true;
      }
      queue_.push_back(mine);
    }
    if (co_await mine->take()) co_return true;  // the lock was handed over
    {
      std::lock_guard g(mu_);
      if (auto it = std::find(queue_.begin(), queue_.end(), mine); it != queue_.end()) {
        queue_.erase(it);
        co_return false;
      }
    }
    unlock();  // handed over as the wait was cancelled: the next one takes it
    co_return false;
  }
  // Hands the lock to the first waiter whose executor still runs, else frees it.
  void unlock() {
    for (;;) {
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
      if (next->notify()) return;
    }
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Notify>> queue_;
};

// Lets a held AsyncLock go when it goes.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& lock) : lock_(&lock) {}
  ~AsyncLockGuard() { lock_->unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncLock* lock_;
};

}  // namespace koru_common::signal
