#include "client/transport.hpp"

namespace koru_dns::client {

TcpIdleList::TcpIdleList() = default;

std::optional<TcpIdleList::Taken> TcpIdleList::take(std::vector<koru_common::ProxyStreamPtr>& evicted) {
  std::lock_guard lock(mu_);
  const std::uint64_t generation = network_generation();
  const Clock::time_point at = now();
  std::deque<Entry> kept;
  for (Entry& e : idle_) {
    // A clock reading before the entry was stored counts as no time idle.
    const bool stale = e.generation != generation || e.epoch != epoch_;
    const bool expired = at > e.stored && at - e.stored >= kIdleLimit;
    if (stale || expired) {
      evicted.push_back(std::move(e.conn));
    } else {
      kept.push_back(std::move(e));
    }
  }
  idle_ = std::move(kept);
  if (idle_.empty()) return std::nullopt;
  Entry e = std::move(idle_.back());
  idle_.pop_back();
  return Taken{std::move(e.conn), e.generation, e.epoch};
}

void TcpIdleList::give_back(Taken taken) {
  koru_common::ProxyStreamPtr refused;
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle && taken.generation == network_generation() && taken.epoch == epoch_) {
      idle_.push_back(Entry{std::move(taken.conn), taken.generation, taken.epoch, now()});
      return;
    }
    refused = std::move(taken.conn);
  }
  // Closed here, outside the lock.
}

TcpIdleList::Taken TcpIdleList::fresh(koru_common::ProxyStreamPtr conn) const {
  std::lock_guard lock(mu_);
  return Taken{std::move(conn), network_generation(), epoch_};
}

std::size_t TcpIdleList::size() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::uint64_t TcpIdleList::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void TcpIdleList::set_clock(ClockFn clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

}  // namespace koru_dns::client
