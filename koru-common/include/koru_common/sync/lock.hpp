#pragma once
// AsyncLock, a lock held across waits whose waiters queue in order, each
// woken on its own executor (so one lock may order tasks of several
// runtimes); and AsyncLockGuard, which lets a held AsyncLock go.

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/sync/wake.hpp"

namespace koru_common::sync {

// A lock held across waits: one holder at a time, the others queue in order.
// A waiter that is cancelled leaves the queue without the lock; one handed
// the lock just as its wait was cancelled passes it on.
class AsyncLock {
 public:
  // True once held; false when the wait was cancelled (the lock is not held:
  // the caller must not go on as its holder, nor unlock it).
  [[nodiscard]] asio::awaitable<bool> lock() {
    auto mine = std::make_shared<Notify>();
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
  // Waits for the lock however the caller is cancelled meanwhile, for an
  // operation that gives up only between its steps: the cancellation ends
  // the caller at its next wait, the lock held.
  asio::awaitable<void> lock_uncancelled() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto waiting = lock();
    auto apart = asio::co_spawn(ex, std::move(waiting),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    (void)co_await std::move(apart);  // never cancelled: held once it completes
  }
  // Takes the lock when it is free; false (and not held) otherwise.
  [[nodiscard]] bool try_lock() {
    std::lock_guard g(mu_);
    if (held_) return false;
    held_ = true;
    return true;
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

}  // namespace koru_common::sync
