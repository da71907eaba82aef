#pragma once
// The small thread-safe hand-overs between a Hysteria2 connection's driver
// task and the tasks that use the connection: a one-shot result slot, the
// bounded queue of a stream's received chunks, and a stream's write credits.
// Each wakes its one waiter through a kept wake-up.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/sync/wake.hpp>

namespace koru_proxy::hysteria2 {

// One value from one sender to one receiver. A sender dropped without a
// value closes the slot.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
    koru_common::sync::Notify wake;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      s_ = std::move(other.s_);
      return *this;
    }
    ~Sender() { close(); }
    explicit operator bool() const noexcept { return s_ != nullptr; }
    // False when the receiver is gone (the value is dropped) or it was sent.
    bool send(T value) {
      if (!s_) return false;
      auto s = std::move(s_);
      std::lock_guard g(s->mu);
      if (s->receiver_gone || s->closed) return false;
      s->value = std::move(value);
      s->closed = true;
      s->wake.notify();
      return true;
    }
    bool receiver_alive() const {
      if (!s_) return false;
      std::lock_guard g(s_->mu);
      return !s_->receiver_gone;
    }

   private:
    void close() {
      if (!s_) return;
      auto s = std::move(s_);
      std::lock_guard g(s->mu);
      s->closed = true;
      s->wake.notify();
    }
    std::shared_ptr<State> s_;
  };

  enum class Status { Value, Closed, TimedOut };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard g(s_->mu);
      s_->receiver_gone = true;
    }
    // Waits for the value until `deadline` (steady clock).
    asio::awaitable<std::pair<Status, std::optional<T>>> receive_until(
        std::chrono::steady_clock::time_point deadline) {
      for (;;) {
        {
          std::lock_guard g(s_->mu);
          if (s_->value) co_return std::pair{Status::Value, std::exchange(s_->value, std::nullopt)};
          if (s_->closed) co_return std::pair{Status::Closed, std::optional<T>{}};
        }
        if (std::chrono::steady_clock::now() >= deadline)
          co_return std::pair{Status::TimedOut, std::optional<T>{}};
        auto wait = s_->wake.wait_until(deadline);
        co_await std::move(wait);
        // A cancelled waiter (its task aborted) stops waiting: the wake-up's
        // wait ends either way, and only this tells the two apart.
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::pair{Status::Closed, std::optional<T>{}};
      }
    }
    asio::awaitable<std::optional<T>> receive() {
      auto [status, value] = co_await receive_until(std::chrono::steady_clock::time_point::max());
      co_return std::move(value);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// A bounded queue with one pushing and one popping side, each of which can
// close it for itself: the popper still takes what was queued before the
// pusher closed; a push after the popper closed is refused.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  enum class Push { Ok, Full, Closed };
  Push try_push(T& item) {
    std::lock_guard g(mu_);
    if (receiver_closed_ || sender_closed_) return Push::Closed;
    if (items_.size() >= capacity_) return Push::Full;
    items_.push_back(std::move(item));
    wake_.notify();
    return Push::Ok;
  }
  bool has_room() const {
    std::lock_guard g(mu_);
    return !receiver_closed_ && items_.size() < capacity_;
  }
  bool receiver_closed() const {
    std::lock_guard g(mu_);
    return receiver_closed_;
  }
  void close_sender() {
    std::lock_guard g(mu_);
    sender_closed_ = true;
    wake_.notify();
  }
  void close_receiver() {
    std::lock_guard g(mu_);
    receiver_closed_ = true;
    items_.clear();
  }
  // The next item; none once the sender closed and everything was taken,
  // or when the waiter was cancelled (then `cancelled` is set).
  asio::awaitable<std::optional<T>> pop(bool& cancelled) {
    cancelled = false;
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (sender_closed_) co_return std::optional<T>{};
      }
      auto wait = wake_.take();
      const bool raised = co_await std::move(wait);
      if (!raised) {
        std::lock_guard g(mu_);
        if (items_.empty() && !sender_closed_) {
          cancelled = true;
          co_return std::optional<T>{};
        }
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  koru_common::sync::Notify wake_;
};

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
