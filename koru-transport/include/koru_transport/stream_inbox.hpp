#pragma once
// What one stream of a multiplexed session has received and its reader has
// not consumed yet, and the bounds on it: the receive side shared by the
// smux, mux.cool and AnyTLS sessions, whose protocols have no per-stream
// window.
//
// The session's receive task offers each received item and never waits: a
// stream whose reader is paused keeps what arrives for it, up to its hold
// bound (bytes, and a count of items against floods of tiny frames), and all
// streams of one session together up to the session's bound (InboxShare).
// An offer past a bound is refused and the session retires that stream
// alone; the session and its other streams go on. A retired stream's reader
// still gets what was queued, then the retirement.
//
//   auto share = std::make_shared<InboxShare>(64 << 20);
//   StreamInbox<Chunk> inbox(share, {.bytes = 16 << 20, .items = 4096});
//   inbox.offer(chunk, chunk.size());     // receive task: Queued or why not
//   auto got = inbox.take();              // reader: an item, nothing yet, or the end
//   inbox.consumed(n);                    // reader used n bytes: they are given back
//   co_await inbox.wait();                // reader: until something arrives
//
// Bytes stay held from the offer until the reader says it consumed them, so
// a chunk the reader took and reads piece by piece still counts. Whatever a
// stream still holds is given back when its reader goes (reader_gone or the
// inbox's end of life).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include <koru_common/sync/queue.hpp>
#include <koru_common/sync/wake.hpp>

namespace koru_transport {

// The bytes the streams of one session hold, against the session's bound.
class InboxShare {
 public:
  explicit InboxShare(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)) {}
  InboxShare(const InboxShare&) = delete;
  InboxShare& operator=(const InboxShare&) = delete;

  // Takes `n` bytes of the bound; false (nothing taken) past it.
  bool try_hold(std::uint64_t n) noexcept {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
    return true;
  }
  void release(std::uint64_t n) noexcept { held_.fetch_sub(n, std::memory_order_acq_rel); }

  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t held() const noexcept { return held_.load(std::memory_order_acquire); }
  std::uint64_t available() const noexcept { return limit_ - held(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// One stream's bound.
struct InboxLimits {
  std::uint64_t bytes = 16u << 20;
  std::size_t items = 65536;
};

// Why an offer was refused, or that it went in.
enum class InboxOffer : std::uint8_t {
  Queued,
  Closed,       // the stream ended or its reader went: the item is dropped
  StreamFull,   // past the stream's byte bound
  SessionFull,  // past the session's bound
  Flood,        // past the stream's count of items
};

template <class T>
class StreamInbox {
 public:
  StreamInbox(std::shared_ptr<InboxShare> share, InboxLimits limits)
      : share_(std::move(share)), limits_(limits) {}
  ~StreamInbox() { reader_gone(); }
  StreamInbox(const StreamInbox&) = delete;
  StreamInbox& operator=(const StreamInbox&) = delete;

  // ---- the receive task's side (never waits)

  // Queues `item`, counted as `bytes`, and wakes the reader. Anything but
  // Queued leaves the item with the caller.
  InboxOffer offer(T& item, std::uint64_t bytes) {
    {
      std::lock_guard g(mu_);
      if (ended_ || gone_) return InboxOffer::Closed;
      if (items_.size() >= limits_.items) return InboxOffer::Flood;
      if (bytes > limits_.bytes - std::min(held_, limits_.bytes)) return InboxOffer::StreamFull;
      if (!share_->try_hold(bytes)) return InboxOffer::SessionFull;
      held_ += bytes;
      items_.push_back(std::move(item));
    }
    wake_.notify();
    return InboxOffer::Queued;
  }
  InboxOffer offer(T&& item, std::uint64_t bytes) { return offer(item, bytes); }

  // No more items: the reader sees the end once it took the queued ones.
  void end() {
    {
      std::lock_guard g(mu_);
      ended_ = true;
    }
    wake_.notify();
  }
  // The same, and the reader's end is the retirement (retired()).
  void retire() {
    {
      std::lock_guard g(mu_);
      retired_ = true;
      ended_ = true;
    }
    wake_.notify();
  }

  // ---- the reader's side

  // The next item (its bytes stay held until consumed()), nothing yet
  // (Empty), or the end (Closed).
  koru_common::sync::PopState take(std::optional<T>& out) {
    std::lock_guard g(mu_);
    if (items_.empty()) return ended_ ? koru_common::sync::PopState::Closed : koru_common::sync::PopState::Empty;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return koru_common::sync::PopState::Item;
  }
  // The reader used up `n` bytes of what it took: they are given back.
  void consumed(std::uint64_t n) {
    std::lock_guard g(mu_);
    n = std::min(n, held_);
    held_ -= n;
    share_->release(n);
  }
  // Completes when an item or the end arrived since the last wait (at once
  // when one did), or when the waiting coroutine is cancelled.
  asio::awaitable<void> wait() { return wake_.wait(); }
  // The wake-up wait() takes, for a reader that waits on more than items.
  koru_common::sync::Notify& wake() noexcept { return wake_; }

  // The reader went: what is queued is dropped, everything held given back,
  // and later offers are refused.
  void reader_gone() {
    std::deque<T> dropped;
    {
      std::lock_guard g(mu_);
      gone_ = true;
      dropped.swap(items_);
      share_->release(held_);
      held_ = 0;
    }
  }

  // ---- state

  bool retired() const {
    std::lock_guard g(mu_);
    return retired_;
  }
  bool ended() const {
    std::lock_guard g(mu_);
    return ended_ || gone_;
  }
  bool empty() const {
    std::lock_guard g(mu_);
    return items_.empty();
  }
  // Bytes received and not yet consumed (queued, or taken and unread).
  std::uint64_t held_bytes() const {
    std::lock_guard g(mu_);
    return held_;
  }
  std::size_t queued_items() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  const InboxLimits& limits() const noexcept { return limits_; }

 private:
  const std::shared_ptr<InboxShare> share_;
  const InboxLimits limits_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::uint64_t held_ = 0;
  bool ended_ = false;
  bool retired_ = false;
  bool gone_ = false;
  koru_common::sync::Notify wake_;
};

}  // namespace koru_transport
