#pragma once
// Datagrams carried as frames on one stream (UDP over a stream). A frame left
// half read or half written (an error, or a task that gave up on its send or
// receive) spoils the stream for good, and from then on every send and
// receive fails with the desync text. Each direction takes its own lock for
// a frame, so one send and one receive run side by side: a frame that is
// merely in progress never fails the other direction; only one that ends
// incomplete marks the connection.
//
//   auto turn = co_await state.take(write_lock);   // check, lock, check again
//   if (!turn) co_return fail(std::move(turn.error()));
//   ... write the frame ...                        // an early return desyncs
//   turn->complete();

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include <koru_common/proxy_error.hpp>
#include <koru_common/result.hpp>

#include <koru_common/sync/lock.hpp>

namespace koru_proxy {

inline constexpr std::string_view kDesyncedText =
    "udp-over-tcp: connection desynced by an earlier incomplete frame";

// One frame operation's hold on its direction: the direction's lock until the
// turn goes, and, when it goes before complete() (an error return, or the
// operation abandoned), a mark: the connection desynced, or the mark the turn
// was taken with.
class FrameTurn {
 public:
  // A turn over `lock`, which the caller holds.
  FrameTurn(koru_common::sync::AsyncLock& lock, std::atomic<bool>& mark) : lock_(&lock), mark_(&mark) {}
  FrameTurn(FrameTurn&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), mark_(std::exchange(other.mark_, nullptr)) {}
  FrameTurn(const FrameTurn&) = delete;
  FrameTurn& operator=(const FrameTurn&) = delete;
  FrameTurn& operator=(FrameTurn&&) = delete;
  ~FrameTurn() {
    // Marked before the lock goes, so the next holder sees it.
    if (mark_) mark_->store(true);
    if (lock_) lock_->unlock();
  }

  // The frame is whole: the turn now ends without a mark.
  void complete() noexcept { mark_ = nullptr; }

 private:
  koru_common::sync::AsyncLock* lock_;
  std::atomic<bool>* mark_;
};

// The desync flag both directions of a connection share; set for good.
class DesyncState {
 public:
  using ErrorCase = koru_common::ProxyError (*)(std::string);

  // `error_case` makes the connection's error of the desync text.
  explicit DesyncState(ErrorCase error_case = &koru_common::ProxyError::proxy) : error_case_(error_case) {}

  bool desynced() const noexcept { return flag_.load(); }
  void set() noexcept { flag_.store(true); }
  koru_common::ProxyError error() const { return error_case_(std::string(kDesyncedText)); }
  // Fails with the desync error once desynced.
  koru_common::Result<void, koru_common::ProxyError> check() const;

  // Checks, waits for the direction's `lock` (a cancelled wait fails with an
  // Interrupted io error and changes nothing), checks again and hands out the
  // turn. An incomplete turn marks the connection desynced, or `mark` when
  // given (a protocol that reports a spoiled direction at its next use).
  asio::awaitable<koru_common::Result<FrameTurn, koru_common::ProxyError>> take(koru_common::sync::AsyncLock& lock);
  asio::awaitable<koru_common::Result<FrameTurn, koru_common::ProxyError>> take(koru_common::sync::AsyncLock& lock,
                                                                                std::atomic<bool>& mark);

 private:
  std::atomic<bool> flag_{false};
  ErrorCase error_case_;
};

}  // namespace koru_proxy
