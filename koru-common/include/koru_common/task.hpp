#pragma once
// A spawned task that others can abort and wait for: the handle of a
// connection's, a flow's or a pump's coroutine.
//
//   auto task = koru_common::task::spawn(executor, serve(conn));
//   task->abort();                          // from any thread
//   auto end = co_await task->join();       // Completed, Failed or Aborted
//
// Aborting cancels the operation the task waits on (and every later one), so
// the task unwinds at its next suspension point. The task runs on a strand:
// one thread at a time.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include "koru_common/light_strand.hpp"

namespace koru_common::task {

struct JoinResult {
  enum class Outcome { Completed, Failed, Aborted };
  Outcome outcome = Outcome::Completed;
  // Failed: the text of what escaped the task (an exception's what()).
  std::string error;
  bool completed() const noexcept { return outcome == Outcome::Completed; }
};

class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  explicit TaskHandle(asio::any_io_executor executor);
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;

  // Asks the task to end; it does at its next suspension point. Safe from
  // any thread, before or after the task ended.
  void abort();
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Waits for the end of the task. Cancelling the waiter ends only the wait.
  asio::awaitable<JoinResult> join();
  // The result once finished (Completed before).
  JoinResult result() const;
  // Runs `fn` once the task has ended, on the thread that ends it (at once,
  // here, when it already has).
  void on_end(std::function<void()> fn);

  // The strand the task runs on (see spawn).
  const asio::any_io_executor& strand() const noexcept { return strand_; }

 private:
  friend std::shared_ptr<TaskHandle> spawn(asio::any_io_executor, asio::awaitable<void>);
  void finish(JoinResult result);

  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;  // used on the strand only
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
  mutable std::mutex mu_;
  JoinResult result_;
  struct Waiter;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::function<void()>> on_end_;
};

using TaskPtr = std::shared_ptr<TaskHandle>;

// Starts `body` on a strand of `executor`: `executor` itself when it is a
// strand over an io_context's executor (the task then takes turns with the
// others there), else a new strand over it.
TaskPtr spawn(asio::any_io_executor executor, asio::awaitable<void> body);

}  // namespace koru_common::task
