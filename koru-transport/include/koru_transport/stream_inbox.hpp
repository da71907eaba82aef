#pragma once
// What one stream of a multiplexed session has received and its reader has
// not consumed yet, and the bounds on it: the receive side shared by the
// smux, mux.cool and AnyTLS sessions, whose protocols have no per-stream
// window.
//
// The session's receive task hands each received item over with deliver():
// a stream whose reader is paused keeps what arrives for it, up to its hold
// bound (bytes, and a count of items against floods of tiny frames), and all
// streams of one session together up to the session's bound (InboxShare),
// and the receive task goes on at once. (The sessions of one pool may share
// one InboxShare: their streams then count against one bound, and an
// eviction may fall on a stream of another session than the one delivering;
// each session reads take_eviction() of its own streams.) Only past a bound
// does it wait, and only while the readers keep consuming (a fast server
// ahead of a reader that reads): a reader that consumes nothing for
// kInboxStall while its stream is past the bound (a paused or dead one, or
// a hostile server's flood) gets the refusal, and the session retires that
// stream alone; the session and its other streams go on. Past the session's bound, an item for
// a stream whose reader has taken all it was given (it waits for this one)
// is not refused for the others' stall: the stream that holds the most is
// evicted instead, what it queued dropped and given back, and the item goes
// in (take_eviction() tells the session, which ends the evicted stream
// towards the server). A flood of items past the count is refused at once.
// A retired stream's reader still gets what was queued, then the retirement.
//
//   auto share = std::make_shared<InboxShare>(64 << 20);
//   StreamInbox<Chunk> inbox(share, {.bytes = 16 << 20, .items = 4096});
//   co_await inbox.deliver(chunk, n, time);  // receive task: Queued, or why not
//   inbox.take(got);                         // reader: an item, nothing yet, or the end
//   inbox.consumed(n);                       // reader used n bytes: they are given back
//   co_await inbox.wait();                   // reader: until something arrives
//
// Bytes stay held from the offer until the reader says it consumed them, so
// a chunk the reader took and reads piece by piece still counts. Whatever a
// stream still holds is given back when its reader goes (reader_gone or the
// inbox's end of life).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/sync/queue.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_transport {

// How long a stream past its bound may go without its reader consuming a
// byte before deliver() gives up on it.
inline constexpr std::chrono::milliseconds kInboxStall{500};

// One stream's inbox as its session's bound sees it: what it holds, and its
// eviction (retired, what it queued dropped and given back) when the bound is
// full and no reader of the session consumes.
class InboxMember {
 public:
  virtual std::uint64_t held_bytes() const = 0;
  // The bytes given back.
  virtual std::uint64_t evict() = 0;

 protected:
  InboxMember() = default;
  ~InboxMember() = default;
};

