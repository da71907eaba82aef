#include "koru_common/runtime.hpp"

namespace koru_common::runtime {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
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

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(8);  // lives for the whole process
  return *pool;
}

}  // namespace koru_common::runtime
