// The timed wake-up.
#include "koru_common/signal.hpp"

#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::signal {

// The wake-up is a timer: a raise moves its expiry into the past, which ends
// a wait in progress at once and lets one about to start complete at once.
// Every use of the timer object is under the mutex, the start of the wait
// included, so a raise from another thread never races the waiter.
struct Wakeup::Impl {
  std::mutex mu;
  std::optional<asio::steady_timer> timer;  // made by the first wait, on the waiter's executor
  bool raised = false;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() noexcept {
  std::lock_guard lock(impl_->mu);
  impl_->raised = true;
  if (!impl_->timer) return;
  try {
    impl_->timer->expires_at(asio::steady_timer::time_point{});
  } catch (...) {
    // Setting a timer's expiry reports no error on any platform we run on.
  }
}

asio::awaitable<void> Wakeup::wait() { return wait_until(asio::steady_timer::time_point::max()); }

asio::awaitable<void> Wakeup::wait_until(std::chrono::steady_clock::time_point at) {
  Impl& impl = *impl_;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(impl.mu);
    if (std::exchange(impl.raised, false)) co_return;
    if (!impl.timer) impl.timer.emplace(ex);
  }
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  // A cancelled or expired wait ends with an error code; either way the wait is over.
  (void)co_await asio::async_initiate<decltype(kTuple), void(asio::error_code)>(
      [&impl, at](auto handler) {
        std::lock_guard lock(impl.mu);
        impl.timer->expires_at(impl.raised ? asio::steady_timer::time_point{} : at);
        impl.timer->async_wait(std::move(handler));
      },
      kTuple);
  std::lock_guard lock(impl.mu);
  impl.raised = false;
}

}  // namespace koru_common::signal
