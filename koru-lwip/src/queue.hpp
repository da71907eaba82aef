#pragma once
// The queues between the core task and its handles: multi-producer,
// single-consumer, bounded or unbounded, with sender counting so that the
// consumer learns when every sender is gone, and a receiver flag so that
// senders learn when the consumer is gone. Pushing never waits (safe inside
// lwIP callbacks); only reserve() and pop() wait, on a wake-up token
// (koru-common's Notify, which touches no timer once its runtime's context
// has shut down).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/sync/wake.hpp>

namespace koru_lwip::detail {

// Set on a thread while it releases a core whose runtime is being destroyed:
// the channels' services may already be gone, and nobody is left to wake.
inline thread_local bool t_runtime_gone = false;

// A deque that holds storage only while it holds items: the library's deque
// takes a map and a 512-byte block when it is made and keeps them once
// emptied, and a connection has two queues that stay empty for as long as it
// idles.
template <class T>
class LazyDeque {
 public:
  bool empty() const noexcept { return !items_ || items_->empty(); }
  std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
  void push_back(T value) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(value));
  }
  T& front() { return items_->front(); }
  void pop_front() {
    items_->pop_front();
    if (items_->empty()) items_.reset();
  }
  void swap(LazyDeque& other) noexcept { items_.swap(other.items_); }

 private:
  std::unique_ptr<std::deque<T>> items_;
};

using Notify = koru_common::sync::Notify;

enum class PushResult { Ok, Full, Closed };

