// The close signal of tracked connections and the watch signal.
#include "koru_tunnel/signals.hpp"

#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_tunnel::signals {

asio::awaitable<void> closed(std::shared_ptr<ConnCounters> counters) {
  if (!counters) co_return;
  auto wake = std::make_shared<koru_common::sync::Notify>();
  // Interest first, then the mark: a close in between is not missed.
  const std::uint64_t id = counters->add_close_waiter([w = std::weak_ptr<koru_common::sync::Notify>(wake)] {
    if (auto s = w.lock()) s->notify();
  });
  struct Unregister {
    ConnCounters& c;
    std::uint64_t id;
    ~Unregister() { c.remove_close_waiter(id); }
  } unregister{*counters, id};
  while (!counters->closed.load(std::memory_order_acquire)) {
    co_await wake->wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

namespace {
// The close of one connection as a cancellation of its work. The close
// comes on any thread; it posts to the connection's executor and emits
// there, where the work runs.
struct CloseLink {
  asio::cancellation_signal signal;
  bool closed = false;   // the close reached the work
  bool running = true;   // the work has not ended yet
};
}  // namespace

asio::awaitable<bool> until_closed(std::shared_ptr<ConnCounters> counters, asio::awaitable<void> work) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (!counters) {
    co_await std::move(work);
    co_return false;
  }
  auto link = std::make_shared<CloseLink>();
  // Interest first, then the mark: a close in between is not missed.
  const std::uint64_t id = counters->add_close_waiter([weak = std::weak_ptr<CloseLink>(link), ex] {
    asio::post(ex, [weak] {
      const auto l = weak.lock();
      if (!l || !l->running) return;
      l->closed = true;
      l->signal.emit(asio::cancellation_type::all);
    });
  });
  struct Unregister {
    ConnCounters& c;
    std::uint64_t id;
    ~Unregister() { c.remove_close_waiter(id); }
  } unregister{*counters, id};
  if (counters->closed.load(std::memory_order_acquire)) co_return true;
  // The caller's own cancellation reaches the work through the same signal.
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected()) {
    caller.assign([l = link.get()](asio::cancellation_type type) {
      if (l->running) l->signal.emit(type);
    });
  }
  struct Detach {
    asio::cancellation_slot& slot;
    ~Detach() {
      if (slot.is_connected()) slot.clear();
    }
  } detach{caller};
  auto [failure] = co_await asio::co_spawn(
      ex, std::move(work),
      asio::bind_cancellation_slot(link->signal.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
  link->running = false;
  // Work cut short by the close may end in an exception on its way out (an
  // operation started after the cancellation); the close is the outcome.
  if (link->closed) co_return true;
  if (failure) {
    // The same when the caller's cancellation cut it short.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) std::rethrow_exception(failure);
  }
  co_return false;
}

void detail::WatchState::wake_all() {
  for (auto& w : waiters)
    if (auto s = w.lock()) s->notify();
  waiters.clear();
}

WatchSender::WatchSender() : state_(std::make_shared<detail::WatchState>()) {}

WatchSender::~WatchSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->sender_alive = false;
  state_->wake_all();
}

void WatchSender::publish() {
  std::lock_guard lock(state_->mu);
  ++state_->version;
  state_->wake_all();
}

WatchReceiver WatchSender::subscribe() const {
  std::lock_guard lock(state_->mu);
  return WatchReceiver(state_, state_->version);
}

asio::awaitable<void> watch_changed(WatchReceiver& receiver) {
  auto wake = std::make_shared<koru_common::sync::Notify>();
  for (;;) {
    {
      std::lock_guard lock(receiver.state_->mu);
      if (receiver.state_->version != receiver.seen_) {
        receiver.seen_ = receiver.state_->version;
        co_return;
      }
      // With the sender gone the wait stays pending; only cancellation ends it.
      if (receiver.state_->sender_alive) receiver.state_->waiters.push_back(wake);
    }
    co_await wake->wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace koru_tunnel::signals
