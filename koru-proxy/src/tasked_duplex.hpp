#pragma once
// TaskedDuplex: the stream handle of a connection served by background tasks
// through an in-memory pipe. The caller holds the pipe's near end; a read
// task fills it from the peer and a write task drains it towards the peer.
// Shutdown closes the direction towards the write task and waits for that
// task to finish its drain, at most `drain_limit` (30 s) after the first
// waiting call; dropping the handle aborts both tasks.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <mutex>

#include <koru_common/stream.hpp>

namespace koru_proxy {

// One background task: its end, its outcome and its abort switch.
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  enum class Outcome : std::uint8_t { Running, Finished, Failed, Cancelled };

  // Starts `body` on `executor`; its boolean result is kept.
  static std::shared_ptr<TaskHandle> spawn(asio::any_io_executor executor, std::function<asio::awaitable<bool>()> body);

  // Cancels the task (its current wait ends with an abort); nothing once ended.
  void abort();
  Outcome outcome() const;
  bool result() const;
  std::string failure() const;
  // Completes when the task has ended or `deadline` passed; true when ended.
  asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Runs `fn` once the task has ended (at once when it already has).
  void on_end(std::function<void()> fn);

 private:
  explicit TaskHandle(asio::any_io_executor executor);
  void finish(Outcome outcome, bool result, std::string failure);

  // The task's own strand: its coroutine, its cancellation and its end run there.
  asio::any_io_executor executor_;
  asio::cancellation_signal cancel_;
  std::shared_ptr<asio::experimental::concurrent_channel<void(asio::error_code, bool)>> ended_;
  mutable std::mutex mu_;
  std::vector<std::function<void()>> on_end_;
  Outcome outcome_ = Outcome::Running;
  bool result_ = false;
  std::string failure_;
};

using TaskHandlePtr = std::shared_ptr<TaskHandle>;

class TaskedDuplex final : public koru_common::ProxyStream {
 public:
  TaskedDuplex(koru_common::ProxyStreamPtr near_end, TaskHandlePtr read_task, TaskHandlePtr write_task,
               std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(30));
  ~TaskedDuplex() override;

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    return near_->read(buf);
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return near_->write(data);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  koru_common::ProxyStreamPtr near_;
  TaskHandlePtr read_task_;
  TaskHandlePtr write_task_;
  std::chrono::steady_clock::duration drain_limit_;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline_;
  bool pipe_closed_ = false;
  bool drained_ = false;
};

}  // namespace koru_proxy
