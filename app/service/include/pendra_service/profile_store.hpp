#pragma once
// The profile store behind its async FIFO lock: the one way to the store for
// the service, its rooms, the node selection and the connection controller.
// The service makes it from the store the start-up loaded and hands it to
// each of them; `with` takes the lock in its rank (LockRank::Profiles), so
// the order checks see it beside the operation's other locks.
//
//   auto rows = co_await profiles.with([](const tarvo_profile::ProfileStore& store) { return store.list(); });
//   auto found = co_await profiles.with(held, [&](tarvo_profile::ProfileStore& store) { ... });   // within an operation

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include <koru_common/sync/lock.hpp>
#include <tarvo_profile/store.hpp>

#include "pendra_service/locks.hpp"

namespace pendra_service {

class GuardedProfileStore {
 public:
  explicit GuardedProfileStore(std::shared_ptr<tarvo_profile::ProfileStore> store) : value(std::move(store)) {}
  GuardedProfileStore(const GuardedProfileStore&) = delete;
  GuardedProfileStore& operator=(const GuardedProfileStore&) = delete;

  // `use` runs with the store to itself and its result is returned; it must
  // not wait. The lock is taken as one more of `held`'s (an operation's
  // locks, so that its order is checked against them).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, tarvo_profile::ProfileStore&>> with(HeldLocks& held, F use) {
    auto holding = hold(lock, held, LockRank::Profiles);
    auto store = co_await std::move(holding);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, tarvo_profile::ProfileStore&>>) {
      use(*value);
      co_return;
    } else {
      co_return use(*value);
    }
  }
  // The same outside any operation: the store's lock is the only one held.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, tarvo_profile::ProfileStore&>> with(F use) {
    HeldLocks held;
    auto using_store = with(held, std::move(use));
    if constexpr (std::is_void_v<std::invoke_result_t<F&, tarvo_profile::ProfileStore&>>) {
      co_await std::move(using_store);
    } else {
      auto result = co_await std::move(using_store);
      co_return result;
    }
  }

 private:
  koru_common::sync::AsyncLock lock;
  std::shared_ptr<tarvo_profile::ProfileStore> value;
};

// How the service, its rooms and the connection share it.
using ProfileStoreHandle = std::shared_ptr<GuardedProfileStore>;

}  // namespace pendra_service
