#include "tasked_duplex.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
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
}

TaskHandle::TaskHandle(asio::any_io_executor executor)
    : executor_(asio::make_strand(executor)),
      ended_(std::make_shared<asio::experimental::concurrent_channel<void(asio::error_code, bool)>>(executor_, 1)) {}

std::shared_ptr<TaskHandle> TaskHandle::spawn(asio::any_io_executor executor,
                                              std::function<asio::awaitable<bool>()> body) {
  std::shared_ptr<TaskHandle> handle(new TaskHandle(executor));
  asio::co_spawn(handle->executor_, std::move(body),
                 asio::bind_cancellation_slot(handle->cancel_.slot(), [handle](std::exception_ptr e, bool ok) {
                   if (!e) {
                     handle->finish(Outcome::Finished, ok, {});
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const asio::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) {
                       handle->finish(Outcome::Cancelled, false, {});
                     } else {
                       handle->finish(Outcome::Failed, false, err.what());
                     }
                   } catch (const std::exception& err) {
                     handle->finish(Outcome::Failed, false, err.what());
                   } catch (...) {
                     handle->finish(Outcome::Failed, false, "unknown failure");
                   }
                 }));
  return handle;
}

TaskHandle::Outcome TaskHandle::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

bool TaskHandle::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

std::string TaskHandle::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void TaskHandle::finish(Outcome outcome, bool result, std::string failure) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    outcome_ = outcome;
    result_ = result;
    failure_ = std::move(failure);
    callbacks = std::move(on_end_);
  }
  ended_->try_send(asio::error_code{}, true);
  for (auto& fn : callbacks) fn();
}

void TaskHandle::abort() {
  // The cancellation is emitted on the task's strand, never beside it.
  asio::post(executor_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->outcome() == Outcome::Running) self->cancel_.emit(asio::cancellation_type::all);
  });
}

void TaskHandle::on_end(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (outcome_ == Outcome::Running) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

asio::awaitable<bool> TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (outcome() != Outcome::Running) co_return true;
  auto ended = ended_;
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  (void)co_await (ended->async_receive(tuple) || limit.async_wait(tuple));
  co_return outcome() != Outcome::Running;
}

TaskedDuplex::TaskedDuplex(koru_common::ProxyStreamPtr near_end, TaskHandlePtr read_task, TaskHandlePtr write_task,
                           std::chrono::steady_clock::duration drain_limit)
    : near_(std::move(near_end)),
      read_task_(std::move(read_task)),
      write_task_(std::move(write_task)),
      drain_limit_(drain_limit) {}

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
  if (!drain_deadline_) drain_deadline_ = std::chrono::steady_clock::now() + drain_limit_;
  const bool ended = co_await write_task_->wait_until(*drain_deadline_);
  if (!ended) {
    write_task_->abort();
    drained_ = true;
    koru_common::log::warn(
        kTarget, fmt::format("tasked duplex: write drain timed out after {}; accepted payload dropped",
                             std::chrono::duration_cast<std::chrono::milliseconds>(drain_limit_)));
    co_return fail(IoError(IoErrorKind::TimedOut, "tasked duplex: write drain timed out"));
  }
  drained_ = true;
  switch (write_task_->outcome()) {
    case TaskHandle::Outcome::Finished:
      co_return IoResult<void>{};
    case TaskHandle::Outcome::Failed:
      koru_common::log::warn(kTarget,
                             fmt::format("tasked duplex write task failed unexpectedly: {}", write_task_->failure()));
      [[fallthrough]];
    default:
      co_return fail(IoError(IoErrorKind::BrokenPipe, "tasked duplex: write task ended before drain completed"));
  }
}

}  // namespace koru_proxy
