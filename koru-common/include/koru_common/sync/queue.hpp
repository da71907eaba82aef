#pragma once
// A bounded queue between tasks, with a sender and a receiver side: the TUN
// UDP path's flow and reply queues, a Hysteria2 UDP session's message, send
// and receive queues, a Hysteria2 stream's received chunks.
//
//   auto [tx, rx] = make_queue<Payload>(64);
//   tx.try_push(p);                 // never waits: Queued, Full or Closed
//   co_await tx.push(p);            // waits while full (one waiting producer)
//   rx.try_pop(); co_await rx.pop();
//   auto [item, cancelled] = co_await rx.pop_or_cancel();  // tells a cancel from the end
//
// Closing refuses further items; the items already queued can still be
// taken, so the reader sees everything before the end. Through the sender
// and receiver handles, the queue closes when its receiver goes or when the
// last copy of its sender goes. The reader's wake-up may be shared by
// several queues, so one task can wait for whichever of them has something.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "koru_common/sync/wake.hpp"

namespace koru_common::sync {

enum class QueueOffer : std::uint8_t { Queued, Full, Closed };

// What a pop that tells its ends apart took: an item; or none, with
// `cancelled` set when the wait was cancelled rather than the queue over.
template <class T>
struct Popped {
  std::optional<T> item;
  bool cancelled = false;
};

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, std::shared_ptr<Notify> readable)
      : capacity_(capacity), readable_(std::move(readable)) {}

  QueueOffer try_push(T& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return QueueOffer::Closed;
      if (items_.size() >= capacity_) return QueueOffer::Full;
      items_.push_back(std::move(item));
    }
    readable_->notify();
    return QueueOffer::Queued;
  }

  // Waits while the queue is full; false when it is closed (or the wait was
  // cancelled) before the item went in.
  asio::awaitable<bool> push(T item) {
    for (;;) {
      switch (try_push(item)) {
        case QueueOffer::Queued:
          co_return true;
        case QueueOffer::Closed:
          co_return false;
        case QueueOffer::Full:
          break;
      }
      co_await writable_.wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    writable_.notify();
    return item;
  }

  // The next item; none once the queue is closed and empty, or when the
  // wait is cancelled.
  asio::awaitable<std::optional<T>> pop() {
    Popped<T> popped = co_await pop_or_cancel();
    co_return std::move(popped.item);
  }

  // The same, telling a cancelled wait from the end of the queue. A cancel
  // takes nothing: what arrives meanwhile stays for the next pop.
  asio::awaitable<Popped<T>> pop_or_cancel() {
    for (;;) {
      if (std::optional<T> item = try_pop()) co_return Popped<T>{std::move(item), false};
      if (closed()) co_return Popped<T>{};
      co_await readable_->wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Popped<T>{std::nullopt, true};
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    readable_->notify();
    writable_.notify();
  }
  // Closes and hands back what was still queued (the caller drops it).
  std::deque<T> close_and_take() {
    std::deque<T> rest;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      rest.swap(items_);
    }
    readable_->notify();
    writable_.notify();
    return rest;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed with nothing left to take.
  bool finished() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // Something to take, or closed.
  bool ready() const {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }
  const std::shared_ptr<Notify>& readable() const noexcept { return readable_; }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::shared_ptr<Notify> readable_;
  Notify writable_;
};

namespace queue_detail {
// Held by every copy of a sender; the last one closes the queue.
template <class T>
struct SenderToken {
  std::shared_ptr<BoundedQueue<T>> queue;
  ~SenderToken() { queue->close(); }
};
}  // namespace queue_detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<BoundedQueue<T>> queue)
      : queue_(queue), token_(std::make_shared<queue_detail::SenderToken<T>>(std::move(queue))) {}

  // Never waits.
  QueueOffer try_push(T item) const { return queue_ ? queue_->try_push(item) : QueueOffer::Closed; }
  asio::awaitable<bool> push(T item) const {
    if (!queue_) co_return false;
    co_return co_await queue_->push(std::move(item));
  }
  // The receiver is gone (or the queue was closed otherwise).
  bool closed() const { return !queue_ || queue_->closed(); }
  explicit operator bool() const noexcept { return queue_ != nullptr; }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
  std::shared_ptr<queue_detail::SenderToken<T>> token_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { reset(); }

  std::optional<T> try_pop() { return queue_ ? queue_->try_pop() : std::nullopt; }
  asio::awaitable<std::optional<T>> pop() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->pop();
  }
  asio::awaitable<Popped<T>> pop_or_cancel() {
    if (!queue_) co_return Popped<T>{};
    co_return co_await queue_->pop_or_cancel();
  }
  // Every sender is gone and every item taken.
  bool finished() const { return !queue_ || queue_->finished(); }
  // Something to take, or closed.
  bool ready() const { return !queue_ || queue_->ready(); }
  // The wake-up raised when something arrives or the queue closes.
  std::shared_ptr<Notify> wakeup() const {
    return queue_ ? queue_->readable() : nullptr;
  }
  // Closes the queue for the senders (queued items are dropped with it).
  void reset() {
    if (queue_) queue_->close();
    queue_.reset();
  }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

// A queue of `capacity` items whose reader waits on `readable` (a new
// wake-up when none is given).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(
    std::size_t capacity, std::shared_ptr<Notify> readable = nullptr) {
  if (!readable) readable = std::make_shared<Notify>();
  auto queue = std::make_shared<BoundedQueue<T>>(capacity, std::move(readable));
  return {QueueSender<T>(queue), QueueReceiver<T>(queue)};
}

}  // namespace koru_common::sync