// The bytes the streams of one session (or of the sessions of one pool) hold,
// against their bound. Its streams' receive tasks may run on different
// threads: a delivery that waits for room registers its own wake-up, and
// every release raises all of those registered.
class InboxShare {
 public:
  explicit InboxShare(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)) {}
  InboxShare(const InboxShare&) = delete;
  InboxShare& operator=(const InboxShare&) = delete;

  // Takes `n` bytes of the bound; false (nothing taken) past it. Nothing
  // held, any `n` goes in (one item larger than the bound passes it alone).
  bool try_hold(std::uint64_t n) noexcept {
    // seq_cst: a delivery that registered as waiting and then finds no room
    // is sure to be raised by the release that makes it.
    std::uint64_t held = held_.load(std::memory_order_seq_cst);
    do {
      if (held > 0 && (held >= limit_ || n > limit_ - held)) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
    return true;
  }
  // Gives `n` bytes back, counting them as consumed when a reader used them.
  void release(std::uint64_t n, bool by_reader = false) noexcept {
    if (n == 0) return;
    if (by_reader) consumed_.fetch_add(n, std::memory_order_acq_rel);
    held_.fetch_sub(n, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) raise_waiters();
  }
  // Bytes the readers of the share's streams have consumed, ever.
  std::uint64_t consumed() const noexcept { return consumed_.load(std::memory_order_acquire); }
  // A delivery waits for room: `room` is raised whenever bytes are given
  // back, until it leaves. Each waiting delivery has a wake-up of its own (a
  // Notify keeps one raise for one waiter), so that a release wakes every
  // session's waiting delivery, not only the first to look.
  void add_waiter(koru_common::sync::Notify* room) {
    std::lock_guard g(waiters_mu_);
    waiting_.push_back(room);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
  }
  void remove_waiter(koru_common::sync::Notify* room) {
    std::lock_guard g(waiters_mu_);
    if (auto it = std::find(waiting_.begin(), waiting_.end(), room); it != waiting_.end()) {
      *it = waiting_.back();
      waiting_.pop_back();
      waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // Deliveries waiting for room now.
  std::size_t waiting() const noexcept { return waiters_.load(std::memory_order_seq_cst); }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t held() const noexcept { return held_.load(std::memory_order_acquire); }
  std::uint64_t available() const noexcept { return limit_ - held(); }

  // The session's inboxes, for evict_largest (each joins for its lifetime).
  void join(InboxMember* m) {
    std::lock_guard g(members_mu_);
    members_.insert(m);
  }
  void leave(InboxMember* m) {
    std::lock_guard g(members_mu_);
    members_.erase(m);
  }
  // Evicts the member that holds the most, unless `keep` holds as much: true
  // when bytes were given back.
  bool evict_largest(const InboxMember* keep) {
    std::lock_guard g(members_mu_);
    const std::uint64_t kept = keep ? keep->held_bytes() : 0;
    InboxMember* largest = nullptr;
    std::uint64_t most = kept;
    for (InboxMember* m : members_) {
      if (m == keep) continue;
      if (const std::uint64_t h = m->held_bytes(); h > most) {
        most = h;
        largest = m;
      }
    }
    return largest && largest->evict() > 0;
  }

 private:
  const std::uint64_t limit_;
  std::mutex members_mu_;
  std::unordered_set<InboxMember*> members_;  // a session may hold tens of thousands
  void raise_waiters() noexcept {
    std::lock_guard g(waiters_mu_);
    for (koru_common::sync::Notify* room : waiting_) room->notify();
  }

  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> consumed_{0};
  // The deliveries waiting for room: one a receive task at most, so a
  // handful even for a pool of many sessions.
  std::mutex waiters_mu_;
  std::vector<koru_common::sync::Notify*> waiting_;
  std::atomic<std::size_t> waiters_{0};
};

// One stream's bound: bytes, and items (the count stops a flood of tiny
// frames whose bookkeeping would outweigh their bytes).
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
class StreamInbox final : public InboxMember {
 public:
  StreamInbox(std::shared_ptr<InboxShare> share, InboxLimits limits)
      : share_(std::move(share)), limits_(limits) {
    share_->join(this);
  }
  ~StreamInbox() {
    share_->leave(this);
    reader_gone();
  }
  StreamInbox(const StreamInbox&) = delete;
  StreamInbox& operator=(const StreamInbox&) = delete;

  // ---- the receive task's side (never waits)

  // Queues `item`, counted as `bytes`, and wakes the reader. An item larger
  // than the bound goes into an empty inbox alone. Anything but Queued
  // leaves the item with the caller.
  InboxOffer offer(T& item, std::uint64_t bytes) {
    const InboxOffer r = offer_unwoken(item, bytes);
    if (r == InboxOffer::Queued) wake_.notify();
    return r;
  }
  // offer() without waking the reader: a receive task that hands over a
  // whole read's items wakes each reader once after them (wake().notify()),
  // and before it waits for anything.
  InboxOffer offer_unwoken(T& item, std::uint64_t bytes) {
    std::lock_guard g(mu_);
    if (ended_ || gone_) return InboxOffer::Closed;
    if (items_.size() >= limits_.items) return InboxOffer::Flood;
    if (held_ > 0 && (held_ >= limits_.bytes || bytes > limits_.bytes - held_)) return InboxOffer::StreamFull;
    if (!share_->try_hold(bytes)) return InboxOffer::SessionFull;
    held_ += bytes;
    items_.push_back(std::move(item));
    return InboxOffer::Queued;
  }
  InboxOffer offer(T&& item, std::uint64_t bytes) { return offer(item, bytes); }

  // offer(), and past the stream's or the session's byte bound, waits for
  // room as long as the stream's reader (for the session's bound, any
  // reader of the session) keeps consuming; after `stall` without a byte
  // consumed, or once the wait is cancelled, the refusal is returned.
  // Closed when the stream ends meanwhile.
  asio::awaitable<InboxOffer> deliver(T& item, std::uint64_t bytes, koru_common::time::TimeSource& time,
                                      koru_common::time::Clock::duration stall = kInboxStall) {
    InboxOffer r = offer(item, bytes);
    if (r != InboxOffer::StreamFull && r != InboxOffer::SessionFull) co_return r;
    const bool session_wide = r == InboxOffer::SessionFull;
    auto progress = [&] { return session_wide ? share_->consumed() : consumed_total(); };
    std::uint64_t seen = progress();
    auto deadline = time.now() + stall;
    struct Waiting {
      StreamInbox& in;
      bool session_wide;
      ~Waiting() { in.set_waiting(session_wide, false); }
    } waiting{*this, session_wide};
    set_waiting(session_wide, true);
    for (;;) {
      r = offer(item, bytes);
      if (r != InboxOffer::StreamFull && r != InboxOffer::SessionFull) co_return r;
      if (ended()) co_return InboxOffer::Closed;
      if (const std::uint64_t now_seen = progress(); now_seen != seen) {
        seen = now_seen;
        deadline = time.now() + stall;
      } else if (time.now() >= deadline) {
        // No reader of the session consumed. This stream's reader, having
        // taken all it was given, waits for this item: the stream that holds
        // the most is the stalled one, and goes. One with items of its own
        // not taken is itself stalled, and is refused.
        if (r == InboxOffer::SessionFull && empty() && share_->evict_largest(this)) continue;
        co_return r;
      }
      co_await time.wait_until(deadline, room_);
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return r;
    }
  }

  // No more items: the reader sees the end once it took the queued ones.
  void end() {
    {
      std::lock_guard g(mu_);
      ended_ = true;
    }
    wake_.notify();
    wake_delivery();
  }
  // The same, and the reader's end is the retirement (retired()).
  void retire() {
    {
      std::lock_guard g(mu_);
      retired_ = true;
      ended_ = true;
    }
    wake_.notify();
    wake_delivery();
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
    bool wake = false;
    {
      std::lock_guard g(mu_);
      n = std::min(n, held_);
      held_ -= n;
      consumed_ += n;
      wake = delivery_waits_;
    }
    share_->release(n, true);
    if (wake) room_.notify();
  }
  // Bytes the reader has consumed, ever.
  std::uint64_t consumed_total() const {
    std::lock_guard g(mu_);
    return consumed_;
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
    wake_delivery();
  }

  // Retires the stream and drops what it queued, everything held given back
  // (evict_largest's doing): its reader gets the retirement after the item it
  // took, and later offers are refused. The bytes given back.
  std::uint64_t evict() override {
    std::deque<T> dropped;
    std::uint64_t freed = 0;
    {
      std::lock_guard g(mu_);
      if (gone_) return 0;
      if (!ended_) evicted_ = true;
      retired_ = true;
      ended_ = true;
      dropped.swap(items_);
      freed = held_;
      share_->release(held_);
      held_ = 0;
    }
    wake_.notify();
    wake_delivery();
    return freed;
  }
  // True once after an eviction ended a stream that had not ended: its
  // session then ends it towards the server.
  bool take_eviction() {
    std::lock_guard g(mu_);
    return std::exchange(evicted_, false);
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
  std::uint64_t held_bytes() const override {
    std::lock_guard g(mu_);
    return held_;
  }
  std::size_t queued_items() const {
    std::lock_guard g(mu_);
    return items_.size();
  }
  const InboxLimits& limits() const noexcept { return limits_; }

 private:
  void set_waiting(bool session_wide, bool w) {
    if (session_wide) {
      if (w)
        share_->add_waiter(&room_);
      else
        share_->remove_waiter(&room_);
    } else {
      std::lock_guard g(mu_);
      delivery_waits_ = w;
    }
  }
  // A delivery waiting on this stream (for its own room or the share's)
  // looks again: the stream ended, or its reader went.
  void wake_delivery() { room_.notify(); }

  const std::shared_ptr<InboxShare> share_;
  const InboxLimits limits_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::uint64_t held_ = 0;
  std::uint64_t consumed_ = 0;
  bool delivery_waits_ = false;
  koru_common::sync::Notify room_;  // a delivery to this stream waits for room
  bool ended_ = false;
  bool retired_ = false;
  bool evicted_ = false;
  bool gone_ = false;
  koru_common::sync::Notify wake_;
};

}  // namespace koru_transport
