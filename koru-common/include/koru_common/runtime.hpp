#pragma once
// The async runtime: asio io_contexts running C++20 coroutines, one thread
// each, and a blocking pool for calls that block (files, the platform
// resolver, process tables). The first context is the runtime's own (its
// services, timers and background tasks); the listeners spread their
// connections over all of them, and a connection's whole task stays on the
// one it was accepted onto. Cancellation is by closing: an abandoned
// operation closes its socket, which completes its waits at once.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>

namespace koru_common::runtime {

// A write to a socket whose peer has gone raises SIGPIPE, which ends the
// process; sends pass MSG_NOSIGNAL, but splice() and writes through other
// libraries cannot. The process ignores the signal instead (the write then
// fails with EPIPE, which ends that connection alone). Every door that runs
// the core calls this before its first socket; creating a Runtime does too.
void ignore_broken_pipe_signal() noexcept;

// Raises the soft limit of open descriptors to the hard one: a desktop
// session's soft limit (often 1,024) is what idle connections from any local
// user use up first. The limit after the call (unchanged when it could not
// be raised).
std::size_t raise_open_file_limit() noexcept;

// Owns the io_contexts and their threads (one thread each). Destruction
// stops and joins every thread, then shuts every context down before it
// destroys any: the handlers and coroutine frames still waiting are destroyed
// while the services of every context (the reactors among them) still live,
// as a frame on one context may own a socket or timer of another. Blocking
// jobs their tasks wait on are waited for first.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: one per hardware thread
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first context: for everything that is not one connection's.
  asio::io_context& context() noexcept { return *contexts_.front(); }
  asio::any_io_executor executor() { return contexts_.front()->get_executor(); }
  std::size_t threads() const noexcept { return contexts_.size(); }
  void stop();

  // Ends runtimes whose tasks reach into each other (a frame on one owning a
  // socket or timer of another): every thread of each stopped and joined,
  // then every context shut down, before the first of them is destroyed.
  // Call it, then destroy them in any order.
  friend void end_together(std::initializer_list<Runtime*> runtimes);

 private:
  // An io_context whose shutdown and destruction are driven apart.
  struct Context : asio::io_context {
    Context() : asio::io_context(1) {}
    using asio::io_context::destroy;
    using asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  void join();
  void shut_down();
};

void end_together(std::initializer_list<Runtime*> runtimes);

// The contexts of one Runtime, as a service of its first context: where a
// listener finds the context for its next connection.
class IoContexts final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IoContexts(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The contexts in turn, over the first `limit` of them (0: all).
  asio::io_context& next(std::size_t limit) noexcept;
  // The first `limit` contexts (0: all).
  std::vector<asio::io_context*> first(std::size_t limit) const;

 private:
  friend class Runtime;
  void shutdown() override {}
  std::size_t count(std::size_t limit) const noexcept;
  std::vector<asio::io_context*> contexts_;
  std::atomic<std::size_t> turn_{0};
};

// The io_context the next connection served from `ex` goes to: one of the
// contexts of the Runtime that `ex` belongs to, in turn, over at most `limit`
// of them (0: all). Nothing when `ex` is not on a Runtime's first context:
// the caller then stays on `ex`.
asio::io_context* next_io_context(const asio::any_io_executor& ex, std::size_t limit = 0);

// The executors of the first `limit` contexts (0: all) of the Runtime that
// `ex` belongs to, one per context; `ex` alone when it is not on a Runtime's
// first context. For a service that keeps a socket on each thread.
std::vector<asio::any_io_executor> io_executors(const asio::any_io_executor& ex, std::size_t limit = 0);

// The process-wide blocking pool (created on first use).
asio::thread_pool& blocking_pool();

namespace detail {
// The blocking jobs started from one io_context. A job holds its caller's
// completion handler, and with it the caller's coroutine frame and whatever
// sockets and timers that frame owns; all of them belong to the io_context.
// Shutting the io_context down therefore waits until every job has handed its
// handler back, so that the handler is destroyed with the others while the
// reactor still lives, never later on a pool thread.
class BlockingJobs final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingJobs(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Held by a job from its start until its handler is back on the io_context.
  class Ticket {
   public:
    explicit Ticket(BlockingJobs& jobs) noexcept : jobs_(&jobs) { jobs.begin(); }
    Ticket(Ticket&& o) noexcept : jobs_(std::exchange(o.jobs_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    void release() noexcept {
      if (jobs_ != nullptr) std::exchange(jobs_, nullptr)->end();
    }

   private:
    BlockingJobs* jobs_;
  };

 private:
  void begin() noexcept;
  void end() noexcept;
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

template <class Handler>
BlockingJobs::Ticket blocking_ticket(const Handler& h) {
  auto ex = asio::get_associated_executor(h);
  return BlockingJobs::Ticket(asio::use_service<BlockingJobs>(asio::query(ex, asio::execution::context)));
}

template <class Handler, class... Args>
void complete_on_handler_executor(Handler h, Args... args) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex,
             [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
}

// Where an abandonable blocking job and the task waiting for it meet. Whoever
// comes first, the job with its result or a cancellation of the wait, takes
// the handler out and posts it back; the other finds it gone, and a result
// that comes too late is dropped by the job. The ticket goes with the
// handler: the io_context's shutdown waits only while the handler is parked
// here, never for a job whose waiter has left.
template <class Handler, class R>
class AbandonableWait final : public std::enable_shared_from_this<AbandonableWait<Handler, R>> {
 public:
  explicit AbandonableWait(Handler h) : handler_(std::move(h)), ticket_(blocking_ticket(*handler_)) {}

  // Called once, before the job starts, on the waiter's thread.
  void arm_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.template emplace<OnCancel>(this->weak_from_this());
  }

  // The job's result (on the pool), or none when the wait is cancelled.
  void complete(std::optional<R> r) {
    std::unique_lock lock(mutex_);
    if (!handler_) return;  // abandoned; `r` goes with this frame
    Handler h = std::move(*handler_);
    handler_.reset();
    lock.unlock();
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(r));
    });
    ticket_.release();
  }

