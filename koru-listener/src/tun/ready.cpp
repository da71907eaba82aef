// The readiness hand-over between the TUN listener and whoever started it.

#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>

#include "koru_listener/tun.hpp"

namespace koru_listener::tun {

namespace log = koru_common::log;

// State shared by one notifier and its receiver. The mutex guards value, which holds the result;
// the channel only wakes a waiter. Its single buffer slot keeps a signal sent before wait starts
// receiving.
struct ReadyReceiver::State {
  explicit State(asio::any_io_executor ex) : raised(std::move(ex), 1) {}
  std::mutex mu;
  std::optional<Value> value;
  // Raised once, when the value is stored.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> raised;

  void deliver(Value v) {
    {
      std::lock_guard lock(mu);
      // The first result wins and later ones are discarded. Storing happens before the signal, so
      // a woken waiter finds the value in place.
      if (value) return;
      value = std::move(v);
    }
    (void)raised.try_send(asio::error_code{}, true);
  }
};

std::pair<ReadyNotifier, std::shared_ptr<ReadyReceiver>> ReadyNotifier::make(asio::any_io_executor executor) {
  auto state = std::make_shared<ReadyReceiver::State>(std::move(executor));
  ReadyNotifier notifier;
  notifier.state_ = state;
  return {std::move(notifier), std::make_shared<ReadyReceiver>(std::move(state))};
}

ReadyNotifier::~ReadyNotifier() {
  // Emptying state_ marks the notifier as used. After ready, fail or a move it is null and nothing
  // is reported here; otherwise the receiver gets this failure instead of waiting out its limit.
  if (auto state = std::exchange(state_, nullptr)) {
    state->deliver(std::string("listener setup failed before reaching readiness"));
  }
}

ReadyNotifier& ReadyNotifier::operator=(ReadyNotifier&& other) noexcept {
  if (this != &other) {
    // The old state is reported when dropped leaves this block, after state_ has taken over the
    // new one.
    ReadyNotifier dropped(std::move(*this));  // an armed notifier replaced reports as dropped
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

void ReadyNotifier::ready(TunReadyHandle handle) {
  auto state = std::exchange(state_, nullptr);
  if (!state) {
    log::warn("koru_listener::tun", "ReadyNotifier::ready called but tx was already taken");
    return;
  }
  state->deliver(std::move(handle));
}

void ReadyNotifier::fail(std::string text) {
  if (auto state = std::exchange(state_, nullptr)) state->deliver(std::move(text));
}

asio::awaitable<std::optional<ReadyReceiver::Value>> ReadyReceiver::wait(
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(state_->mu);
    // The value is copied, not taken, so a later wait returns it again at once. The lock ends with
    // this block and is never held across a suspension.
    if (state_->value) co_return state_->value;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await (state_->raised.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // The stored value decides, not which operation won: a result that arrives just as the timer
  // expires is still returned, and nullopt means none was stored by now.
  std::lock_guard lock(state_->mu);
  co_return state_->value;
}

}  // namespace koru_listener::tun
