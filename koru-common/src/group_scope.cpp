#include "koru_common/group_scope.hpp"

#include <asio/ip/address.hpp>

namespace koru_common {

const GroupOutbound* as_group(const OutboundAdapter* adapter) noexcept {
  return dynamic_cast<const GroupOutbound*>(adapter);
}

GroupOutbound* as_group(OutboundAdapter* adapter) noexcept { return dynamic_cast<GroupOutbound*>(adapter); }

std::optional<chain_health::ChainTargetKey> chain_target_of(const Metadata& metadata) {
  const std::optional<Address> remote = metadata.remote_address();
  if (!remote) return std::nullopt;
  if (const SocketAddr* socket = remote->socket_addr())
    return chain_health::SocketTarget{socket->ip, socket->port, 0};
  const Address::Domain* domain = remote->domain();
  return chain_health::HostTarget{std::string(domain->name.view()), domain->port};
}

std::string GroupDialScope::dialled() const {
  std::lock_guard lock(mu_);
  return dialled_;
}

void GroupDialScope::set_dialled(std::string name) {
  std::lock_guard lock(mu_);
  dialled_ = std::move(name);
}

void GroupDialScope::record_pick(std::string_view group, std::string_view member,
                                 std::optional<chain_health::ChainTargetKey> target, AdapterPtr outbound) {
  std::lock_guard lock(mu_);
  picks_.push_back(Pick{std::string(group), std::string(member), std::move(target), std::move(outbound)});
}

std::vector<GroupDialScope::Pick> GroupDialScope::picks() const {
  std::lock_guard lock(mu_);
  return picks_;
}

std::optional<GroupDialScope::Pick> GroupDialScope::last_pick_of(std::string_view group) const {
  std::lock_guard lock(mu_);
  for (auto it = picks_.rbegin(); it != picks_.rend(); ++it)
    if (it->group == group) return *it;
  return std::nullopt;
}

std::vector<std::string> GroupDialScope::chain() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(picks_.size());
  for (const auto& pick : picks_) out.push_back(pick.member);
  return out;
}

std::size_t GroupDialScope::pick_count() const {
  std::lock_guard lock(mu_);
  return picks_.size();
}

void GroupDialScope::drop_picks_from(std::size_t count) {
  std::lock_guard lock(mu_);
  if (count < picks_.size()) picks_.resize(count);
}

std::optional<std::string> GroupDialScope::take_member() {
  std::lock_guard lock(mu_);
  std::optional<std::string> out;
  for (const auto& pick : picks_) {
    if (pick.group == dialled_) {
      out = pick.member;
      break;
    }
  }
  if (!out && !picks_.empty()) out = picks_.front().member;
  picks_.clear();
  return out;
}

void GroupDialScope::record_outbound(AdapterPtr outbound) {
  std::lock_guard lock(mu_);
  outbound_ = std::move(outbound);
}

AdapterPtr GroupDialScope::outbound() const {
  std::lock_guard lock(mu_);
  return outbound_;
}

void GroupDialScope::mark_failed() {
  std::lock_guard lock(mu_);
  failed_ = true;
}

bool GroupDialScope::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

namespace group {

asio::awaitable<GroupDialScope*> current_scope() {
  const GroupDialScopePtr* slot = co_await kGroupDialScope.get();
  co_return slot == nullptr ? nullptr : slot->get();
}

asio::awaitable<void> record_pick(std::string_view group, std::string_view member, const Metadata& metadata) {
  if (GroupDialScope* scope = co_await current_scope())
    scope->record_pick(group, member, chain_target_of(metadata));
}

asio::awaitable<void> record_pick(std::string_view group, const AdapterPtr& member, const Metadata& metadata) {
  if (GroupDialScope* scope = co_await current_scope())
    scope->record_pick(group, member->name(), chain_target_of(metadata), member);
}

bool alive_members(const AdapterPtr& outbound) {
  const GroupOutbound* g = as_group(outbound.get());
  if (g == nullptr) return false;
  for (const auto& member : g->members())
    if (member && g->member_alive(*member)) return true;
  return false;
}

asio::awaitable<bool> record_chain_result(const AdapterPtr& outbound) {
  const GroupOutbound* g = as_group(outbound.get());
  if (g == nullptr || g->chain_health() == nullptr) co_return false;
  GroupDialScope* scope = co_await current_scope();
  if (scope == nullptr) co_return false;
  const std::optional<GroupDialScope::Pick> pick = scope->last_pick_of(outbound->name());
  if (!pick || !pick->target) co_return false;
  chain_health::ChainHealth& health = *g->chain_health();
  const bool target_at_fault = health.record_result(*pick->target, pick->member);
  if (!target_at_fault) health.mark_down(*pick->target, pick->member, std::nullopt, "dial failed");
  co_return true;
}

void tell_member_silent(const AdapterPtr& dialled, const GroupDialScope& scope,
                        const asio::any_io_executor& executor) {
  if (!dialled) return;
  // Each pick is of the adapter the one before it picked (the dialled
  // adapter for the first): the last such pick is the innermost group's.
  GroupOutbound* innermost = nullptr;
  AdapterPtr member;
  AdapterPtr holder = dialled;
  for (const GroupDialScope::Pick& pick : scope.picks()) {
    if (!holder || !pick.outbound || holder->name() != pick.group) break;
    GroupOutbound* g = as_group(holder.get());
    if (g == nullptr) break;
    innermost = g;
    member = pick.outbound;
    holder = pick.outbound;
  }
  if (innermost != nullptr) innermost->member_went_silent(member, executor);
}

asio::awaitable<void> mark_scope_failed() {
  if (GroupDialScope* scope = co_await current_scope()) scope->mark_failed();
}

asio::awaitable<IoResult<DialerPick>> with_dial_scope(const std::weak_ptr<const ProxyRegistry>& registry,
                                                      std::string_view proxy_name) {
  Result<AdapterPtr, ProxyError> found = proxy_registry_lookup(registry, proxy_name);
  if (!found) co_return fail(IoError(IoErrorKind::Other, found.error().text()));
  std::shared_ptr<TrafficSink> sink;
  if (const auto live = registry.lock()) sink = live->traffic_sink();
  if (GroupDialScope* scope = co_await current_scope()) scope->record_outbound(*found);
  co_return DialerPick{std::move(*found), std::move(sink)};
}

}  // namespace group
}  // namespace koru_common
