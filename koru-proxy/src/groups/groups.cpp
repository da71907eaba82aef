#include <koru_proxy/groups.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <koru_common/dial.hpp>
#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/task_local.hpp>
#include <koru_common/time/clock.hpp>
#include "groups/relay.hpp"

#include "groups/first_answer.hpp"

namespace koru_proxy {

using koru_common::AdapterPtr;
using koru_common::AdapterType;
using koru_common::fail;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
namespace log = koru_common::log;

namespace {

constexpr std::string_view kTarget = "koru_proxy::groups";

// Where the tasks of a round leave a token when they end.
using Tokens = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

bool alive(const koru_common::OutboundAdapter& member) {
  const auto health = member.health_state();
  return health == nullptr || health->history.alive();
}

std::vector<AdapterPtr> alive_of(const std::vector<AdapterPtr>& members) {
  std::vector<AdapterPtr> out;
  for (const auto& m : members)
    if (alive(*m)) out.push_back(m);
  return out;
}

// FNV-1a over the bytes of `text`, mixed with `seed`.
std::uint64_t hash_text(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Jump consistent hash: a bucket in [0, buckets) that moves for few keys when
// the number of buckets changes.
std::size_t jump_hash(std::uint64_t key, std::size_t buckets) {
  std::int64_t b = -1, j = 0;
  while (j < static_cast<std::int64_t>(buckets)) {
    b = j;
    key = key * 2862933555777941757ull + 1;
    j = static_cast<std::int64_t>(static_cast<double>(b + 1) *
                                  (static_cast<double>(1ll << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<std::size_t>(b);
}

// What consistent hashing keys on: the destination's host, else its address.
std::string hash_key(const Metadata& m) {
  std::string_view host = m.effective_host();
  if (!host.empty()) return std::string(host);
  if (m.destination_ip) return m.destination_ip->to_string();
  return {};
}

}  // namespace

std::optional<std::uint16_t> last_delay(const koru_common::OutboundAdapter& member) {
  const auto health = member.health_state();
  if (!health) return std::nullopt;
  const auto samples = health->history.recent();
  if (samples.empty() || samples.back().delay == 0) return std::nullopt;
  return samples.back().delay;
}

// ---- GroupAdapter ------------------------------------------------------------

GroupAdapter::GroupAdapter(AdapterType type, GroupSettings settings)
    : type_(type), settings_(std::move(settings)), chain_(true, settings_.time) {}

std::chrono::steady_clock::time_point GroupAdapter::now() const {
  return settings_.time ? settings_.time->now() : std::chrono::steady_clock::now();
}

std::vector<AdapterPtr> GroupAdapter::members() const {
  std::vector<AdapterPtr> out = settings_.members;
  for (const auto& source : settings_.providers) {
    if (!source) continue;
    for (auto& m : source())
      if (m) out.push_back(std::move(m));
  }
  return out;
}

bool GroupAdapter::member_alive(const koru_common::OutboundAdapter& member) const { return alive(member); }

AdapterPtr GroupAdapter::current_member(const Metadata& metadata) const {
  const auto list = members();
  if (list.empty()) return nullptr;
  return choose(list, metadata, false);
}

std::vector<AdapterPtr> GroupAdapter::dial_order(const Metadata& metadata) const {
  auto list = members();
  if (list.empty()) return {};
  // A member marked down for this target by earlier chained dials is passed
  // over while another one remains.
  if (const auto target = koru_common::chain_target_of(metadata)) {
    std::vector<AdapterPtr> usable;
    for (const auto& m : list)
      if (!chain_.is_member_down(*target, m->name())) usable.push_back(m);
    if (!usable.empty() && usable.size() != list.size()) list = std::move(usable);
  }
  std::vector<AdapterPtr> order{choose(list, metadata, true)};
  if (!probes()) return order;
  const bool told_apart = first_round_ended();
  // The others follow the choice, in list order from the one after it: all
  // of them while no round has told the members apart yet, the live ones
  // afterwards (a member that failed since the round is down until checked).
  const auto at = std::find(list.begin(), list.end(), order.front());
  if (at == list.end()) return order;
  auto follow = [&](const AdapterPtr& m) {
    if (!told_apart || alive(*m)) order.push_back(m);
  };
  for (auto it = std::next(at); it != list.end(); ++it) follow(*it);
  for (auto it = list.begin(); it != at; ++it) follow(*it);
  return order;
}

bool GroupAdapter::first_round_ended() const {
  if (!probes()) return true;
  std::lock_guard lock(check_mu_);
  return last_check_.has_value();
}

void GroupAdapter::member_failed(const AdapterPtr& member, const asio::any_io_executor& executor,
                                 std::string_view why) {
  if (!probes()) return;
  const auto health = member->health_state();
  if (!health || !health->history.alive()) return;  // already down: its check is under way or done
  health->history.push(0);
  warn_passed_over(*member, why);
  {
    std::lock_guard lock(check_mu_);
    // A round in progress may have tested the member already: another
    // follows it.
    if (checking_) {
      check_again_ = true;
      return;
    }
  }
  start_round(executor, {});
}

void GroupAdapter::warn_passed_over(const koru_common::OutboundAdapter& member, std::string_view why) const {
  log::warn(kTarget, fmt::format("group '{}': member '{}' failed ({}); passed over until it is checked again",
                                 settings_.name, member.name(), why));
}

void GroupAdapter::member_went_silent(const AdapterPtr& member, const asio::any_io_executor& executor) {
  if (!probes() || !member) return;
  const auto health = member->health_state();
  if (!health || !health->history.alive()) return;  // down already: it waits for its check
  {
    std::lock_guard lock(check_mu_);
    // Before the first round the connection itself moved on from a silent
    // member (FirstAnswerStream), which marked it down.
    if (!last_check_) return;
    const auto at = now();
    // What is neither waiting for its test nor within the spacing is
    // forgotten, so members gone from the providers leave no trace.
    std::erase_if(silences_, [&](const auto& entry) {
      return !entry.second.pending && at - entry.second.asked >= kSilenceSpacing;
    });
    const auto [it, fresh] = silences_.try_emplace(std::string(member->name()));
    if (!fresh) return;  // a check is under way, or the last one is too recent
    it->second = SilenceCheck{at, true};
    if (checking_) {
      // The round in progress may have tested the member already.
      check_again_ = true;
      return;
    }
  }
  log::debug(kTarget, "member sent nothing back, checking it now",
             {{"group", settings_.name}, {"member", std::string(member->name())}});
  start_round(executor, {});
}

namespace {

using StreamResult = Result<ProxyStreamPtr, ProxyError>;

// Told of a member that could not carry a connection, with the reason.
using MemberFailed = std::function<void(const AdapterPtr&, std::string_view)>;

template <class R, class Dial>
asio::awaitable<R> dial_in_order(std::string group, std::vector<AdapterPtr> order, const Metadata& metadata,
                                 Dial dial, MemberFailed failed, bool watch);

// The stream of member `at` of `order` when members remain after it: it
// moves on to them when the member does not answer the client (see
// FirstAnswerStream). The move dials them in the task's dial scope, with
// the member's picks taken back, under a dial deadline of its own.
asio::awaitable<ProxyStreamPtr> watch_first_answer(ProxyStreamPtr stream, std::string group,
                                                   std::vector<AdapterPtr> order, std::size_t at,
                                                   const Metadata& metadata, std::size_t picks_before,
                                                   MemberFailed failed) {
  const asio::any_io_executor executor = koru_common::task::plain(co_await asio::this_coro::executor);
  const koru_common::dial::DialDeadline* deadline = co_await koru_common::dial::kDialDeadline.get();
  const std::chrono::steady_clock::duration budget =
      deadline != nullptr ? deadline->budget : std::chrono::steady_clock::duration(koru_common::dial::kDefaultDialDeadline);
  const koru_common::GroupDialScopePtr* slot = co_await koru_common::group::kGroupDialScope.get();
  koru_common::GroupDialScopePtr scope = slot != nullptr ? *slot : nullptr;
  const std::string member(order[at]->name());
  std::vector<AdapterPtr> rest(order.begin() + static_cast<std::ptrdiff_t>(at + 1), order.end());
  auto redial = [group, rest = std::move(rest), metadata = std::make_shared<const Metadata>(metadata), scope,
                 picks_before, failed, silent = order[at]]() -> asio::awaitable<StreamResult> {
    if (scope) scope->drop_picks_from(picks_before);
    if (failed) failed(silent, "it sent nothing back");
    auto dial = [](koru_common::OutboundAdapter& m, const Metadata& md) { return m.dial_tcp(md); };
    asio::awaitable<StreamResult> rest_dial =
        koru_common::dial::dial_via(group, dial_in_order<StreamResult>(group, rest, *metadata, dial, failed, true));
    if (!scope) co_return co_await std::move(rest_dial);
    co_return co_await koru_common::group::kGroupDialScope.scope(scope, std::move(rest_dial));
  };
  co_return std::make_unique<FirstAnswerStream>(executor, std::move(stream), std::move(redial), budget,
                                                std::move(group), member,
                                                deadline != nullptr ? deadline->time : nullptr);
}

// Dials the members of `order` in turn until one succeeds; otherwise the last
// one's error. A member whose dial failed has its picks taken back from the
// task's dial scope, so the scope names the member that carries the connection.
// With `watch`, a stream of a member with others after it watches for its
// first answer. A member with others after it has an equal share of what is
// left of the dial's deadline, so that a dial that hangs leaves the next ones
// their time. `failed` (may be empty) hears of each member that failed.
template <class R, class Dial>
asio::awaitable<R> dial_in_order(std::string group, std::vector<AdapterPtr> order, const Metadata& metadata,
                                 Dial dial, MemberFailed failed, bool watch) {
  using Clock = std::chrono::steady_clock;
  koru_common::GroupDialScope* scope = co_await koru_common::group::current_scope();
  const koru_common::dial::DialDeadline* outer = co_await koru_common::dial::kDialDeadline.get();
  // The shares are of the dial deadline's time, on its clock.
  const std::shared_ptr<koru_common::time::TimeSource> clock =
      outer != nullptr && outer->time ? outer->time : koru_common::time::steady_time_source();
  const Clock::time_point ends = outer != nullptr ? outer->at : clock->now() + koru_common::dial::kDefaultDialDeadline;
  for (std::size_t i = 0;; ++i) {
    const AdapterPtr member = order[i];
    const std::size_t picks_before = scope != nullptr ? scope->pick_count() : 0;
    co_await koru_common::group::record_pick(group, member, metadata);
    const std::size_t left = order.size() - i;
    std::optional<R> dialled;
    if (left == 1) {
      asio::awaitable<R> attempt = dial(*member, metadata);
      dialled.emplace(co_await std::move(attempt));
    } else {
      const Clock::time_point now = clock->now();
      const Clock::duration share = std::max(Clock::duration::zero(), ends - now) / static_cast<int>(left);
      asio::awaitable<R> bounded = koru_common::dial::kDialDeadline.scope(
          koru_common::dial::DialDeadline{now + share, share, false, clock},
          koru_common::dial::dial_via(std::string(member->name()), dial(*member, metadata)));
      dialled.emplace(co_await std::move(bounded));
    }
    R result = std::move(*dialled);
    // A dial cancelled from outside (its deadline, the client gone, a stop)
    // says nothing about the member and tries no other.
    if (!result) {
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return result;
    }
    if (result && watch && i + 1 < order.size()) {
      if constexpr (std::is_same_v<R, StreamResult>) {
        co_return co_await watch_first_answer(std::move(*result), group, order, i, metadata, picks_before,
                                              failed);
      }
    }
    if (!result && failed) failed(member, result.error().message());
    if (result || i + 1 == order.size()) co_return result;
    log::debug(kTarget, "member dial failed, trying the next member",
               {{"group", group}, {"member", std::string(member->name())}, {"error", result.error().message()}});
    if (scope != nullptr) scope->drop_picks_from(picks_before);
  }
}

}  // namespace

// A round of member tests: its executor (a strand, where its tests run and
// are cancelled) and one cancellation signal per worker.
struct GroupAdapter::Round {
  explicit Round(asio::any_io_executor ex) : executor(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> executor;
  std::atomic<bool> cancelled{false};
  std::vector<std::unique_ptr<asio::cancellation_signal>> workers;  // used on `executor` only
};

asio::awaitable<void> GroupAdapter::check_member(AdapterPtr member, const Round& round) {
  const auto started = now();
  auto delay = co_await health_check::url_test(*member, settings_.probe, settings_.time, settings_.probe_tls);
  if (round.cancelled.load()) co_return;  // a cancelled test says nothing about the member
  // The test answers a silence that was told before it started.
  bool silent = false;
  {
    std::lock_guard lock(check_mu_);
    const auto it = silences_.find(member->name());
    if (it != silences_.end() && it->second.pending && it->second.asked <= started) {
      it->second.pending = false;
      silent = true;
    }
  }
  const auto health = member->health_state();
  if (delay) {
    if (health) health->history.push(std::max<std::uint16_t>(*delay, 1));
    co_return;
  }
  const bool was_alive = health && health->history.alive();
  if (health) health->history.push(0);
  if (silent && was_alive) {
    warn_passed_over(*member, fmt::format("it sent nothing back, then its health check failed: {}",
                                          delay.error().message()));
    co_return;
  }
  log::debug(kTarget, "health check failed",
             {{"group", settings_.name},
              {"member", std::string(member->name())},
              {"error", delay.error().message()}});
}

bool GroupAdapter::round_due_locked() const {
  const auto interval = settings_.probe.interval;
  return !checking_ && (!last_check_ || (interval.count() > 0 && now() - *last_check_ >= interval));
}

bool GroupAdapter::checks_in_background() const noexcept {
  return probes() && !settings_.probe.lazy && settings_.probe.interval.count() > 0;
}

bool GroupAdapter::start_round(const asio::any_io_executor& executor, std::function<void()> ended) {
  {
    std::lock_guard lock(check_mu_);
    if (checking_) {
      if (ended) round_waiters_.push_back(std::move(ended));
      return false;
    }
    checking_ = true;
    if (ended) round_waiters_.push_back(std::move(ended));
    // The round starts without the caller's task-local values (a dial's
    // deadline and dial scope are not the round's).
    round_ = std::make_shared<Round>(koru_common::task::plain(executor));
  }
  // A group held by a shared_ptr stays alive until its round has ended.
  auto round = [](GroupAdapter* self, std::shared_ptr<Round> r) -> asio::awaitable<void> {
    co_await self->run_round(std::move(r));
  };
  std::shared_ptr<Round> started = round_;
  asio::co_spawn(started->executor, round(this, started),
                 [this, keep = weak_from_this().lock(), executor](std::exception_ptr) {
                   std::vector<std::function<void()>> waiters;
                   bool again = false;
                   {
                     std::lock_guard lock(check_mu_);
                     checking_ = false;
                     again = check_again_;
                     check_again_ = false;
                     round_.reset();
                     waiters.swap(round_waiters_);
                   }
                   for (auto& w : waiters) w();
                   if (again) start_round(executor, {});
                 });
  return true;
}

asio::awaitable<void> GroupAdapter::run_round(std::shared_ptr<Round> round) {
  // Several members at once, so that a round takes few timeouts at most.
  // Each worker takes the next member until none is left (or the round is
  // cancelled), then leaves a token in the channel.
  const auto began = now();
  const auto list = members();
  const std::size_t workers = std::min(list.size(), std::max<std::size_t>(settings_.check_concurrency, 1));
  auto done = std::make_shared<Tokens>(round->executor, workers);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t started = 0;
  for (; started < workers && !round->cancelled.load(); ++started) {
    auto worker = [](GroupAdapter* self, std::vector<AdapterPtr> all, std::shared_ptr<std::atomic<std::size_t>> at,
                     std::shared_ptr<Round> r) -> asio::awaitable<void> {
      for (std::size_t i = at->fetch_add(1); i < all.size() && !r->cancelled.load(); i = at->fetch_add(1))
        co_await self->check_member(all[i], *r);
    };
    round->workers.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(round->executor, worker(this, list, next, round),
                   asio::bind_cancellation_slot(round->workers.back()->slot(), [done](std::exception_ptr) {
                     done->try_send(asio::error_code{}, 0);
                   }));
  }
  for (std::size_t i = 0; i < started; ++i) {
    asio::error_code ec;
    co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (round->cancelled.load()) co_return;  // not a round: nothing is chosen or remembered
  checked(list);
  log::debug(kTarget, "health round ended",
             {{"group", settings_.name}, {"alive", std::to_string(alive_of(list).size())}});
  std::lock_guard lock(check_mu_);
  last_check_ = now();
  // A silence told before the round began was answered by its test, unless
  // the member is no longer listed: then it asks for nothing more.
  for (auto& entry : silences_)
    if (entry.second.asked <= began) entry.second.pending = false;
}

void GroupAdapter::reset() {
  std::shared_ptr<Round> round;
  {
    std::lock_guard lock(check_mu_);
    round = round_;
    check_again_ = false;
    // The checks silences asked for end with the round: later silences ask again.
    for (auto& entry : silences_) entry.second.pending = false;
  }
  if (!round || round->cancelled.exchange(true)) return;
  // Cancelled where the tests run; a worker not started yet sees the flag.
  asio::post(round->executor, [round] {
    for (const auto& worker : round->workers) worker->emit(asio::cancellation_type::all);
  });
}

asio::awaitable<void> GroupAdapter::round_ended() {
  auto ended = std::make_shared<Tokens>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(check_mu_);
    if (!checking_) co_return;
    round_waiters_.push_back([ended] { ended->try_send(asio::error_code{}, 0); });
  }
  asio::error_code ec;
  co_await ended->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> GroupAdapter::check_members() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Tokens>(ex, 1);
  start_round(ex, [ended] { ended->try_send(asio::error_code{}, 0); });
  asio::error_code ec;
  co_await ended->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> GroupAdapter::check_if_due() {
  if (!probes()) co_return;
  bool due = false;
  {
    std::lock_guard lock(check_mu_);
    due = round_due_locked();
  }
  if (due) co_await check_members();
}

bool GroupAdapter::start_check_if_due(const asio::any_io_executor& executor) {
  if (!probes()) return false;
  {
    std::lock_guard lock(check_mu_);
    if (!round_due_locked()) return false;
  }
  return start_round(executor, {});
}

asio::awaitable<void> GroupAdapter::keep_checking(std::weak_ptr<GroupAdapter> group) {
  std::chrono::steady_clock::duration interval{};
  std::shared_ptr<koru_common::time::TimeSource> time;
  {
    const auto self = group.lock();
    if (!self || !self->checks_in_background()) co_return;
    interval = self->settings_.probe.interval;
    time = self->settings_.time ? self->settings_.time : koru_common::time::steady_time_source();
  }
  koru_common::sync::Notify never;
  for (;;) {
    {
      const auto self = group.lock();
      if (!self) co_return;
      co_await self->check_members();
    }
    const auto at = koru_common::time::deadline_after(time->now(), interval);
    co_await time->wait_until(at, never);
    if (time->now() < at) co_return;  // cancelled before the next round was due
  }
}

std::vector<koru_common::task::TaskPtr> start_group_checks(const std::vector<AdapterPtr>& outbounds,
                                                           const asio::any_io_executor& executor) {
  std::vector<koru_common::task::TaskPtr> tasks;
  std::set<const GroupAdapter*> started;
  for (const auto& outbound : outbounds) {
    auto group = std::dynamic_pointer_cast<GroupAdapter>(outbound);
    if (!group || !group->checks_in_background() || !started.insert(group.get()).second) continue;
    tasks.push_back(koru_common::task::spawn(koru_common::task::plain(executor),
                                             GroupAdapter::keep_checking(std::move(group))));
  }
  return tasks;
}

asio::awaitable<bool> stop_outbounds(std::vector<AdapterPtr> outbounds, std::chrono::milliseconds wait,
                                     koru_common::time::TimeSource& time) {
  using namespace asio::experimental::awaitable_operators;
  // Every outbound once, the groups' members (and theirs) included.
  std::set<const koru_common::OutboundAdapter*> seen;
  std::vector<AdapterPtr> all;
  while (!outbounds.empty()) {
    AdapterPtr next = std::move(outbounds.back());
    outbounds.pop_back();
    if (!next || !seen.insert(next.get()).second) continue;
    if (const koru_common::GroupOutbound* group = koru_common::as_group(next.get()))
      for (auto& member : group->members()) outbounds.push_back(std::move(member));
    all.push_back(std::move(next));
  }
  std::vector<std::shared_ptr<GroupAdapter>> groups;
  for (const auto& outbound : all) {
    if (auto group = std::dynamic_pointer_cast<GroupAdapter>(outbound)) {
      group->reset();
      groups.push_back(std::move(group));
    }
  }
  bool clean = true;
  const auto limit = koru_common::time::deadline_after(time.now(), wait);
  for (const auto& group : groups) {
    auto ended = co_await (group->round_ended() || koru_common::time::sleep_until(time, limit));
    if (ended.index() == 1) {
      log::warn(kTarget, fmt::format("group '{}': its health round did not end within {} ms", group->name(),
                                     wait.count()));
      clean = false;
      break;
    }
  }
  for (const auto& outbound : all)
    if (!std::dynamic_pointer_cast<GroupAdapter>(outbound)) outbound->reset();
  co_return clean;
}

std::function<void(const AdapterPtr&, std::string_view)> GroupAdapter::failure_reporter(
    const asio::any_io_executor& executor) {
  if (!probes()) return {};
  // A connection may outlive its dial (a stream that moves on later): the
  // group is held weakly, and one that is gone hears nothing.
  return [group = weak_from_this(), self = this, executor = koru_common::task::plain(executor),
          held = !weak_from_this().expired()](const AdapterPtr& member, std::string_view why) {
    if (!held) {
      self->member_failed(member, executor, why);
      return;
    }
    if (const auto g = group.lock()) g->member_failed(member, executor, why);
  };
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> GroupAdapter::dial_tcp(const Metadata& metadata) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start_check_if_due(executor);
  // Once a round has told the members apart, a member's silence may be its
  // destination's (a slow server, one it cannot reach): only a failed dial
  // moves the connection on then.
  const bool watch = !first_round_ended();
  std::vector<AdapterPtr> order = dial_order(metadata);
  if (order.empty()) co_return fail(ProxyError::no_proxy_available());
  auto dial = [](koru_common::OutboundAdapter& member, const Metadata& m) { return member.dial_tcp(m); };
  asio::awaitable<Result<ProxyStreamPtr, ProxyError>> dialled = dial_in_order<Result<ProxyStreamPtr, ProxyError>>(
      settings_.name, std::move(order), metadata, dial, failure_reporter(executor), watch);
  co_return co_await std::move(dialled);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> GroupAdapter::dial_udp(const Metadata& metadata) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  start_check_if_due(executor);
  std::vector<AdapterPtr> order = dial_order(metadata);
  if (order.empty()) co_return fail(ProxyError::no_proxy_available());
  auto dial = [](koru_common::OutboundAdapter& member, const Metadata& m) { return member.dial_udp(m); };
  // A member whose UDP dial fails may carry TCP well (many carry no UDP):
  // it moves the dial on but marks nothing.
  asio::awaitable<Result<PacketConnPtr, ProxyError>> dialled =
      dial_in_order<Result<PacketConnPtr, ProxyError>>(settings_.name, std::move(order), metadata, dial, {}, false);
  co_return co_await std::move(dialled);
}

// ---- Selector ----------------------------------------------------------------

Selector::Selector(GroupSettings settings) : GroupAdapter(AdapterType::Selector, std::move(settings)) {
  const auto list = members();
  std::optional<std::string> saved;
  if (this->settings().selections) saved = this->settings().selections->selected(name());
  for (const auto& m : list) {
    if (saved && m->name() == *saved) {
      selected_ = *saved;
      break;
    }
  }
  if (selected_.empty() && !list.empty()) selected_ = std::string(list.front()->name());
}

Result<void, std::string> Selector::select(std::string_view member) {
  for (const auto& m : members()) {
    if (m->name() != member) continue;
    {
      std::lock_guard lock(mu_);
      selected_ = std::string(member);
    }
    if (settings().selections) settings().selections->save(name(), member);
    log::info(kTarget, "selector switched",
              {{"group", std::string(name())}, {"member", std::string(member)}});
    return {};
  }
  return fail(fmt::format("group '{}' has no member '{}'", name(), member));
}

std::string Selector::selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

AdapterPtr Selector::choose(const std::vector<AdapterPtr>& members, const Metadata&, bool) const {
  const std::string chosen = selected();
  for (const auto& m : members)
    if (m->name() == chosen) return m;
  return members.front();
}

// ---- UrlTest -----------------------------------------------------------------

UrlTest::UrlTest(GroupSettings settings) : GroupAdapter(AdapterType::URLTest, std::move(settings)) {}

std::string UrlTest::fastest() const {
  std::lock_guard lock(mu_);
  return fastest_;
}

void UrlTest::checked(const std::vector<AdapterPtr>& members) {
  AdapterPtr best;
  std::uint32_t best_delay = std::numeric_limits<std::uint32_t>::max();
  for (const auto& m : members) {
    const auto d = last_delay(*m);
    if (d && alive(*m) && *d < best_delay) {
      best = m;
      best_delay = *d;
    }
  }
  std::lock_guard lock(mu_);
  if (!best) return;
  for (const auto& m : members) {
    if (m->name() != fastest_) continue;
    const auto current = last_delay(*m);
    // The member in use stays unless another is faster by more than the tolerance.
    if (current && alive(*m) && best_delay + settings().tolerance >= *current) return;
  }
  if (fastest_ != best->name()) {
    log::info(kTarget, "url-test switched",
              {{"group", std::string(name())}, {"member", std::string(best->name())}});
  }
  fastest_ = std::string(best->name());
}

AdapterPtr UrlTest::choose(const std::vector<AdapterPtr>& members, const Metadata&, bool) const {
  const std::string chosen = fastest();
  for (const auto& m : members)
    if (m->name() == chosen && alive(*m)) return m;
  for (const auto& m : members)
    if (alive(*m)) return m;
  return members.front();
}

// ---- Fallback ----------------------------------------------------------------

Fallback::Fallback(GroupSettings settings) : GroupAdapter(AdapterType::Fallback, std::move(settings)) {}

AdapterPtr Fallback::choose(const std::vector<AdapterPtr>& members, const Metadata&, bool) const {
  for (const auto& m : members)
    if (alive(*m)) return m;
  return members.front();
}

// ---- LoadBalance -------------------------------------------------------------

LoadBalance::LoadBalance(GroupSettings settings)
    : GroupAdapter(AdapterType::LoadBalance, std::move(settings)) {}

AdapterPtr LoadBalance::choose(const std::vector<AdapterPtr>& members, const Metadata& metadata,
                               bool advance) const {
  std::vector<AdapterPtr> live = alive_of(members);
  if (live.empty()) live = members;
  if (!settings().consistent_hashing) {
    const std::uint64_t turn = advance ? next_.fetch_add(1) : next_.load();
    return live[turn % live.size()];
  }
  // Hashed over the whole list so that a member going down moves only its own
  // destinations; a dead pick is hashed again with the next seed.
  const std::string key = hash_key(metadata);
  for (std::uint64_t seed = 0; seed < members.size(); ++seed) {
    const auto& m = members[jump_hash(hash_text(key, seed), members.size())];
    if (alive(*m)) return m;
  }
  return live.front();
}

// ---- RelayGroup --------------------------------------------------------------

Result<std::shared_ptr<RelayGroup>, std::string> RelayGroup::create(std::string name,
                                                                    std::vector<AdapterPtr> hops) {
  if (hops.size() < 2)
    return fail(fmt::format("relay group '{}' needs at least 2 hops ({})", name, hops.size()));
  return std::shared_ptr<RelayGroup>(new RelayGroup(std::move(name), std::move(hops)));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> RelayGroup::dial_tcp(const Metadata& metadata) {
  co_return co_await relay::dial_tcp(hops_, nullptr, metadata);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> RelayGroup::dial_udp(const Metadata&) {
  co_return fail(ProxyError::udp_not_supported_by_relay());
}

bool RelayGroup::member_alive(const koru_common::OutboundAdapter& member) const { return alive(member); }

}  // namespace koru_proxy
