#pragma once
// A queue between tasks, with a sender and a receiver side: the TUN UDP
// path's flow and reply queues, a Hysteria2 UDP session's message, send
// and receive queues, a Hysteria2 stream's received chunks, and the TUN
// stack's queues between its core task and the handles it gives out.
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
//
// A queue made with counted senders (QueueOptions::counted_senders, see
// CountedSender and OwningReceiver) ends its two sides apart instead:
//   - once the count of senders is back at zero and nothing is queued, the
//     reader sees the end; the count may rise again, and until the receiver
//     goes items are still taken;
//   - the receiver's going (close_receiver) closes the queue and destroys
//     what was queued at once.
// Such a queue may be unbounded (kUnbounded), may have no wake-up for items
// or for room (nobody waits for them), and may hold storage only while it
// holds items (an idle connection's two empty queues cost no block each).
// For it: slots reserved ahead (try_reserve / reserve, then push_reserved),
// batch pushes and pops under one lock with one wake-up, quiet pushes whose
// wake-up the caller raises once for a burst, and pops that tell an empty
// queue from its end (PopState).
//
// A wait that is cancelled takes nothing (no item, no slot) and says so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "koru_common/sync/wake.hpp"

namespace koru_common::sync {

enum class QueueOffer : std::uint8_t { Queued, Full, Closed };

// What a pop that does not wait found: an item (taken), nothing yet, or the
// end (nothing left and nothing more to come).
enum class PopState : std::uint8_t { Item, Empty, Closed };

// A capacity that never fills.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// What a pop that tells its ends apart took: an item; or none, with
// `cancelled` set when the wait was cancelled rather than the queue over.
template <class T>
struct Popped {
  std::optional<T> item;
  bool cancelled = false;
};

struct QueueOptions {
  std::size_t capacity = kUnbounded;
  // Raised when an item arrives or the reader's end comes; none when nobody
  // waits for items.
  std::shared_ptr<Notify> readable;
  // Raised when room frees up or the queue closes; none when nobody waits
  // for room.
  std::shared_ptr<Notify> writable;
  // The reader's end comes with the last counted sender (add_sender).
  bool counted_senders = false;
  // The storage goes whenever the queue empties (a queue that idles empty
  // most of its life) instead of staying for the next items.
  bool storage_only_while_busy = false;
};

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(std::size_t capacity, std::shared_ptr<Notify> readable)
      : BoundedQueue(QueueOptions{.capacity = capacity,
                                  .readable = std::move(readable),
                                  .writable = std::make_shared<Notify>()}) {}
  explicit BoundedQueue(QueueOptions options)
      : capacity_(options.capacity),
        readable_(std::move(options.readable)),
        writable_(std::move(options.writable)),
        counted_(options.counted_senders),
        lazy_(options.storage_only_while_busy) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // ---- pushes (none waits)

  // Moves `item` in (it stays with the caller unless Queued).
  QueueOffer try_push(T& item) {
    const QueueOffer offer = try_push_quiet(item);
    if (offer == QueueOffer::Queued) raise_readable();
    return offer;
  }
  QueueOffer try_push(T&& item) { return try_push(item); }

  // As try_push, but leaves raising the reader's wake-up to the caller (who
  // raises it once a whole burst is in).
  QueueOffer try_push_quiet(T& item) {
    std::lock_guard lock(mu_);
    if (closed_) return QueueOffer::Closed;
    if (used_locked() >= capacity_) return QueueOffer::Full;
    push_locked(std::move(item));
    return QueueOffer::Queued;
  }

  // Moves in as many of the first of `items` as fit, in order, under one
  // lock and with one wake-up; the rest stay where they are. How many went
  // (none once the queue is closed).
  std::size_t try_push_some(std::span<T> items) {
    std::size_t moved = 0;
    {
      std::lock_guard lock(mu_);
      if (!closed_) moved = push_some_locked(items);
    }
    if (moved > 0) raise_readable();
    return moved;
  }

