#include "fakeip_persistent_store.hpp"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sync/wake.hpp>

namespace koru_dns::fakeip {

namespace am = address_math;

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// What the store shares with its persist loop. It holds nothing of the
// runtime except, while the loop lives, pointers to the loop's wake-ups: the
// loop's frame clears them when it ends, also when the runtime is torn down
// first.
struct PersistentFakeIpStore::Shared {
  enum class Form : std::uint8_t { Reservation, Cursor };

  std::filesystem::path path;
  std::chrono::steady_clock::duration delay;
  std::optional<am::AllocationRange> range;
  am::U128 ahead = 0;

  std::mutex state_mu;
  std::unordered_map<std::string, asio::ip::address, StringHash, std::equal_to<>> hosts;
  std::optional<asio::ip::address> offset;
  bool cycle = false;
  // The reservation on disk: no address more than `durable_ahead` steps
  // past `durable` has been handed out. Also under the state mutex.
  Cursor durable;
  am::U128 durable_ahead = 0;
  bool failing = false;        // the last write failed
  bool cursor_on_disk = true;  // the file holds the cursor, not a reservation

  std::atomic<bool> dirty{false};
  std::mutex write_mu;
  std::atomic<std::uint64_t> writes{0};

  // The wake-up signal: one stored permit, one waiter.
  std::mutex signal_mu;
  bool permit = false;
  bool urgent = false;  // write without the pause
  bool stopped = false;
  // The loop's wake-ups, while it lives: they live in its frame, which goes
  // with its runtime, while the store may outlive both.
  koru_common::sync::Notify* raised = nullptr;   // a permit, or the stop
  koru_common::sync::Notify* hurried = nullptr;  // an urgent wake-up, or the stop: the pause ends
  std::shared_ptr<koru_common::time::TimeSource> time;

  void wake(bool hurry) {
    std::lock_guard lock(signal_mu);
    permit = true;
    const bool cut_pause = hurry && !urgent;
    urgent = urgent || hurry;
    if (raised != nullptr) raised->notify();
    if (cut_pause && hurried != nullptr) hurried->notify();
  }

  void stop() {
    std::lock_guard lock(signal_mu);
    stopped = true;
    if (raised != nullptr) raised->notify();
    if (hurried != nullptr) hurried->notify();
  }

  void mark_and_wake(bool hurry = false) {
    dirty.store(true, std::memory_order_release);
    wake(hurry);
  }

  // The cursor a reservation counts from: the stored one when it is the
  // pool's, else the one on disk (before the first allocation, or after a
  // clear that forgot it).
  Cursor reservation_base_locked() const {
    if (offset && range->holds(*offset)) return Cursor{*offset, cycle};
    return durable;
  }

  // Whether the cursor lies past the reservation on disk.
  bool past_reservation_locked() const {
    if (!range || failing || !offset || !range->holds(*offset)) return false;
    return range->steps(durable.offset, *offset) > durable_ahead;
  }

  // One snapshot write: copy under the state mutex, write outside it. With
  // `needed_only` it writes only while the cursor is past the reservation on
  // disk (a write of another thread may have covered it meanwhile). True
  // when it wrote the file.
  bool write_now(Form form, bool needed_only = false) {
    std::lock_guard write_lock(write_mu);
    const bool reserving = form == Form::Reservation && range;
    PersistedSnapshot snap;
    Cursor base;
    {
      std::lock_guard lock(state_mu);
      if (needed_only) {
        if (!past_reservation_locked()) return false;
        // Everything changed so far goes into this write.
        dirty.store(false, std::memory_order_release);
      }
      snap.entries.reserve(hosts.size());
      if (reserving) {
        base = reservation_base_locked();
        const Cursor mark = range->advance(base, ahead);
        // The addresses of the reserved steps may go to other names before
        // the next write: a file naming their present hosts would map them
        // back to those after a kill.
        const auto reserved = [&](const asio::ip::address& ip) {
          if (!range->holds(ip)) return false;
          const am::U128 steps = range->steps(base.offset, ip);
          return steps >= 1 && steps <= ahead;
        };
        for (const auto& [host, ip] : hosts)
          if (!reserved(ip)) snap.entries.emplace_back(host, ip);
        snap.offset = mark.offset;
        snap.cycle = mark.cycle;
      } else {
        for (const auto& [host, ip] : hosts) snap.entries.emplace_back(host, ip);
        snap.offset = offset;
        snap.cycle = cycle;
        if (range) base = reservation_base_locked();
      }
    }
    auto written = PersistedSnapshot::try_write(path, snap);
    if (!written)
      koru_common::log::warn(kTarget,
                             fmt::format("fakeip: persist {} failed: {}", path.string(), written.error()));
    writes.fetch_add(1, std::memory_order_relaxed);
    if (!range) return written.has_value();
    std::lock_guard lock(state_mu);
    failing = !written;
    if (!written) return false;
    durable = base;
    durable_ahead = reserving ? ahead : 0;
    cursor_on_disk = !reserving;
    return true;
  }

