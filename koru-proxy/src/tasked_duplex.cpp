#include "tasked_duplex.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

namespace {
constexpr std::string_view kTarget = "koru_proxy::tasked_duplex";

// Waits until `task` has ended or `deadline` passed on `time`; true when it ended.
asio::awaitable<bool> ended_by(koru_common::task::TaskHandle& task, koru_common::time::TimeSource& time,
                               std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (task.finished()) co_return true;
  auto join = task.join();
  auto wait = koru_common::time::sleep_until(time, deadline);
  (void)co_await (std::move(join) || std::move(wait));
  co_return task.finished();
}
}  // namespace

TaskedDuplex::TaskedDuplex(koru_common::ProxyStreamPtr near_end, koru_common::task::TaskPtr read_task,
                           koru_common::task::TaskPtr write_task,
                           std::chrono::steady_clock::duration drain_limit,
                           std::shared_ptr<koru_common::time::TimeSource> time)
    : near_(std::move(near_end)),
      read_task_(std::move(read_task)),
      write_task_(std::move(write_task)),
      drain_limit_(drain_limit),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()) {}

TaskedDuplex::~TaskedDuplex() {
  if (read_task_) read_task_->abort();
  if (write_task_) write_task_->abort();
}

asio::awaitable<IoResult<void>> TaskedDuplex::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TaskedDuplex::shutdown() {
  if (drained_) co_return IoResult<void>{};
  if (!pipe_closed_) {
    pipe_closed_ = true;
    (void)co_await near_->shutdown();
  }
  if (!drain_deadline_) drain_deadline_ = koru_common::time::deadline_after(time_->now(), drain_limit_);
  const bool ended = co_await ended_by(*write_task_, *time_, *drain_deadline_);
  if (!ended) {
    write_task_->abort();
    drained_ = true;
    koru_common::log::warn(
        kTarget, fmt::format("tasked duplex: write drain timed out after {}; accepted payload dropped",
                             std::chrono::duration_cast<std::chrono::milliseconds>(drain_limit_)));
    co_return fail(IoError(IoErrorKind::TimedOut, "tasked duplex: write drain timed out"));
  }
  drained_ = true;
  const auto end = write_task_->result();
  switch (end.outcome) {
    case koru_common::task::JoinResult::Outcome::Completed:
      co_return IoResult<void>{};
    case koru_common::task::JoinResult::Outcome::Failed:
      koru_common::log::warn(kTarget, fmt::format("tasked duplex write task failed unexpectedly: {}", end.error));
      [[fallthrough]];
    default:
      co_return fail(IoError(IoErrorKind::BrokenPipe, "tasked duplex: write task ended before drain completed"));
  }
}

}  // namespace koru_proxy