  // As try_push_some, and drops the rest; `items` is left empty.
  std::size_t try_push_many(std::vector<T>& items) {
    const std::size_t moved = try_push_some(std::span<T>(items));
    items.clear();  // outside the lock: what did not fit is freed here
    return moved;
  }

  // ---- reservations: a slot taken ahead, filled by push_reserved()

  // Takes one slot without waiting.
  QueueOffer try_reserve() {
    std::lock_guard lock(mu_);
    if (closed_) return QueueOffer::Closed;
    if (used_locked() >= capacity_) return QueueOffer::Full;
    ++reserved_;
    return QueueOffer::Queued;
  }

  // Fills a reserved slot; false (the item is dropped) when the queue closed
  // in between.
  bool push_reserved(T item) {
    {
      std::lock_guard lock(mu_);
      if (reserved_ > 0) --reserved_;
      if (closed_) return false;
      push_locked(std::move(item));
    }
    raise_readable();
    return true;
  }

  // ---- waiting pushes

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
      co_await writable_->wait();
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return false;
    }
  }

  // Waits for room and takes one slot of it: Queued (reserved), Closed, or
  // Full when the wait was cancelled. Any number may wait: the one woken
  // passes the wake-up on while room (or the end) remains.
  asio::awaitable<QueueOffer> reserve() {
    for (;;) {
      // A plain value rather than an optional: GCC 12 has been seen to
      // return the wrong value from an optional<bool> here.
      QueueOffer got = QueueOffer::Full;
      bool pass_on = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          got = QueueOffer::Closed;
          pass_on = true;
        } else if (used_locked() < capacity_) {
          ++reserved_;
          got = QueueOffer::Queued;
          pass_on = used_locked() < capacity_;
        }
      }
      if (got != QueueOffer::Full) {
        if (pass_on) raise_writable();
        co_return got;
      }
      co_await writable_->wait();
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return QueueOffer::Full;
    }
  }

  // Moves every one of `items` in, in order, waiting for room as needed,
  // each time as many as fit under one lock and with one wake-up: Queued
  // (all went), Closed (the queue closed first; the rest stay in `items`),
  // or Full when a wait was cancelled (the same). Waiters pass the room on
  // as reserve() does.
  asio::awaitable<QueueOffer> push_all(std::span<T> items) {
    while (!items.empty()) {
      std::size_t moved = 0;
      bool closed = false;
      bool pass_on = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          closed = true;
          pass_on = true;
        } else {
          moved = push_some_locked(items);
          pass_on = moved > 0 && used_locked() < capacity_;
        }
      }
      if (pass_on) raise_writable();
      if (closed) co_return QueueOffer::Closed;
      if (moved > 0) {
        raise_readable();
        items = items.subspan(moved);
        continue;
      }
      co_await writable_->wait();
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return QueueOffer::Full;
    }
    co_return QueueOffer::Queued;
  }

  // ---- pops

  std::optional<T> try_pop() {
    std::optional<T> item;
    (void)try_pop(item);
    return item;
  }

  // The same, telling an empty queue from its end.
  PopState try_pop(std::optional<T>& out) {
    {
      std::lock_guard lock(mu_);
      if (size_locked() == 0) return ended_locked() ? PopState::Closed : PopState::Empty;
      out.emplace(std::move(items_->front()));
      pop_front_locked();
    }
    raise_writable();
    return PopState::Item;
  }

  // Moves up to `max` queued items to the end of `out` without waiting.
  PopState try_pop_many(std::vector<T>& out, std::size_t max) {
    {
      std::lock_guard lock(mu_);
      if (size_locked() == 0) return ended_locked() ? PopState::Closed : PopState::Empty;
      const std::size_t n = std::min(max, items_->size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(items_->front()));
        pop_front_locked();
      }
    }
    raise_writable();
    return PopState::Item;
  }

  // Waits for at least one item, then moves up to `max` to `out`: Item,
  // Closed at the end, or Empty when the wait was cancelled.
  asio::awaitable<PopState> pop_many(std::vector<T>& out, std::size_t max) {
    for (;;) {
      const PopState state = try_pop_many(out, max);
      if (state != PopState::Empty) co_return state;
      co_await readable_->wait();
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return PopState::Empty;
    }
  }

  // The next item; none at the end of the queue, or when the wait is
  // cancelled.
  asio::awaitable<std::optional<T>> pop() {
    Popped<T> popped = co_await pop_or_cancel();
    co_return std::move(popped.item);
  }

  // The same, telling a cancelled wait from the end of the queue. A cancel
  // takes nothing: what arrives meanwhile stays for the next pop.
  asio::awaitable<Popped<T>> pop_or_cancel() {
    for (;;) {
      std::optional<T> item;
      const PopState state = try_pop(item);
      if (state == PopState::Item) co_return Popped<T>{std::move(item), false};
      if (state == PopState::Closed) co_return Popped<T>{};
      co_await readable_->wait();
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cancelled(cs)) co_return Popped<T>{std::nullopt, true};
    }
  }

  // ---- the ends

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    raise_readable();
    raise_writable();
  }
  // Closes and hands back what was still queued (the caller drops it).
  std::deque<T> close_and_take() {
    std::deque<T> rest;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (items_) rest.swap(*items_);
    }
    raise_readable();
    raise_writable();
    return rest;
  }
  // The receiver is gone: later pushes (and fills of reserved slots) fail,
  // and what was queued is destroyed now, outside the lock (an item's
  // destructor may use other queues). Wakes whoever waits for room.
  void close_receiver() {
    std::unique_ptr<std::deque<T>> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
    raise_writable();
  }

  // Counted senders: one more, one fewer. With the last one the reader's
  // wake-up is raised.
  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      last = senders_ > 0 && --senders_ == 0;
    }
    if (last) raise_readable();
  }
  // No counted sender is left (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(mu_);
    return senders_ == 0;
  }

  // Refuses items (closed, or its receiver is gone).
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // At the end, with nothing left to take.
  bool finished() const {
    std::lock_guard lock(mu_);
    return ended_locked() && size_locked() == 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return size_locked();
  }
  // Something to take, or the end: a pop would not wait.
  bool ready() const {
    std::lock_guard lock(mu_);
    return size_locked() > 0 || ended_locked();
  }
  const std::shared_ptr<Notify>& readable() const noexcept { return readable_; }
  const std::shared_ptr<Notify>& writable() const noexcept { return writable_; }

 private:
  // Whether the wait that just ended was cancelled. (Read from the
  // coroutine itself: a nested co_await would throw once it is.)
  static bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
  }
  void raise_readable() {
    if (readable_) readable_->notify();
  }
  void raise_writable() {
    if (writable_) writable_->notify();
  }

  // mu_ is held by every one of these.
  std::size_t size_locked() const { return items_ ? items_->size() : 0; }
  std::size_t used_locked() const { return size_locked() + reserved_; }
  bool ended_locked() const { return closed_ || (counted_ && senders_ == 0); }
  void push_locked(T&& item) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(item));
  }
  // The first of `items` that fit.
  std::size_t push_some_locked(std::span<T> items) {
    const std::size_t used = used_locked();
    const std::size_t room = used < capacity_ ? capacity_ - used : 0;
    const std::size_t moved = std::min(room, items.size());
    for (std::size_t i = 0; i < moved; ++i) push_locked(std::move(items[i]));
    return moved;
  }
  void pop_front_locked() {
    items_->pop_front();
    if (lazy_ && items_->empty()) items_.reset();
  }

  mutable std::mutex mu_;
  // Made by the first push (and, for a lazy queue, again after each time it
  // emptied): the library's deque takes a map and a block when it is made.
  std::unique_ptr<std::deque<T>> items_;
  const std::size_t capacity_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  std::shared_ptr<Notify> readable_;
  std::shared_ptr<Notify> writable_;
  const bool counted_;
  const bool lazy_;
};

