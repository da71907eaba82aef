#pragma once
// The handles the engine keeps of its tasks: an abort handle that asks the
// task to end from any thread, and a one-shot signal raised when it has ended.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>

namespace tarvo_engine::detail {

class TaskAbort : public std::enable_shared_from_this<TaskAbort> {
 public:
  explicit TaskAbort(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}
  // The slot to bind the task's completion to (used on the strand only).
  asio::cancellation_slot slot() { return signal_.slot(); }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  // Requests the end of the task; it ends at its next suspension point.
  void abort();

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
};

class ExitSignal {
 public:
  explicit ExitSignal(asio::any_io_executor ex) : channel_(ex, 1) {}
  // From any thread, once or more; only the first counts.
  void raise();
  // True when the signal came within `limit`.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit);

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace tarvo_engine::detail
