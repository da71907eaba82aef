/*
 * Counts connections in Line records, one for the listener's places and one per node for dial
 * shares, all guarded by mu_. Each wait is a coroutine parked on its own Waiter; a returned place
 * goes straight to the first waiter, whose grant is set under the lock. Admission is the caller's
 * side: it remembers what one connection holds and returns it through give_back() and end_dial().
 * Logging and waiting happen after mu_ is released, since the same mutex is taken again by whoever
 * hands a place on.
 */
#include "inbound/connection_limit.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "koru_listener/mixed.hpp"

namespace koru_listener {

// The share rounds up because max / 4 rounds down: max 100 gives 75, 10 gives 8, 3 gives 3. The
// outer max keeps it at least 1.
ConnectionLimit::ConnectionLimit(std::string listener, std::size_t max, std::chrono::nanoseconds wait,
                                 std::shared_ptr<koru_common::time::TimeSource> time)
    : listener_(std::move(listener)),
      max_(max),
      share_(std::max<std::size_t>(1, max - max / 4)),
      wait_(wait),
      time_(time ? std::move(time) : koru_common::time::steady_time_source()),
      refusals_(std::chrono::seconds(30), 1),
      node_refusals_(std::chrono::seconds(30), 1) {}

bool ConnectionLimit::Line::take_or_join(std::size_t cap, const std::shared_ptr<Waiter>& waiter) {
  // A newcomer may not pass those already in line, even if it finds a count below the cap.
  if (held < cap && waiting.empty()) {
    ++held;
    return true;
  }
  waiting.push_back(waiter);
  return false;
}

bool ConnectionLimit::Line::hand_on() {
  // held stays as it is when a place changes hands: with 2 held and one waiting, the first call
  // leaves 2 held and nobody waiting, the second leaves 1. The newcomer's test in take_or_join
  // therefore never sees a gap between the two owners.
  if (!waiting.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiting.front());
    waiting.pop_front();
    // Set before the wake, as the woken coroutine looks at this flag to tell a grant from any
    // other wake-up.
    next->granted = true;
    next->wake.notify();
    return true;
  }
  if (held > 0) --held;
  return false;
}

void ConnectionLimit::Line::leave(const std::shared_ptr<Waiter>& waiter) {
  waiting.erase(std::remove(waiting.begin(), waiting.end(), waiter), waiting.end());
}

std::size_t ConnectionLimit::in_use() const {
  std::lock_guard lock(mu_);
  return places_.held;
}

std::size_t ConnectionLimit::waiting() const {
  std::lock_guard lock(mu_);
  return places_.waiting.size();
}

std::size_t ConnectionLimit::dialing(std::string_view node) const {
  std::lock_guard lock(mu_);
  const auto it = dialing_.find(node);
  return it == dialing_.end() ? 0 : it->second.held;
}

std::size_t ConnectionLimit::waiting_to_dial(std::string_view node) const {
  std::lock_guard lock(mu_);
  const auto it = dialing_.find(node);
  return it == dialing_.end() ? 0 : it->second.waiting.size();
}

asio::awaitable<bool> ConnectionLimit::start_dial(std::string node) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    // operator[] creates the node's Line on first use; the entry is erased again once it is idle,
    // so the map does not grow with every node ever dialled.
    if (dialing_[node].take_or_join(share_, waiter)) co_return true;
  }

  // The callbacks hold node and waiter by reference, which works because both live in this
  // coroutine's frame until the awaited wait has ended.
  const Wait waited = co_await wait_in_line(
      waiter, koru_common::time::deadline_after(time_->now(), kDialShareWait),
      [this, &node, &waiter] {
        // Runs with mu_ already held by wait_in_line, so it must not lock again: the mutex is not
        // recursive.
        if (const auto it = dialing_.find(node); it != dialing_.end()) {
          it->second.leave(waiter);
          if (it->second.idle()) dialing_.erase(it);
        }
      },
      [this, &node] { end_dial(node); });
  if (waited == Wait::Granted) co_return true;
  if (waited == Wait::Cancelled) co_return false;
  const std::optional<std::size_t> left_out = node_refusals_.admit(listener_, time_->now());
  if (left_out) {
    std::string text = fmt::format(
        "Mixed listener '{}' ended a connection to {} before its dial: that node's connections not answered "
        "yet held {} of its {} places for {}s (a node whose dials hang or whose server does not answer takes "
        "no more, so that the others keep theirs)",
        listener_, node, share_, max_, kDialShareWait.count());
    if (*left_out > 0) text += fmt::format(" ({} more ended since the last warning)", *left_out);
    koru_common::log::warn(mixed::kTarget, text);
  }
  co_return false;
}

void ConnectionLimit::end_dial(const std::string& node) noexcept {
  std::lock_guard lock(mu_);
  const auto it = dialing_.find(node);
  if (it == dialing_.end()) return;
  // hand_on() has to come first: when it passes the share to a waiter the entry is still in use,
  // and only a share really freed can leave it idle.
  if (!it->second.hand_on() && it->second.idle()) dialing_.erase(it);
}

