#pragma once
// The service's locks in the ranks their order is checked by, the short lock
// that checks it on the way in, and the holds of the async locks. Public only
// because the rooms' headers hold their locks as members: the service, its
// rooms and the connection controller take these; callers outside ask the
// rooms.
//
//   ShortLock lock{LockRank::Settings};
//   std::lock_guard hold(lock);   // debug builds: asserts the order against what this thread holds
//
//   HeldLocks held;
//   auto engine = co_await hold(locks->engine, held, LockRank::Engine);
//   auto rows = co_await profiles.with(held, list_rows);   // the profile store's (profile_store.hpp)
//
// Order: the connection's operation lock first, then at most one of the
// engine and the profile store, short locks last; two short locks at once
// only as settings -> user rules, history -> connection counters, history ->
// history save time, system proxy -> connection state. The connection
// controller's locks are ranked here with the service's: one operation hands
// its HeldLocks down the calls it makes, so the check sees its operation lock
// when an inner step takes the engine or the profile store.

#include <cstdint>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include <koru_common/sync/lock.hpp>

namespace pendra_service {

enum class LockRank : std::uint8_t {
  Op,  // the connection's lifecycle operations, one at a time
  Engine,
  Profiles,
  // short locks
  SystemProxy,      // orders the proxy guard's check and the change after it
  ConnectionState,  // the connection's state, node, mode, group, TUN, LAN
  StateEvent,       // the last state event published
  StateWake,        // the state event loop's wake-up
  AppHandle,
  UserRules,
  ConnHistory,
  ConnCounters,
  ConnHistorySavedAt,
  Settings,
  AiConfig,
  ProfileKeyFallback,
  Stats,
  TunChecks,
  Egress,  // the egress watch's failures, latencies and leak hint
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

// A short lock with the value it guards.
template <class T>
struct ShortGuarded {
  explicit ShortGuarded(LockRank rank) : lock(rank) {}
  mutable ShortLock lock;
  T value{};
};

// The async locks one operation holds; handed down the calls it makes, so
// that an inner step (the connect flow's restart) can see what its caller has.
struct HeldLocks {
  std::uint32_t mask = 0;
  bool holds(LockRank rank) const noexcept { return (mask >> static_cast<unsigned>(rank)) & 1U; }
};

// Holds an async lock for a scope; checks the order on the way in.
class AsyncHold {
 public:
  AsyncHold(AsyncHold&& other) noexcept;
  AsyncHold& operator=(AsyncHold&&) = delete;
  ~AsyncHold();

 private:
  friend asio::awaitable<AsyncHold> hold(koru_common::sync::AsyncLock& lock, HeldLocks& held, LockRank rank);
  friend asio::awaitable<std::optional<AsyncHold>> try_hold(koru_common::sync::AsyncLock& lock, HeldLocks& held,
                                                            LockRank rank);
  AsyncHold(koru_common::sync::AsyncLock* lock, HeldLocks* held, LockRank rank)
      : lock_(lock), held_(held), rank_(rank) {}
  koru_common::sync::AsyncLock* lock_;
  HeldLocks* held_;
  LockRank rank_;
};
asio::awaitable<AsyncHold> hold(koru_common::sync::AsyncLock& lock, HeldLocks& held, LockRank rank);
// The same, given up when the wait is cancelled (none: not held).
asio::awaitable<std::optional<AsyncHold>> try_hold(koru_common::sync::AsyncLock& lock, HeldLocks& held,
                                                   LockRank rank);

}  // namespace pendra_service
