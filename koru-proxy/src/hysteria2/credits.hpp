#pragma once
// A stream's write credits, shared by its handle and the driver task: the
// bytes handed to the driver and not yet in the QUIC stream. The results,
// queues and wake-ups around them are koru-common's.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include <koru_common/sync/wake.hpp>

namespace koru_proxy::hysteria2 {

// A stream's write credits: one per byte handed to the driver and not yet
// in the QUIC stream. One writer waits at a time.
class Credits {
 public:
  explicit Credits(std::size_t total) : total_(total), available_(total) {}
  // Takes `n`; false once closed.
  asio::awaitable<bool> acquire(std::size_t n) {
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (closed_) co_return false;
        if (available_ >= n) {
          available_ -= n;
          co_return true;
        }
      }
      auto wait = wake_.take();
      const bool raised = co_await std::move(wait);
      if (!raised) {
        std::lock_guard g(mu_);
        if (!closed_ && available_ < n) co_return false;  // cancelled
      }
    }
  }
  // Waits until every credit is back; false once closed.
  asio::awaitable<bool> wait_all() {
    auto all = acquire(total_);
    const bool taken = co_await std::move(all);
    if (!taken) co_return false;
    release(total_);
    co_return true;
  }
  void release(std::size_t n) {
    std::lock_guard g(mu_);
    available_ += n;
    wake_.notify();
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    wake_.notify();
  }
  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  std::size_t available() const {
    std::lock_guard g(mu_);
    return available_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t total_;
  std::size_t available_;
  bool closed_ = false;
  koru_common::sync::Notify wake_;
};

// Credits held by bytes on their way to the QUIC stream; given back when
// dropped.
class CreditHold {
 public:
  CreditHold() = default;
  CreditHold(std::shared_ptr<Credits> credits, std::size_t n) : credits_(std::move(credits)), n_(n) {}
  CreditHold(CreditHold&& o) noexcept : credits_(std::move(o.credits_)), n_(std::exchange(o.n_, 0)) {}
  CreditHold& operator=(CreditHold&& o) noexcept {
    reset();
    credits_ = std::move(o.credits_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  ~CreditHold() { reset(); }
  void reset() {
    if (credits_ && n_ != 0) credits_->release(n_);
    credits_.reset();
    n_ = 0;
  }

 private:
  std::shared_ptr<Credits> credits_;
  std::size_t n_ = 0;
};

}  // namespace koru_proxy::hysteria2
