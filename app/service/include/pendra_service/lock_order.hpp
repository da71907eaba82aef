#pragma once
// The service's locks in the ranks their order is checked by, and the short
// lock that checks it on the way in.
//
//   ShortLock lock{LockRank::Settings};
//   std::lock_guard hold(lock);   // debug builds: asserts the order against what this thread holds
//
// Order: `op_lock` first, then at most one of the engine and the profile
// store, short locks last; two short locks at once only as settings -> user
// rules, history -> connection counters, history -> history save time.

#include <cstdint>
#include <mutex>

namespace pendra_service {

enum class LockRank : std::uint8_t {
  Op,
  Engine,
  Profiles,
  // short locks
  SystemProxy,
  CurrentNode,
  AppHandle,
  RoutingGroup,
  UserRules,
  ConnHistory,
  ConnCounters,
  ConnHistorySavedAt,
  LanCredentials,
  LanEnabled,
  TunEnabled,
  Settings,
  AiConfig,
  ProfileKeyFallback,
  Stats,
};

// Whether taking `next` while holding `held` (async and short, one mask)
// keeps the lock order.
bool lock_order_allows(std::uint32_t held, LockRank next) noexcept;

// A short lock of one rank: held only for a read, a copy or an assignment,
// never across a wait, so the thread that took it is its holder. Taking it
// checks the order against the short locks (and, through the service's
// holds, the async ones) this thread holds.
class ShortLock {
 public:
  explicit ShortLock(LockRank rank) noexcept : rank_(rank) {}
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock();
  void unlock();
  LockRank rank() const noexcept { return rank_; }

 private:
  std::mutex mu_;
  LockRank rank_;
};

}  // namespace pendra_service
