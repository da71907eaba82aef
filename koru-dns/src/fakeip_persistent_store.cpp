#include "fakeip_persistent_store.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/panic_message.hpp>
#include <koru_common/runtime.hpp>

namespace koru_dns::fakeip {

namespace {

constexpr std::string_view kTarget = "koru_dns::fakeip";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// What the store shares with its persist loop. It holds nothing of the
// runtime except, while the loop lives, the loop's strand: the loop's frame
// clears it when it ends, also when the runtime is torn down first.
struct PersistentFakeIpStore::Shared {
  std::filesystem::path path;
  std::chrono::steady_clock::duration delay;

  std::mutex state_mu;
  std::unordered_map<std::string, asio::ip::address, StringHash, std::equal_to<>> hosts;
  std::optional<asio::ip::address> offset;
  bool cycle = false;

  std::atomic<bool> dirty{false};
  std::mutex write_mu;
  std::atomic<std::uint64_t> writes{0};

  // The wake-up signal: one stored permit, one waiter.
  std::mutex signal_mu;
  bool permit = false;
  bool stopped = false;
  std::optional<asio::any_io_executor> loop_strand;
  asio::steady_timer* waiting = nullptr;  // cancelled by a wake-up or the stop
  asio::steady_timer* pausing = nullptr;  // cancelled by the stop only

  // Cancels the loop's timers on its strand (the timers are not thread-safe).
  void poke_locked(bool stopping) {
    if (!loop_strand || (waiting == nullptr && !(stopping && pausing != nullptr))) return;
    asio::post(*loop_strand, [this, stopping, keep = self.lock()] {
      std::lock_guard lock(signal_mu);
      if (waiting != nullptr) waiting->cancel();
      if (stopping && pausing != nullptr) pausing->cancel();
    });
  }

  void wake() {
    std::lock_guard lock(signal_mu);
    permit = true;
    poke_locked(false);
  }

  void stop() {
    std::lock_guard lock(signal_mu);
    stopped = true;
    poke_locked(true);
  }

  void mark_and_wake() {
    dirty.store(true, std::memory_order_release);
    wake();
  }

  // One snapshot write: copy under the state mutex, write outside it.
  void write_now() {
    std::lock_guard write_lock(write_mu);
    PersistedSnapshot snap;
    {
      std::lock_guard lock(state_mu);
      snap.entries.reserve(hosts.size());
      for (const auto& [host, ip] : hosts) snap.entries.emplace_back(host, ip);
      snap.offset = offset;
      snap.cycle = cycle;
    }
    PersistedSnapshot::write_atomically(path, snap);
    writes.fetch_add(1, std::memory_order_relaxed);
  }

  std::weak_ptr<Shared> self;
};

namespace {

using Shared = PersistentFakeIpStore::Shared;

asio::awaitable<void> persist_loop(std::shared_ptr<Shared> s) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer signal(ex);
  asio::steady_timer pause(ex);
  struct Gone {
    Shared* s;
    ~Gone() {
      std::lock_guard lock(s->signal_mu);
      s->waiting = nullptr;
      s->pausing = nullptr;
      s->loop_strand.reset();
    }
  };
  {
    std::lock_guard lock(s->signal_mu);
    s->loop_strand = ex;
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
        s->waiting = &signal;
      }
    }
    std::error_code ec;
    if (wait) {
      signal.expires_at(asio::steady_timer::time_point::max());
      co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::lock_guard lock(s->signal_mu);
      s->waiting = nullptr;
      continue;
    }
    {
      std::lock_guard lock(s->signal_mu);
      if (s->stopped) co_return;
      s->pausing = &pause;
    }
    pause.expires_after(s->delay);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(s->signal_mu);
      s->pausing = nullptr;
      if (s->stopped) co_return;
    }
    if (!s->dirty.exchange(false, std::memory_order_acq_rel)) continue;
    // Only trivially destructible captures: the task object crosses the
    // await. The frame keeps the shared state alive meanwhile.
    Shared* shared = s.get();
    const auto job = [shared]() noexcept -> std::optional<std::string> {
      try {
        shared->write_now();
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
                                             std::chrono::steady_clock::duration delay)
    : shared_(std::make_shared<Shared>()) {
  shared_->self = shared_;
  shared_->path = std::move(path);
  shared_->delay = delay;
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
  if (shared_->dirty.exchange(false, std::memory_order_acq_rel)) {
    try {
      shared_->write_now();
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
  {
    std::lock_guard lock(shared_->state_mu);
    shared_->offset = cursor.offset;
    shared_->cycle = cursor.cycle;
  }
  shared_->mark_and_wake();
}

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