  std::weak_ptr<Shared> self;
};

namespace {

using Shared = PersistentFakeIpStore::Shared;

// True once the loop's task was cancelled (its runtime is going).
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> persist_loop(std::shared_ptr<Shared> s) {
  koru_common::sync::Notify raised;
  koru_common::sync::Notify hurried;
  struct Gone {
    Shared* s;
    ~Gone() {
      std::lock_guard lock(s->signal_mu);
      s->raised = nullptr;
      s->hurried = nullptr;
    }
  };
  {
    std::lock_guard lock(s->signal_mu);
    s->raised = &raised;
    s->hurried = &hurried;
  }
  Gone gone{s.get()};
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(s->signal_mu);
      if (s->stopped) co_return;
      if (s->permit) {
        s->permit = false;
      } else {
        wait = true;
      }
    }
    if (wait) {
      if (!co_await raised.take()) co_return;  // cancelled
      continue;
    }
    // The pause gathers the changes that follow into one write; an urgent
    // wake-up or the stop ends it. A raise left over from before the pause
    // only makes it look again.
    const auto at = koru_common::time::deadline_after(s->time->now(), s->delay);
    for (;;) {
      {
        std::lock_guard lock(s->signal_mu);
        if (s->stopped) co_return;
        if (s->urgent) break;
      }
      if (s->time->now() >= at) break;
      co_await s->time->wait_until(at, hurried);
      if (co_await cancelled()) co_return;
    }
    {
      std::lock_guard lock(s->signal_mu);
      s->urgent = false;
      if (s->stopped) co_return;
    }
    if (!s->dirty.exchange(false, std::memory_order_acq_rel)) continue;
    // Only trivially destructible captures: the task object crosses the
    // await. The frame keeps the shared state alive meanwhile.
    Shared* shared = s.get();
    const auto job = [shared]() noexcept -> std::optional<std::string> {
      try {
        shared->write_now(Shared::Form::Reservation);
        return std::nullopt;
      } catch (...) {
        return koru_common::panic_message(std::current_exception());
      }
    };
    auto failure = co_await koru_common::runtime::run_blocking(job);
    if (failure) koru_common::log::warn(kTarget, fmt::format("fakeip: persist task failed: {}", *failure));
  }
}

}  // namespace

PersistentFakeIpStore::PersistentFakeIpStore(std::filesystem::path path, PersistedSnapshot snapshot,
                                             asio::any_io_executor executor,
                                             std::chrono::steady_clock::duration delay,
                                             std::optional<am::AllocationRange> range,
                                             std::shared_ptr<koru_common::time::TimeSource> time)
    : shared_(std::make_shared<Shared>()) {
  shared_->self = shared_;
  shared_->path = std::move(path);
  shared_->delay = delay;
  shared_->time = time ? std::move(time) : koru_common::time::steady_time_source();
  if (range) {
    shared_->range = range;
    shared_->ahead = std::clamp<am::U128>(range->size() / 16, 1, kReserveAhead);
    // The offset on disk was the last process's reservation (or its cursor):
    // nothing past it was handed out. Without one, the pool starts before first.
    if (snapshot.offset && range->holds(*snapshot.offset)) {
      shared_->durable = Cursor{*snapshot.offset, snapshot.cycle};
    } else {
      shared_->durable =
          Cursor{am::from_number(range->first.is_v4(), am::to_number(range->first) - 1), false};
    }
  }
  for (auto& [host, ip] : snapshot.entries) {
    auto name = std::make_shared<const std::string>(host);
    addresses_.insert_or_assign(ip, std::move(name));
    shared_->hosts.insert_or_assign(std::move(host), ip);
  }
  shared_->offset = snapshot.offset;
  shared_->cycle = snapshot.cycle;
  asio::co_spawn(asio::make_strand(std::move(executor)), persist_loop(shared_), asio::detached);
}

