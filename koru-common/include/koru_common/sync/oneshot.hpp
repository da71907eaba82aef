#pragma once
// One value from one sender to one receiver, across tasks and threads: the
// answer to a request that another task carries out.
//
//   auto [tx, rx] = OneShot<Answer>::make();
//   tx.send(answer);                            // false when the receiver is gone
//   auto [status, value] = co_await rx.receive_until(deadline);
//   auto [status, value] = co_await rx.receive_until(deadline, *time_source);
//
// A sender that goes without a value closes the slot, so the receiver sees
// Closed instead of waiting for its deadline; a receiver that is cancelled
// (its task aborted) also sees Closed.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "koru_common/sync/wake.hpp"
#include "koru_common/time/clock.hpp"

namespace koru_common::sync {

template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
    Notify wake;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        s_ = std::move(other.s_);
      }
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
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        s_ = std::move(other.s_);
      }
      return *this;
    }
    ~Receiver() { leave(); }
    // Waits for the value until `deadline` (steady clock).
    asio::awaitable<std::pair<Status, std::optional<T>>> receive_until(
        std::chrono::steady_clock::time_point deadline) {
      return receive_until(deadline, *time::steady_time_source());
    }
    // The same, with the time of `time` (a clock the test drives).
    asio::awaitable<std::pair<Status, std::optional<T>>> receive_until(
        std::chrono::steady_clock::time_point deadline, time::TimeSource& time) {
      if (!s_) co_return std::pair{Status::Closed, std::optional<T>{}};
      for (;;) {
        {
          std::lock_guard g(s_->mu);
          if (s_->value) co_return std::pair{Status::Value, std::exchange(s_->value, std::nullopt)};
          if (s_->closed) co_return std::pair{Status::Closed, std::optional<T>{}};
        }
        if (time.now() >= deadline) co_return std::pair{Status::TimedOut, std::optional<T>{}};
        auto wait = time.wait_until(deadline, s_->wake);
        co_await std::move(wait);
        // The wake-up's wait ends on a cancel too; only this tells them apart.
        const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return std::pair{Status::Closed, std::optional<T>{}};
      }
    }
    // The value; none when the slot closed without one.
    asio::awaitable<std::optional<T>> receive() {
      auto [status, value] = co_await receive_until(std::chrono::steady_clock::time_point::max());
      co_return std::move(value);
    }

   private:
    void leave() {
      if (!s_) return;
      std::lock_guard g(s_->mu);
      s_->receiver_gone = true;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace koru_common::sync