asio::awaitable<bool> ConnectionLimit::take(const koru_common::SocketAddr& peer) {
  auto waiter = std::make_shared<Waiter>();
  bool now_saturated = false;
  {
    std::lock_guard lock(mu_);
    if (places_.take_or_join(max_, waiter)) co_return true;
    // Only the connection that turns the flag on warns; later ones queue silently until
    // give_back() frees a place and clears it.
    now_saturated = !saturated_;
    saturated_ = true;
  }
  if (now_saturated) {
    koru_common::log::warn(mixed::kTarget,
                           fmt::format("Mixed listener '{}' saturated at {} concurrent connections; new clients "
                                       "will queue",
                                       listener_, max_));
  }

  const Wait waited = co_await wait_in_line(
      waiter, koru_common::time::deadline_after(time_->now(), wait_), [this, &waiter] { places_.leave(waiter); },
      [this] { give_back(); });
  if (waited == Wait::Granted) co_return true;
  // A cancelled wait ends without a refusal being counted or logged.
  if (waited == Wait::RanOut) refused(peer);
  co_return false;
}

asio::awaitable<ConnectionLimit::Wait> ConnectionLimit::wait_in_line(
    std::shared_ptr<Waiter> waiter, koru_common::time::TimeSource::Clock::time_point deadline,
    std::function<void()> unqueue, std::function<void()> pass_on) {
  // Runs on every way out, the frame's end on a cancelled wait included.
  struct Leave {
    ConnectionLimit* limit;
    Waiter& waiter;
    std::function<void()>& unqueue;
    std::function<void()>& pass_on;
    bool kept = false;
    ~Leave() {
      if (kept) return;
      bool granted = false;
      {
        std::lock_guard lock(limit->mu_);
        // Grant and removal are decided under one lock: a waiter not yet granted is taken out of
        // line before hand_on() could choose it. A granted one is passed on after unlocking,
        // because give_back() and end_dial() lock mu_ themselves.
        granted = waiter.granted;
        if (!granted) unqueue();
      }
      if (granted) pass_on();
    }
  } leave{this, *waiter, unqueue, pass_on};
  for (;;) {
    co_await time_->wait_until(deadline, waiter->wake);
    {
      std::lock_guard lock(mu_);
      // Checked before the deadline, so a place handed over just as time runs out is still used.
      if (waiter->granted) {
        leave.kept = true;
        co_return Wait::Granted;
      }
    }
    if (time_->now() >= deadline) co_return Wait::RanOut;
    // A wake with no grant, no deadline and no cancellation goes round and waits again for the
    // same deadline.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Wait::Cancelled;
  }
}

void ConnectionLimit::give_back() noexcept {
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    // With a successor in line nothing was freed, so the listener stays saturated and nothing is
    // logged.
    if (places_.hand_on()) return;
    freed = saturated_;
    saturated_ = false;
  }
  if (freed) KORU_LOG(Debug, mixed::kTarget, fmt::format("Mixed listener '{}' has free capacity again", listener_));
}

void ConnectionLimit::refused(const koru_common::SocketAddr& peer) {
  const std::optional<std::size_t> left_out = refusals_.admit(listener_, time_->now());
  if (!left_out) return;
  std::string text = fmt::format(
      "Mixed listener '{}' refused {}: no place among its {} concurrent connections came free within {}s "
      "(raise max-connections to allow more)",
      listener_, peer.to_string(), max_, std::chrono::duration<double>(wait_).count());
  if (*left_out > 0) text += fmt::format(" ({} more refused since the last warning)", *left_out);
  koru_common::log::warn(mixed::kTarget, text);
}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this == &other) return *this;
  // What this object holds must go back to its own limit before limit_ is replaced. Clearing the
  // source's held_ and dialing_ afterwards keeps the same place from being returned twice.
  release();
  limit_ = std::move(other.limit_);
  held_ = std::exchange(other.held_, false);
  dialing_ = std::exchange(other.dialing_, std::nullopt);
  return *this;
}

asio::awaitable<bool> Admission::take(const koru_common::SocketAddr& peer) {
  // Without a limit this succeeds with held_ still false, which later makes dial_starting() and
  // release() skip the counting.
  if (held_ || !limit_) co_return true;
  held_ = co_await limit_->take(peer);
  co_return held_;
}

void Admission::release() noexcept {
  dial_ended();
  if (held_) limit_->give_back();
  held_ = false;
}

asio::awaitable<bool> Admission::dial_starting(std::string_view node) {
  // A further dial gives up the previous node's share before waiting, so a connection counts
  // against one node at a time.
  dial_ended();
  if (!held_) co_return true;
  std::string name(node);
  if (!co_await limit_->start_dial(name)) co_return false;
  // Recorded only after the grant, so a refused dial leaves no share to return.
  dialing_ = std::move(name);
  co_return true;
}

void Admission::dial_ended() noexcept {
  if (dialing_) limit_->end_dial(*dialing_);
  dialing_.reset();
}

std::shared_ptr<void> Admission::keep_dial() noexcept {
  if (!dialing_ || !limit_) return nullptr;
  // The dial's end, when the last holder lets go.
  struct Kept {
    std::shared_ptr<ConnectionLimit> limit;
    std::string node;
    ~Kept() { limit->end_dial(node); }
  };
  auto kept = std::make_shared<Kept>(limit_, std::move(*dialing_));
  // Moving the string out leaves the optional engaged; without this reset dial_ended() would end a
  // dial that Kept now owns.
  dialing_.reset();
  return kept;
}

}  // namespace koru_listener
