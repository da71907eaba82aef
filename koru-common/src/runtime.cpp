#include "koru_common/runtime.hpp"

#include <algorithm>
#include <csignal>

#include <sys/resource.h>

#include <asio/steady_timer.hpp>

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

std::size_t raise_open_file_limit() noexcept {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return static_cast<std::size_t>(files.rlim_cur);
}

Runtime::Runtime(std::size_t threads) {
  ignore_broken_pipe_signal();
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  work_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    // Its reactor (and with it its descriptors) is made now rather than by
    // the first connection that lands on it: what a runtime holds does not
    // grow as connections reach its contexts.
    (void)asio::steady_timer(*contexts_.back());
  }
  auto& pool = asio::use_service<IoContexts>(*contexts_.front());
  for (const auto& c : contexts_) pool.contexts_.push_back(c.get());
  threads_.reserve(threads);
  for (const auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
}

Runtime::~Runtime() {
  stop();
  join();
  shut_down();
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) (*it)->destroy();
}

void Runtime::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// Every context is shut down before any is destroyed; the first one last, as
// the others' work was started from it. A frame destroyed by one context's
// shutdown may post to a context already shut down: the second pass destroys
// what was posted so (shutting down again only empties the queues), before
// any context is gone.
void Runtime::shut_down() {
  for (int pass = 0; pass < 2; ++pass)
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) (*it)->shutdown();
}

void end_together(std::initializer_list<Runtime*> runtimes) {
  for (Runtime* r : runtimes) r->stop();
  for (Runtime* r : runtimes) r->join();
  // Twice over all of them: a frame that one runtime's shutdown destroys may
  // post to another's context already shut down.
  for (int pass = 0; pass < 2; ++pass)
    for (Runtime* r : runtimes) r->shut_down();
}

void Runtime::stop() {
  work_.clear();
  for (const auto& c : contexts_) c->stop();
}

std::size_t IoContexts::count(std::size_t limit) const noexcept {
  return limit == 0 ? contexts_.size() : std::min(limit, contexts_.size());
}

asio::io_context& IoContexts::next(std::size_t limit) noexcept {
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % count(limit)];
}

std::vector<asio::io_context*> IoContexts::first(std::size_t limit) const {
  return {contexts_.begin(), contexts_.begin() + static_cast<std::ptrdiff_t>(count(limit))};
}

namespace {
// The contexts of the Runtime whose first context `ex` is on; none otherwise.
IoContexts* contexts_of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::has_service<IoContexts>(ctx) ? &asio::use_service<IoContexts>(ctx) : nullptr;
}
}  // namespace

std::vector<asio::any_io_executor> io_executors(const asio::any_io_executor& ex, std::size_t limit) {
  IoContexts* contexts = contexts_of(ex);
  if (contexts == nullptr) return {ex};
  std::vector<asio::any_io_executor> out;
  for (asio::io_context* c : contexts->first(limit)) out.push_back(c->get_executor());
  return out;
}

asio::io_context* next_io_context(const asio::any_io_executor& ex, std::size_t limit) {
  IoContexts* contexts = contexts_of(ex);
  return contexts != nullptr ? &contexts->next(limit) : nullptr;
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
