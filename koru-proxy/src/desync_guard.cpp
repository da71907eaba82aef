#include "desync_guard.hpp"

#include <koru_common/io_error.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::ProxyError;
using koru_common::Result;

Result<void, ProxyError> DesyncState::check() const {
  if (desynced()) return fail(error());
  return {};
}

asio::awaitable<Result<FrameTurn, ProxyError>> DesyncState::take(koru_common::sync::AsyncLock& lock) {
  return take(lock, flag_);
}

asio::awaitable<Result<FrameTurn, ProxyError>> DesyncState::take(koru_common::sync::AsyncLock& lock, std::atomic<bool>& mark) {
  // Named locals throughout: GCC 12 miscompiles this coroutine with the
  // awaited value inside the condition and the turn as a temporary.
  if (desynced()) co_return fail(error());
  const bool held = co_await lock.lock();
  if (!held) co_return fail(ProxyError::io(IoError::from_kind(IoErrorKind::Interrupted)));
  if (desynced()) {
    lock.unlock();
    co_return fail(error());
  }
  Result<FrameTurn, ProxyError> turn(std::in_place, lock, mark);
  co_return std::move(turn);
}

}  // namespace koru_proxy
