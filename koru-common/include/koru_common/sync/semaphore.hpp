#pragma once
// Semaphore, a closable count of permits that tasks take several at a time
// and give back: an AnyTLS session's frames in flight, a Hysteria2 stream's
// bytes on their way to the QUIC stream. Waiters are served in the order
// they came, each woken on its own executor, and none is handed part of
// what it asks for: a waiter that asks for more than is free holds back
// those behind it. SemaphoreHold gives back what it holds when it goes.
//
//   Semaphore permits(64);
//   if (!co_await permits.acquire(1)) return;   // closed, or the wait cancelled
//   ...
//   permits.release(1);

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "koru_common/sync/wake.hpp"

namespace koru_common::sync {

class Semaphore {
 public:
  // What close() does to a waiter already handed its permits that has not
  // yet gone on with them.
  enum class OnClose : std::uint8_t {
    KeepGranted,    // it goes on with them: its acquire is true
    RefuseGranted,  // they go back and its acquire is false, as for any waiter
  };

  explicit Semaphore(std::size_t permits, OnClose on_close = OnClose::KeepGranted)
      : total_(permits), avail_(permits), on_close_(on_close) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // True once `n` permits are held. False when closed or when the wait was
  // cancelled before the permits were handed over; nothing is held then.
  [[nodiscard]] asio::awaitable<bool> acquire(std::size_t n);
  // Waits until every permit is back (taking them all in turn and giving
  // them back at once); false once closed.
  [[nodiscard]] asio::awaitable<bool> wait_all();
  void release(std::size_t n);
  // Refuses every later acquire and ends the waits in progress. Permits
  // given back afterwards are counted but handed to nobody.
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  struct Waiter {
    std::size_t n = 0;
    bool granted = false;
    Notify wake;
  };
  // Hands the free permits to the waiters at the front while they fit.
  void grant_locked();

  mutable std::mutex mu_;
  const std::size_t total_;
  std::size_t avail_;
  const OnClose on_close_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Permits taken from a Semaphore, given back when the hold goes.
class SemaphoreHold {
 public:
  SemaphoreHold() = default;
  SemaphoreHold(std::shared_ptr<Semaphore> from, std::size_t n) : from_(std::move(from)), n_(n) {}
  SemaphoreHold(SemaphoreHold&& o) noexcept : from_(std::move(o.from_)), n_(std::exchange(o.n_, 0)) {}
  SemaphoreHold& operator=(SemaphoreHold&& o) noexcept {
    if (this != &o) {
      reset();
      from_ = std::move(o.from_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;
  ~SemaphoreHold() { reset(); }
  void reset() {
    if (from_ && n_ != 0) from_->release(n_);
    from_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<Semaphore> from_;
  std::size_t n_ = 0;
};

}  // namespace koru_common::sync
