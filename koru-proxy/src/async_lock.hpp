#pragma once
// A lock that a task waits for without blocking its thread: a channel of one
// slot holding one token while the lock is free. Taking the token locks,
// putting it back unlocks (handing it straight to the next waiter). A waiter
// that is cancelled never takes it.

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_proxy {

class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor executor) : slot_(std::move(executor), 1) {
    slot_.try_send(asio::error_code{}, true);
  }
  // True once held; false when the wait was cancelled.
  asio::awaitable<bool> lock() {
    auto [ec, token] = co_await slot_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec && token;
  }
  void unlock() {
    if (slot_.try_send(asio::error_code{}, true)) return;
    // Once its only waiter was cancelled, asio's channel (1.22) refuses
    // try_send although the slot is empty; a send that waits puts the token
    // back all the same. A full slot (the lock is free already) stays as it is.
    if (!slot_.ready()) slot_.async_send(asio::error_code{}, true, asio::detached);
  }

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
