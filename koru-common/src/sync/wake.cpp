// The kept wake-up.
#include "koru_common/sync/wake.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace koru_common::sync {

// The wake-up is a timer: a raise moves its expiry into the past, which ends
// a wait in progress at once and lets one about to start complete at once.
// Every use of the timer object is under the mutex, the start of the wait
// included, so a raise from another thread never races the waiter.
struct Notify::State {
  std::mutex mu;
  std::optional<asio::steady_timer> timer;     // made by the first wait, on the waiter's executor
  std::shared_ptr<std::atomic<bool>> ended;  // the timer's context is shutting down
  bool raised = false;
  bool closed = false;
  // Waits started and not yet resumed. Several may wait at once (the tasks
  // waiting for room in one queue): a later wait must not move a pending
  // expiry back, which would end the others' waits, and each woken waiter
  // that waited again would end the next one's in turn.
  std::size_t waiting = 0;

  // Under the mutex: false once the timer's context shut down.
  bool timer_usable() const { return timer && !(ended && ended->load(std::memory_order_acquire)); }
  // Under the mutex: ends a wait in progress.
  void expire_now() noexcept {
    if (!timer_usable()) return;
    try {
      timer->expires_at(asio::steady_timer::time_point{});
    } catch (...) {
      // Setting a timer's expiry reports no error on any platform we run on.
    }
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() { close(); }

bool Notify::notify() noexcept {
  std::lock_guard lock(state_->mu);
  if (state_->ended && state_->ended->load(std::memory_order_acquire)) return false;
  state_->raised = true;
  state_->expire_now();
  return true;
}

void Notify::close() noexcept {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->expire_now();
}

template <class Took>
asio::awaitable<Took> Notify::wait_raised(std::shared_ptr<State> state, std::chrono::steady_clock::time_point at) {
  constexpr bool kTells = !std::is_void_v<Took>;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state->mu);
    if (std::exchange(state->raised, false)) {
      if constexpr (kTells) co_return true;
      else co_return;
    }
    if (state->closed) {
      if constexpr (kTells) co_return false;
      else co_return;
    }
    if (!state->timer) {
      state->ended = detail::context_ended(ex);
      state->timer.emplace(ex);
    }
  }
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  State& s = *state;
  // A cancelled or expired wait ends with an error code; either way the wait is over.
  (void)co_await asio::async_initiate<decltype(kTuple), void(asio::error_code)>(
      [&s, at](auto handler) {
        std::lock_guard lock(s.mu);
        if (s.raised || s.closed)
          s.timer->expires_at(asio::steady_timer::time_point{});
        else if (s.waiting == 0 || at < s.timer->expiry() ||
                 s.timer->expiry() <= asio::steady_timer::clock_type::now())
          s.timer->expires_at(at);  // a past expiry ends no wait still waiting
        ++s.waiting;
        s.timer->async_wait(std::move(handler));
      },
      kTuple);
  std::lock_guard lock(state->mu);
  --state->waiting;
  if constexpr (kTells) {
    co_return std::exchange(state->raised, false);
  } else {
    state->raised = false;
  }
}

// Not coroutines themselves: a waiting task keeps the wait's frame alone.
asio::awaitable<void> Notify::wait() { return wait_raised<void>(state_, asio::steady_timer::time_point::max()); }

asio::awaitable<void> Notify::wait_until(std::chrono::steady_clock::time_point at) {
  return wait_raised<void>(state_, at);
}

asio::awaitable<bool> Notify::take() { return wait_raised<bool>(state_, asio::steady_timer::time_point::max()); }

}  // namespace koru_common::sync
