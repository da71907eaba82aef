// The close signal of tracked connections and the watch signal.
#include "koru_tunnel/signals.hpp"

#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_tunnel::signals {

// The wake-up's channel holds at most one value; its buffer is a single slot
// instead of the default queue, which allocates its blocks up front.
template <class Element>
struct OneSlot {
  std::optional<Element> slot;
  std::size_t size() const noexcept { return slot ? 1 : 0; }
  void push_back(Element e) { slot.emplace(std::move(e)); }
  Element& front() noexcept { return *slot; }
  void pop_front() noexcept { slot.reset(); }
  void clear() noexcept { slot.reset(); }
};

template <class... Signatures>
struct OneSlotTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = OneSlotTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = OneSlot<Element>;
  };
};

using Channel = asio::experimental::basic_concurrent_channel<asio::any_io_executor, OneSlotTraits<>,
                                                             void(asio::error_code, bool)>;

struct Wakeup::Impl {
  std::mutex mu;
  std::unique_ptr<Channel> channel;  // made by the first wait, on the waiter's executor
  bool raised = false;
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() noexcept {
  std::lock_guard lock(impl_->mu);
  if (impl_->channel) {
    (void)impl_->channel->try_send(asio::error_code{}, true);
  } else {
    impl_->raised = true;
  }
}

asio::awaitable<void> Wakeup::wait() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Channel* ch = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->channel) {
      impl_->channel = std::make_unique<Channel>(ex, 1);
      if (std::exchange(impl_->raised, false)) co_return;
    }
    ch = impl_->channel.get();
  }
  // A cancelled receive completes with an error; either way the wait is over.
  (void)co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> closed(std::shared_ptr<ConnCounters> counters) {
  if (!counters) co_return;
  auto wake = std::make_shared<Wakeup>();
  // Interest first, then the mark: a close in between is not missed.
  const std::uint64_t id = counters->add_close_waiter([w = std::weak_ptr<Wakeup>(wake)] {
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
  auto wake = std::make_shared<Wakeup>();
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