 private:
  struct OnCancel {
    std::weak_ptr<AbandonableWait> wait;
    void operator()(asio::cancellation_type_t type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto w = wait.lock()) w->complete(std::nullopt);
    }
  };

  std::mutex mutex_;
  std::optional<Handler> handler_;
  BlockingJobs::Ticket ticket_;
};

// Calls a blocking job and destroys it, with what it captured, before its
// caller hears of the result: a caller that resumes and drops its last
// reference to something the job held sees it gone, not still alive on a
// pool thread.
template <class F>
decltype(auto) run_and_release(F& fn) noexcept {
  F job = std::move(fn);
  return job();
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result. A pool thread has nobody to hand an exception to, so `f`
// is noexcept: a job that calls code which may throw catches it and turns it
// into its result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  static_assert(std::is_nothrow_invocable_v<F&>, "a blocking job must be noexcept and return its failures");
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [](auto handler, F fn) {
          auto ticket = detail::blocking_ticket(handler);
          auto job = [fn = std::move(fn), h = std::move(handler), t = std::move(ticket)]() mutable {
            detail::run_and_release(fn);
            detail::complete_on_handler_executor(std::move(h));
            t.release();
          };
          asio::post(blocking_pool(), std::move(job));
        },
        asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [](auto handler, F fn) {
          auto ticket = detail::blocking_ticket(handler);
          auto job = [fn = std::move(fn), h = std::move(handler), t = std::move(ticket)]() mutable {
            R r = detail::run_and_release(fn);
            detail::complete_on_handler_executor(std::move(h), std::move(r));
            t.release();
          };
          asio::post(blocking_pool(), std::move(job));
        },
        asio::use_awaitable, std::move(f));
  }
}

// Like run_blocking, but the wait can be given up: a cancellation of the
// awaiting task ends the wait at once with no value, while `f` runs on to its
// end on the pool and its result is dropped there. For blocking calls that
// may hang far longer than their caller can wait (the platform resolver). `f`
// is noexcept, like run_blocking's, and must not refer to anything the caller
// owns.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_abandonable(F f) {
  static_assert(std::is_nothrow_invocable_v<F&>, "a blocking job must be noexcept and return its failures");
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "an abandonable job yields a value");
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<R>)>(
      [](auto handler, F fn) {
        using Wait = detail::AbandonableWait<decltype(handler), R>;
        auto wait = std::make_shared<Wait>(std::move(handler));
        wait->arm_cancellation();
        asio::post(blocking_pool(), [fn = std::move(fn), wait = std::move(wait)]() mutable {
          R r = detail::run_and_release(fn);
          wait->complete(std::move(r));
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace koru_common::runtime