namespace queue_detail {
// Held by every copy of a sender; the last one closes the queue.
template <class T>
struct SenderToken {
  std::shared_ptr<BoundedQueue<T>> queue;
  ~SenderToken() { queue->close(); }
};

// A receiver (move-only), whose going ends the queue by `End`.
template <class T, void (BoundedQueue<T>::*End)()>
class ReceiverHandle {
 public:
  ReceiverHandle() = default;
  explicit ReceiverHandle(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {}
  ReceiverHandle(ReceiverHandle&& other) noexcept : queue_(std::move(other.queue_)) {}
  ReceiverHandle& operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ReceiverHandle(const ReceiverHandle&) = delete;
  ReceiverHandle& operator=(const ReceiverHandle&) = delete;
  ~ReceiverHandle() { reset(); }
  void reset() {
    if (queue_) (queue_.get()->*End)();
    queue_.reset();
  }

 protected:
  std::shared_ptr<BoundedQueue<T>> queue_;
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
class QueueReceiver : public queue_detail::ReceiverHandle<T, &BoundedQueue<T>::close> {
  using Handle = queue_detail::ReceiverHandle<T, &BoundedQueue<T>::close>;

 public:
  using Handle::Handle;

  std::optional<T> try_pop() { return this->queue_ ? this->queue_->try_pop() : std::nullopt; }
  asio::awaitable<std::optional<T>> pop() {
    if (!this->queue_) co_return std::nullopt;
    co_return co_await this->queue_->pop();
  }
  asio::awaitable<Popped<T>> pop_or_cancel() {
    if (!this->queue_) co_return Popped<T>{};
    co_return co_await this->queue_->pop_or_cancel();
  }
  // Every sender is gone and every item taken.
  bool finished() const { return !this->queue_ || this->queue_->finished(); }
  // Something to take, or closed.
  bool ready() const { return !this->queue_ || this->queue_->ready(); }
  // The wake-up raised when something arrives or the queue closes.
  std::shared_ptr<Notify> wakeup() const {
    return this->queue_ ? this->queue_->readable() : nullptr;
  }
  // reset() closes the queue for the senders (queued items are dropped
  // with it).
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

// ---- the handles of a queue with counted senders

// One counted sender (copyable: each copy counts); the count drops with it.
template <class T>
class CountedSender {
 public:
  CountedSender() = default;
  explicit CountedSender(std::shared_ptr<BoundedQueue<T>> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
  }
  CountedSender(const CountedSender& other) : CountedSender(other.queue_) {}
  CountedSender(CountedSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  CountedSender& operator=(CountedSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~CountedSender() { reset(); }
  void reset() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
  }
  explicit operator bool() const noexcept { return queue_ != nullptr; }
  BoundedQueue<T>* operator->() const noexcept { return queue_.get(); }
  // A push on a reset sender counts as a closed queue.
  QueueOffer try_push(T item) const { return queue_ ? queue_->try_push(item) : QueueOffer::Closed; }
  QueueOffer try_push_quiet(T item) const { return queue_ ? queue_->try_push_quiet(item) : QueueOffer::Closed; }

 private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

// The receiver (move-only); its going closes the queue and drops what is
// queued at once.
template <class T>
class OwningReceiver : public queue_detail::ReceiverHandle<T, &BoundedQueue<T>::close_receiver> {
  using Handle = queue_detail::ReceiverHandle<T, &BoundedQueue<T>::close_receiver>;

 public:
  using Handle::Handle;
  explicit operator bool() const noexcept { return this->queue_ != nullptr; }
  BoundedQueue<T>* operator->() const noexcept { return this->queue_.get(); }
};

// A queue with counted senders of `capacity` items (kUnbounded: no limit)
// whose storage goes whenever it empties; either wake-up may be none.
template <class T>
std::shared_ptr<BoundedQueue<T>> make_counted_queue(std::size_t capacity, std::shared_ptr<Notify> readable,
                                                    std::shared_ptr<Notify> writable = nullptr) {
  return std::make_shared<BoundedQueue<T>>(QueueOptions{.capacity = capacity,
                                                        .readable = std::move(readable),
                                                        .writable = std::move(writable),
                                                        .counted_senders = true,
                                                        .storage_only_while_busy = true});
}

}  // namespace koru_common::sync