template <class T>
class Queue {
 public:
  // capacity 0: unbounded. `on_item` is set when an item arrives or the last
  // sender goes; `on_space` (bounded queues with waiting senders) when a slot
  // frees up or the receiver goes.
  Queue(std::size_t capacity, std::shared_ptr<Notify> on_item, std::shared_ptr<Notify> on_space = nullptr)
      : capacity_(capacity), on_item_(std::move(on_item)), on_space_(std::move(on_space)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // ---- senders
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (senders_ > 0 && --senders_ == 0) last = true;
    }
    if (last && on_item_) on_item_->notify();
  }

  PushResult try_push(T value) {
    {
      std::lock_guard lock(mu_);
      if (!receiver_) return PushResult::Closed;
      if (capacity_ != 0 && items_.size() + reserved_ >= capacity_) return PushResult::Full;
      items_.push_back(std::move(value));
    }
    if (on_item_) on_item_->notify();
    return PushResult::Ok;
  }

  // As try_push, but leaves waking the receiver to the caller (who sets the
  // queue's item token once a whole burst is in).
  PushResult try_push_quiet(T value) {
    std::lock_guard lock(mu_);
    if (!receiver_) return PushResult::Closed;
    if (capacity_ != 0 && items_.size() + reserved_ >= capacity_) return PushResult::Full;
    items_.push_back(std::move(value));
    return PushResult::Ok;
  }

  // Moves in as many of the first of `items` as fit, in order, under one
  // lock and with one wake-up, without waiting; the rest stay where they
  // are. How many went (none once the receiver is gone).
  std::size_t try_push_some(std::span<T> items) {
    std::size_t moved = 0;
    {
      std::lock_guard lock(mu_);
      if (receiver_) {
        moved = std::min(room_locked(items.size()), items.size());
        for (std::size_t i = 0; i < moved; ++i) items_.push_back(std::move(items[i]));
      }
    }
    if (moved > 0 && on_item_) on_item_->notify();
    return moved;
  }

  // As try_push_some, and drops the rest; `items` is left empty.
  std::size_t try_push_many(std::vector<T>& items) {
    const std::size_t moved = try_push_some(std::span<T>(items));
    items.clear();  // outside the lock: what did not fit is freed here
    return moved;
  }

  // Takes one slot without waiting; push_reserved() or unreserve() follows.
  PushResult try_reserve() {
    std::lock_guard lock(mu_);
    if (!receiver_) return PushResult::Closed;
    if (capacity_ != 0 && items_.size() + reserved_ >= capacity_) return PushResult::Full;
    ++reserved_;
    return PushResult::Ok;
  }

  // Waits for a slot; false once the receiver is gone.
  asio::awaitable<bool> reserve() {
    for (;;) {
      // 0: wait, 1: reserved, 2: the receiver is gone. (A plain int: GCC 12
      // has been seen to return the wrong value from an optional<bool> here.)
      int state = 0;
      bool pass_on = false;
      {
        std::lock_guard lock(mu_);
        if (!receiver_) {
          state = 2;
          pass_on = true;
        } else if (capacity_ == 0 || items_.size() + reserved_ < capacity_) {
          ++reserved_;
          state = 1;
          pass_on = capacity_ == 0 || items_.size() + reserved_ < capacity_;
        }
      }
      // One token wakes one waiter; it hands the token on while room (or the
      // end) remains, so that no other waiter is left asleep.
      if (state != 0) {
        if (pass_on && on_space_) on_space_->notify();
        co_return state == 1;
      }
      co_await on_space_->wait();
    }
  }

  // Fills a reserved slot; false (the value is dropped) when the receiver
  // went in between.
  bool push_reserved(T value) {
    {
      std::lock_guard lock(mu_);
      if (reserved_ > 0) --reserved_;
      if (!receiver_) return false;
      items_.push_back(std::move(value));
    }
    if (on_item_) on_item_->notify();
    return true;
  }

  // Waits for room, then moves in as many of `items` as fit (in order);
  // how many went, 0 once the receiver is gone.
  asio::awaitable<std::size_t> push_some(std::span<T> items) {
    for (;;) {
      std::size_t moved = 0;
      bool gone = false;
      bool pass_on = false;
      {
        std::lock_guard lock(mu_);
        if (!receiver_) {
          gone = true;
          pass_on = true;
        } else {
          moved = std::min(room_locked(items.size()), items.size());
          for (std::size_t i = 0; i < moved; ++i) items_.push_back(std::move(items[i]));
          pass_on = moved > 0 && (capacity_ == 0 || items_.size() + reserved_ < capacity_);
        }
      }
      if (pass_on && on_space_) on_space_->notify();
      if (gone) co_return 0;
      if (moved > 0) {
        if (on_item_) on_item_->notify();
        co_return moved;
      }
      co_await on_space_->wait();
    }
  }

  void unreserve() {
    {
      std::lock_guard lock(mu_);
      if (reserved_ > 0) --reserved_;
    }
    if (on_space_) on_space_->notify();
  }

  bool receiver_alive() const {
    std::lock_guard lock(mu_);
    return receiver_;
  }

  // Every sender is gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(mu_);
    return senders_ == 0;
  }

  // ---- the receiver
  enum class PopState { Item, Empty, Closed };
  // An item is queued, or every sender is gone: pop() would not wait.
  bool ready() const {
    std::lock_guard lock(mu_);
    return !items_.empty() || senders_ == 0;
  }
  // Completes after the next push or the last sender's leaving (at once when
  // one came since the last wait).
  asio::awaitable<void> wait_pushed() { co_await on_item_->wait(); }
  // Completes after the next pop or the receiver's leaving (at once when one
  // came since the last wait); bounded queues with a space token only.
  asio::awaitable<void> wait_space() { co_await on_space_->wait(); }
  PopState try_pop(std::optional<T>& out) {
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return senders_ == 0 ? PopState::Closed : PopState::Empty;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    if (on_space_) on_space_->notify();
    return PopState::Item;
  }

  // Moves up to `max` queued items to the end of `out` without waiting.
  PopState try_pop_many(std::vector<T>& out, std::size_t max) {
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return senders_ == 0 ? PopState::Closed : PopState::Empty;
      const std::size_t n = std::min(max, items_.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    if (on_space_) on_space_->notify();
    return PopState::Item;
  }

  // Waits for at least one item, then moves up to `max` to `out`; false
  // once every sender is gone and the queue is empty.
  asio::awaitable<bool> pop_many(std::vector<T>& out, std::size_t max) {
    for (;;) {
      switch (try_pop_many(out, max)) {
        case PopState::Item:
          co_return true;
        case PopState::Closed:
          co_return false;
        case PopState::Empty:
          break;
      }
      co_await on_item_->wait();
    }
  }

  // The next item; nullopt once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::optional<T> out;
      switch (try_pop(out)) {
        case PopState::Item:
          co_return out;
        case PopState::Closed:
          co_return std::nullopt;
        case PopState::Empty:
          break;
      }
      co_await on_item_->wait();
    }
  }

  // The receiver is gone: queued items are dropped (outside the lock, their
  // destructors may use other queues), later pushes fail.
  void close_receiver() {
    LazyDeque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_ = false;
      dropped.swap(items_);
    }
    if (on_space_) on_space_->notify();
  }

 private:
  // Room for new items (`wanted` when unbounded); mu_ is held.
  std::size_t room_locked(std::size_t wanted) const {
    if (capacity_ == 0) return wanted;
    const std::size_t used = items_.size() + reserved_;
    return used < capacity_ ? capacity_ - used : 0;
  }

  const std::size_t capacity_;
  std::shared_ptr<Notify> on_item_;
  std::shared_ptr<Notify> on_space_;
  mutable std::mutex mu_;
  LazyDeque<T> items_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 0;
  bool receiver_ = true;
};

// One counted sender of a queue (copyable); the count drops with it.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.queue_) {}
  Sender(Sender&& other) noexcept : queue_(std::move(other.queue_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
  }
  explicit operator bool() const noexcept { return queue_ != nullptr; }
  Queue<T>* operator->() const noexcept { return queue_.get(); }
  // A push on a dropped sender counts as a closed queue.
  PushResult try_push(T value) const {
    return queue_ ? queue_->try_push(std::move(value)) : PushResult::Closed;
  }
  PushResult try_push_quiet(T value) const {
    return queue_ ? queue_->try_push_quiet(std::move(value)) : PushResult::Closed;
  }

 private:
  std::shared_ptr<Queue<T>> queue_;
};

// The receiver of a queue (move-only); dropping it closes the queue.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {}
  Receiver(Receiver&& other) noexcept : queue_(std::move(other.queue_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~Receiver() { reset(); }
  void reset() {
    if (queue_) queue_->close_receiver();
    queue_.reset();
  }
  explicit operator bool() const noexcept { return queue_ != nullptr; }
  Queue<T>* operator->() const noexcept { return queue_.get(); }

 private:
  std::shared_ptr<Queue<T>> queue_;
};

}  // namespace koru_lwip::detail
