#pragma once
// Connections kept idle for reuse: at most `capacity`, the newest taken
// first, none handed out again once `idle_limit` has passed since it came
// back or once its stamp (the network generation, a reset count...) is no
// longer the current one. The lock is held only to sort, take or append;
// what the pool turns away or drops goes back to the caller, to be closed
// after the lock is gone.
//
//   sync::IdlePool<Conn> pool(4, 30s, time);
//   std::vector<Conn> evicted;
//   if (auto idle = pool.take(current, evicted)) use(idle->item);
//   if (auto refused = pool.put(std::move(conn), stamp, current)) close(*refused);

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "koru_common/time/clock.hpp"

namespace koru_common::sync {

template <class T, class Stamp = std::uint64_t>
class IdlePool {
 public:
  using Clock = time::TimeSource::Clock;

  struct Idle {
    T item;
    Stamp stamp{};
    Clock::time_point stored{};
  };

  // `time` reads the idle time (the steady clock when null).
  IdlePool(std::size_t capacity, Clock::duration idle_limit, std::shared_ptr<time::TimeSource> time = nullptr)
      : capacity_(capacity), idle_limit_(idle_limit), time_(time ? std::move(time) : time::steady_time_source()) {}

  // Moves every entry whose stamp is not `current` or whose idle time has
  // reached the limit into `evicted`, then takes the newest one left. A
  // reading before an entry was stored counts as no time idle.
  std::optional<Idle> take(const Stamp& current, std::vector<T>& evicted) {
    std::lock_guard lock(mu_);
    const Clock::time_point at = time_->now();
    std::deque<Idle> kept;
    for (Idle& e : idle_) {
      const bool expired = at > e.stored && at - e.stored >= idle_limit_;
      if (!(e.stamp == current) || expired) {
        evicted.push_back(std::move(e.item));
      } else {
        kept.push_back(std::move(e));
      }
    }
    idle_ = std::move(kept);
    if (idle_.empty()) return std::nullopt;
    Idle out = std::move(idle_.back());
    idle_.pop_back();
    return out;
  }

  // Keeps `item` when there is room and `stamp` is `current`; otherwise
  // gives it back.
  std::optional<T> put(T item, const Stamp& stamp, const Stamp& current) {
    std::lock_guard lock(mu_);
    if (idle_.size() < capacity_ && stamp == current) {
      idle_.push_back(Idle{std::move(item), stamp, time_->now()});
      return std::nullopt;
    }
    return std::optional<T>(std::move(item));
  }

  // Empties the pool; the entries go back to the caller.
  std::vector<T> clear() {
    std::deque<Idle> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(idle_);
    }
    std::vector<T> out;
    out.reserve(gone.size());
    for (Idle& e : gone) out.push_back(std::move(e.item));
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Tests drive the idle time with a clock of their own.
  void set_time(std::shared_ptr<time::TimeSource> time) {
    std::lock_guard lock(mu_);
    time_ = time ? std::move(time) : time::steady_time_source();
  }

  Clock::time_point now() const {
    std::lock_guard lock(mu_);
    return time_->now();
  }

 private:
  const std::size_t capacity_;
  const Clock::duration idle_limit_;
  mutable std::mutex mu_;
  std::shared_ptr<time::TimeSource> time_;
  std::deque<Idle> idle_;
};

}  // namespace koru_common::sync
