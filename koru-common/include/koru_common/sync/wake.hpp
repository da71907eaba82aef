#pragma once
// Small thread-safe wake-ups for tasks on any executor: Event, set once and
// then seen by every waiter; Notify, a wake-up that any thread may raise and
// that is kept until the one waiter takes it (raising it twice wakes once),
// which can also wait until a moment on the steady clock.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::sync {

namespace detail {

// Set when the execution context starts to shut down. Its services then drop
// their waiting operations, so a raise must touch none of them; the frames
// destroyed during the shutdown may still raise (a stream that goes ends its
// request). Created after the timer service it guards, it shuts down before it.
class ContextEnding final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextEnding(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), ended_(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<std::atomic<bool>>& ended() const noexcept { return ended_; }

 private:
  void shutdown() override { ended_->store(true, std::memory_order_release); }
  std::shared_ptr<std::atomic<bool>> ended_;
};

inline std::shared_ptr<std::atomic<bool>> context_ended(const asio::any_io_executor& ex) {
  return asio::use_service<ContextEnding>(asio::query(ex, asio::execution::context)).ended();
}

}  // namespace detail

class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : channel_(ex, 0) {}
  void set() { channel_.close(); }
  // Completes once set() ran (at once when it already did).
  asio::awaitable<void> wait() {
    asio::error_code ec;
    (void)co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> channel_;
};

// A one-slot wake-up that any thread may raise and one coroutine waits for.
// Raising it while nobody waits keeps it raised for the next wait. Bound to
// no executor: its timer is made by the first wait, on the waiter's.
class Notify {
 public:
  Notify();
  // Closes it: a wait still in progress ends.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Raises the wake-up. True when it is kept or taken; false once the
  // waiter's context shut down (nothing there runs again).
  bool notify() noexcept;
  // Ends waiting for good: every later wait completes at once.
  void close() noexcept;
  // Completes once the wake-up is raised (and lowers it), when it is closed,
  // or when the waiting coroutine is cancelled.
  asio::awaitable<void> wait();
  // The same, or at `at` on the steady clock, whichever comes first; the
  // caller looks again at what it waits for, whatever ended the wait.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at);
  // The same as wait(), telling how it ended: true when it took a raise,
  // false when it was cancelled or the wake-up closed.
  asio::awaitable<bool> take();

 private:
  struct State;
  // The wait itself; `Took` is bool (telling whether it took a raise) or
  // void, so that wait() and wait_until() hand it out without a frame of
  // their own around it.
  template <class Took>
  static asio::awaitable<Took> wait_raised(std::shared_ptr<State> state, std::chrono::steady_clock::time_point at);
  // Shared with a wait in progress, which may outlive the wake-up.
  std::shared_ptr<State> state_;
};

}  // namespace koru_common::sync
