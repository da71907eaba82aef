#pragma once
// TaskedDuplex: the stream handle of a connection served by background tasks
// through an in-memory pipe. The caller holds the pipe's near end; a read
// task fills it from the peer and a write task drains it towards the peer.
// Shutdown closes the direction towards the write task and waits for that
// task to finish its drain, at most `drain_limit` (30 s) after the first
// waiting call, on the handle's clock; dropping the handle aborts both tasks.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/stream.hpp>
#include <koru_common/task.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_proxy {

class TaskedDuplex final : public koru_common::ProxyStream {
 public:
  TaskedDuplex(koru_common::ProxyStreamPtr near_end, koru_common::task::TaskPtr read_task,
               koru_common::task::TaskPtr write_task,
               std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(30),
               std::shared_ptr<koru_common::time::TimeSource> time = nullptr);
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
  koru_common::task::TaskPtr read_task_;
  koru_common::task::TaskPtr write_task_;
  std::chrono::steady_clock::duration drain_limit_;
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline_;
  bool pipe_closed_ = false;
  bool drained_ = false;
};

}  // namespace koru_proxy
