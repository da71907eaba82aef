#pragma once
// A lock that a task waits for without blocking its thread: a channel of one
// slot, full while held. A waiter that is cancelled never takes it.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_proxy {

class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor executor) : slot_(std::move(executor), 1) {}
  // True once held; false when the wait was cancelled.
  asio::awaitable<bool> lock() {
    auto [ec] =
        co_await slot_.async_send(asio::error_code{}, true, asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  void unlock() { slot_.try_receive([](asio::error_code, bool) {}); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

// Releases a held AsyncLock when it goes.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& lock) : lock_(&lock) {}
  ~AsyncLockGuard() { lock_->unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncLock* lock_;
};

}  // namespace koru_proxy
