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
// no executor: a wait keeps its waiter's completion, which a raise posts to
// the waiter's executor; only a wait until a moment has a timer.
class Notify {
 public:
  Notify();
  // Closes it: a wait still in progress ends.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Raises the wake-up, ending every wait in progress. True when it is kept
  // or taken; false once the waiter's context shut down (nothing there runs
  // again).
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
  // True while a wait on it is in progress: started, and not yet ended by a
  // raise, a close, its moment or a cancel. A wait that ended is not in
  // progress any more, though its waiter may not have resumed yet.
  bool has_waiter() const noexcept;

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