PersistentFakeIpStore::~PersistentFakeIpStore() {
  shared_->stop();
  bool reservation_on_disk = false;
  {
    std::lock_guard lock(shared_->state_mu);
    reservation_on_disk = !shared_->cursor_on_disk;
  }
  // A reservation on disk gives way to the cursor itself: the next process
  // then continues right after the last address handed out.
  if (shared_->dirty.exchange(false, std::memory_order_acq_rel) || reservation_on_disk) {
    try {
      shared_->write_now(Shared::Form::Cursor);
    } catch (...) {
      koru_common::log::warn(kTarget, fmt::format("fakeip: persist task failed: {}",
                                                  koru_common::panic_message(std::current_exception())));
    }
  }
}

std::optional<asio::ip::address> PersistentFakeIpStore::get_by_host(std::string_view host) {
  std::lock_guard lock(shared_->state_mu);
  auto it = shared_->hosts.find(host);
  if (it == shared_->hosts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> PersistentFakeIpStore::get_by_ip(const asio::ip::address& ip) {
  std::shared_ptr<const std::string> host;
  {
    std::lock_guard lock(address_mu_);
    auto it = addresses_.find(ip);
    if (it == addresses_.end()) return std::nullopt;
    host = it->second;
  }
  return *host;
}

void PersistentFakeIpStore::put(std::string_view host, const asio::ip::address& ip) {
  {
    std::lock_guard lock(address_mu_);
    addresses_.insert_or_assign(ip, std::make_shared<const std::string>(host));
  }
  {
    std::lock_guard lock(shared_->state_mu);
    if (auto it = shared_->hosts.find(host); it != shared_->hosts.end())
      it->second = ip;
    else
      shared_->hosts.emplace(std::string(host), ip);
  }
  shared_->mark_and_wake();
}

void PersistentFakeIpStore::del_by_ip(const asio::ip::address& ip) {
  std::shared_ptr<const std::string> host;
  {
    std::lock_guard lock(address_mu_);
    auto it = addresses_.find(ip);
    if (it == addresses_.end()) return;
    host = std::move(it->second);
    addresses_.erase(it);
  }
  bool removed = false;
  {
    std::lock_guard lock(shared_->state_mu);
    if (auto it = shared_->hosts.find(*host); it != shared_->hosts.end() && it->second == ip) {
      shared_->hosts.erase(it);
      removed = true;
    }
  }
  if (removed) shared_->mark_and_wake();
}

bool PersistentFakeIpStore::exist(const asio::ip::address& ip) {
  std::lock_guard lock(address_mu_);
  return addresses_.contains(ip);
}

void PersistentFakeIpStore::clear() {
  {
    std::lock_guard lock(address_mu_);
    addresses_.clear();
  }
  {
    std::lock_guard lock(shared_->state_mu);
    shared_->hosts.clear();
    shared_->offset.reset();
    shared_->cycle = false;
  }
  shared_->mark_and_wake();
}

void PersistentFakeIpStore::set_cursor(const Cursor& cursor) {
  bool past = false;
  bool half_used = false;
  {
    std::lock_guard lock(shared_->state_mu);
    shared_->offset = cursor.offset;
    shared_->cycle = cursor.cycle;
    past = shared_->past_reservation_locked();
    if (!past && !shared_->failing && shared_->range && shared_->range->holds(cursor.offset))
      half_used = 2 * shared_->range->steps(shared_->durable.offset, cursor.offset) > shared_->durable_ahead;
  }
  // The pool hands the address out once this returns: past the reservation
  // on disk it waits here for a new one. What that write did not save is
  // left to the loop.
  if (past && shared_->write_now(Shared::Form::Reservation, true)) return;
  shared_->mark_and_wake(half_used);
}

void PersistentFakeIpStore::reserve() { (void)shared_->write_now(Shared::Form::Reservation); }

std::optional<Cursor> PersistentFakeIpStore::cursor() {
  std::lock_guard lock(shared_->state_mu);
  if (!shared_->offset) return std::nullopt;
  return Cursor{*shared_->offset, shared_->cycle};
}

std::optional<std::filesystem::path> PersistentFakeIpStore::path() const { return shared_->path; }

bool PersistentFakeIpStore::dirty() const noexcept { return shared_->dirty.load(std::memory_order_acquire); }

std::uint64_t PersistentFakeIpStore::writes() const noexcept {
  return shared_->writes.load(std::memory_order_relaxed);
}

}  // namespace koru_dns::fakeip
