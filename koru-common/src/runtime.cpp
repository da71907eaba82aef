#include "koru_common/runtime.hpp"

#include <csignal>

namespace koru_common::runtime {

void ignore_broken_pipe_signal() noexcept {
  static const bool done = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
  }();
  (void)done;
}

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  ignore_broken_pipe_signal();
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

namespace detail {

void BlockingJobs::begin() noexcept {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void BlockingJobs::end() noexcept {
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(8);  // lives for the whole process
  return *pool;
}

}  // namespace koru_common::runtime
