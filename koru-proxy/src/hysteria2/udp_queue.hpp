#pragma once
// The bounded queues of a Hysteria2 UDP session: the driver's queue of
// decoded messages for the session, the caller's send requests and the
// datagrams received for the caller.
//
// Closing (from either end) refuses further items; the items already queued
// can still be taken, so the reader sees everything before the end. The
// reader's wake-up may be shared by several queues, so one task can wait for
// whichever of them has something. One reader at a time, and one producer
// at a time waiting for room (producers that may wait serialise themselves).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include <koru_common/sync/wake.hpp>

namespace koru_proxy::hysteria2 {

enum class QueueOffer : std::uint8_t { Queued, Full, Closed };

template <class T>
class UdpQueue {
 public:
  UdpQueue(std::size_t capacity, std::shared_ptr<koru_common::sync::Notify> readable)
      : capacity_(capacity), readable_(std::move(readable)) {}

  // Never waits; the item is moved in only when it is Queued.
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

  // Waits while the queue is full; false when it closed (or the wait was
  // cancelled) before the item went in.
  asio::awaitable<bool> push(T item) {
    for (;;) {
      const QueueOffer offer = try_push(item);
      if (offer == QueueOffer::Queued) co_return true;
      if (offer == QueueOffer::Closed) co_return false;
      const bool woken = co_await writable_.take();
      if (!woken) co_return false;
    }
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    writable_.notify();
    return out;
  }

  // Refuses further items and wakes the reader and a waiting producer.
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
  // Closed and nothing left to take: the reader has reached the end.
  bool ended() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  const std::shared_ptr<koru_common::sync::Notify>& readable() const noexcept { return readable_; }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::shared_ptr<koru_common::sync::Notify> readable_;
  koru_common::sync::Notify writable_;
};

}  // namespace koru_proxy::hysteria2
