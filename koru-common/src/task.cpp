/*
 * Runs a coroutine as a task on a strand and lets others abort it, await its end or leave a
 * callback for it. `spawn` starts the body; when that ends, its completion handler sorts the
 * ending into completed, aborted or failed and passes it to `finish`, which wakes the joiners and
 * runs the callbacks. `mu_` guards the result and both lists, so whoever races with `finish` is
 * either on a list before it is emptied or sees the task finished.
 */
#include "koru_common/task.hpp"

#include <exception>
#include <system_error>
#include <typeinfo>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::task {

// Room for one message lets `finish` send before `join` has begun to receive: the message waits in
// the channel. The channel is the concurrent kind because the two ends may run on different
// threads.
struct TaskHandle::Waiter {
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

namespace {

using IoStrand = asio::strand<asio::io_context::executor_type>;
using ErasedStrand = asio::strand<asio::any_io_executor>;

// An executor that is already a strand over an io_context is used as it is, so tasks spawned on it
// share that strand. A bare io_context executor is taken out of its type-erased wrapper first,
// which gives the strand the concrete type.
asio::any_io_executor task_strand(asio::any_io_executor executor) {
  if (executor.target_type() == typeid(IoStrand)) return executor;
  if (executor.target_type() == typeid(asio::io_context::executor_type))
    return asio::make_strand(*executor.target<asio::io_context::executor_type>());
  return asio::make_strand(std::move(executor));
}

}  // namespace

// Makes a new strand, peeling up to four type-erased strands off the given one. For example, an
// ErasedStrand around an IoStrand takes one hop, and the result sits directly on the io_context.
// Work on it is then not serialised with work on the strand passed in.
asio::any_io_executor light_strand(const asio::any_io_executor& executor) {
  asio::any_io_executor base = executor;
  for (int hop = 0; hop < 4 && base.target_type() == typeid(ErasedStrand); ++hop) {
    const ErasedStrand* strand = base.target<ErasedStrand>();
    if (strand == nullptr) break;
    base = strand->get_inner_executor();
  }
  if (base.target_type() == typeid(IoStrand)) return asio::make_strand(base.target<IoStrand>()->get_inner_executor());
  if (base.target_type() == typeid(asio::io_context::executor_type))
    return asio::make_strand(*base.target<asio::io_context::executor_type>());
  return asio::make_strand(executor);
}

TaskHandle::TaskHandle(asio::any_io_executor executor) : strand_(task_strand(std::move(executor))) {}

void TaskHandle::abort() {
  // Set before the post, so the completion handler finds the flag when the cancelled body ends.
  abort_requested_.store(true, std::memory_order_release);
  // Emitting a cancellation signal must not run alongside the task that uses its slot, hence the
  // strand. The call returns before the task has ended.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::all);
  });
}

JoinResult TaskHandle::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

void TaskHandle::finish(JoinResult result) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    // Changed under the mutex together with the lists: `join` and `on_end` check it under the same
    // mutex before they add themselves, so none is added after the swap.
    finished_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
    callbacks.swap(on_end_);
  }
  // Run with the mutex released, since a callback may call `result` or `on_end`, which take it
  // again.
  for (auto& w : waiters) (void)w->channel.try_send(asio::error_code{}, true);
  for (auto& fn : callbacks) fn();
}

void TaskHandle::on_end(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_.load(std::memory_order_acquire)) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  // Already ended: the callback runs here, on the caller's thread and before `on_end` returns, not
  // on the task's strand.
  fn();
}

asio::awaitable<JoinResult> TaskHandle::join() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (finished_.load(std::memory_order_acquire)) co_return result_;
    waiters_.push_back(waiter);
  }
  auto [ec, ignored] =
      co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ignored;
  if (ec) {
    std::lock_guard lock(mu_);
    // Finds nothing if `finish` has taken the list meanwhile. The task itself goes on; only this
    // join ends.
    std::erase(waiters_, waiter);
    throw std::system_error(ec);  // the waiter itself was cancelled
  }
  co_return result();
}

TaskPtr spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto task = std::make_shared<TaskHandle>(std::move(executor));
  // The handler's copy of `task` keeps the handle alive until the body ends, so a caller may drop
  // the returned pointer without stopping the task.
  asio::co_spawn(task->strand_, std::move(body),
                 asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr failure) {
                   JoinResult r;
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::system_error& e) {
                       // Both conditions are needed: an aborted operation inside a body that
                       // nobody asked to abort, such as a timer it cancelled itself, is a failure.
                       if (e.code() == asio::error::operation_aborted &&
                           task->abort_requested_.load(std::memory_order_acquire)) {
                         r.outcome = JoinResult::Outcome::Aborted;
                       } else {
                         r.outcome = JoinResult::Outcome::Failed;
                         r.error = e.what();
                       }
                     } catch (const std::exception& e) {
                       r.outcome = JoinResult::Outcome::Failed;
                       r.error = e.what();
                     } catch (...) {
                       r.outcome = JoinResult::Outcome::Failed;
                       r.error = "unknown failure";
                     }
                   } else if (task->abort_requested_.load(std::memory_order_acquire)) {
                     // Ended on its own while an abort was on its way: still a
                     // normal end.
                     r.outcome = JoinResult::Outcome::Completed;
                   }
                   task->finish(std::move(r));
                 }));
  return task;
}

}  // namespace koru_common::task
