#pragma once
// The async runtime: one multi-threaded asio io_context running C++20
// coroutines, and a blocking pool for calls that block (files, the platform
// resolver, process tables). Cancellation is by closing: an abandoned
// operation closes its socket, which completes its waits at once.

#include <cstddef>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::runtime {

// Owns the io_context and its worker threads. Destruction stops and joins.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: one per hardware thread
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The process-wide blocking pool (created on first use).
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result. `f` must not throw.
namespace detail {
template <class Handler, class... Args>
void complete_on_handler_executor(Handler h, Args... args) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
}
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [](auto handler, F fn) {
          asio::post(blocking_pool(), [fn = std::move(fn), h = std::move(handler)]() mutable {
            fn();
            detail::complete_on_handler_executor(std::move(h));
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [](auto handler, F fn) {
          asio::post(blocking_pool(), [fn = std::move(fn), h = std::move(handler)]() mutable {
            R r = fn();
            detail::complete_on_handler_executor(std::move(h), std::move(r));
          });
        },
        asio::use_awaitable, std::move(f));
  }
}

}  // namespace koru_common::runtime
