#include <koru_proxy/groups.hpp>

#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_proxy/relay.hpp>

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
    : type_(type), settings_(std::move(settings)), chain_(true, settings_.now) {}

std::chrono::steady_clock::time_point GroupAdapter::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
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

AdapterPtr GroupAdapter::pick_for_dial(const Metadata& metadata) const {
  auto list = members();
  if (list.empty()) return nullptr;
  // A member marked down for this target by earlier chained dials is passed
  // over while another one remains.
  if (const auto target = koru_common::chain_target_of(metadata)) {
    std::vector<AdapterPtr> usable;
    for (const auto& m : list)
      if (!chain_.is_member_down(*target, m->name())) usable.push_back(m);
    if (!usable.empty() && usable.size() != list.size()) list = std::move(usable);
  }
  return choose(list, metadata, true);
}

asio::awaitable<void> GroupAdapter::check_member(AdapterPtr member) {
  auto delay = co_await health_check::url_test(*member, settings_.probe, settings_.now, settings_.probe_tls);
  const auto health = member->health_state();
  if (delay) {
    if (health) health->history.push(std::max<std::uint16_t>(*delay, 1));
    co_return;
  }
  if (health) health->history.push(0);
  log::debug(kTarget, "health check failed",
             {{"group", settings_.name}, {"member", std::string(member->name())},
              {"error", delay.error().message()}});
}

asio::awaitable<void> GroupAdapter::check_members() {
  {
    std::lock_guard lock(check_mu_);
    if (checking_) co_return;
    checking_ = true;
  }
  // Several members at once, so that a check takes few timeouts at most.
  // Each worker takes the next member until none is left, then leaves a
  // token in the channel.
  const auto list = members();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(list.size(), std::max<std::size_t>(settings_.check_concurrency, 1));
  using Done = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  auto done = std::make_shared<Done>(ex, workers);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t w = 0; w < workers; ++w) {
    auto worker = [](GroupAdapter* self, std::vector<AdapterPtr> all,
                     std::shared_ptr<std::atomic<std::size_t>> at) -> asio::awaitable<void> {
      for (std::size_t i = at->fetch_add(1); i < all.size(); i = at->fetch_add(1))
        co_await self->check_member(all[i]);
    };
    asio::co_spawn(ex, worker(this, list, next),
                   [done](std::exception_ptr) { done->try_send(asio::error_code{}, 0); });
  }
  for (std::size_t i = 0; i < workers; ++i) {
    asio::error_code ec;
    co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  checked(list);
  std::lock_guard lock(check_mu_);
  last_check_ = now();
  checking_ = false;
}

asio::awaitable<void> GroupAdapter::check_if_due() {
  if (!probes()) co_return;
  bool due = false;
  {
    std::lock_guard lock(check_mu_);
    const auto interval = settings_.probe.interval;
    due = !checking_ && (!last_check_ || (interval.count() > 0 && now() - *last_check_ >= interval));
  }
  if (due) co_await check_members();
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> GroupAdapter::dial_tcp(const Metadata& metadata) {
  co_await check_if_due();
  const AdapterPtr member = pick_for_dial(metadata);
  if (!member) co_return fail(ProxyError::no_proxy_available());
  co_await koru_common::group::record_pick(settings_.name, member->name(), metadata);
  co_return co_await member->dial_tcp(metadata);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> GroupAdapter::dial_udp(const Metadata& metadata) {
  co_await check_if_due();
  const AdapterPtr member = pick_for_dial(metadata);
  if (!member) co_return fail(ProxyError::no_proxy_available());
  co_await koru_common::group::record_pick(settings_.name, member->name(), metadata);
  co_return co_await member->dial_udp(metadata);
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
    log::info(kTarget, "selector switched", {{"group", std::string(name())}, {"member", std::string(member)}});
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
