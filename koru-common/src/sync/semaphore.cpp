// The counting semaphore.
#include "koru_common/sync/semaphore.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

namespace koru_common::sync {

asio::awaitable<bool> Semaphore::acquire(std::size_t n) {
  auto w = std::make_shared<Waiter>();
  w->n = n;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return false;
    if (queue_.empty() && avail_ >= n) {
      avail_ -= n;
      co_return true;
    }
    queue_.push_back(w);
  }
  // Leaving without the permits (cancelled, closed, or the frame destroyed):
  // out of the queue, or the permits handed over go back; either way those
  // behind may fit now.
  struct Leave {
    Semaphore& s;
    std::shared_ptr<Waiter> w;
    bool keep = false;
    ~Leave() {
      if (keep) return;
      std::lock_guard lock(s.mu_);
      if (w->granted) {
        s.avail_ += w->n;
      } else {
        std::erase(s.queue_, w);
      }
      s.grant_locked();
    }
  } leave{*this, w};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (w->granted && !(closed_ && on_close_ == OnClose::RefuseGranted)) {
        leave.keep = true;
        co_return true;
      }
      if (closed_) co_return false;
    }
    // Only now the cancel: a waiter handed its permits as it was cancelled
    // goes on with them.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    co_await w->wake.wait();
  }
}

asio::awaitable<bool> Semaphore::wait_all() {
  auto all = acquire(total_);
  const bool taken = co_await std::move(all);
  if (!taken) co_return false;
  release(total_);
  co_return true;
}

void Semaphore::grant_locked() {
  while (!queue_.empty() && !closed_ && avail_ >= queue_.front()->n) {
    auto w = queue_.front();
    queue_.pop_front();
    avail_ -= w->n;
    w->granted = true;
    w->wake.notify();
  }
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mu_);
  avail_ += n;
  grant_locked();
}

void Semaphore::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& w : queue_) w->wake.notify();
  queue_.clear();
}

bool Semaphore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return avail_;
}

}  // namespace koru_common::sync
