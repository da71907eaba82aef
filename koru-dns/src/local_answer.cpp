/*
 * Decides address answers by asking sources in turn, each of which settles the question or hands
 * it on; the cache comes last and falls back to Forward. Response rules play no part in answer_v4
 * and answer_v6, so a caller that wants them applied has to consult match_response_rule itself.
 * Nothing is kept here between calls, but answering from a pool may allocate an address in it,
 * whereas predicting with answers_with_fake_ip does not.
 */
#include "local_answer.hpp"

#include <algorithm>

#include "hosts.hpp"

namespace koru_dns::local_answer {

namespace {

using resolver::EnhancedMode;
using resolver::ResponseAction;

bool fake_ip_mode(const LocalView& v) { return v.mode == EnhancedMode::FakeIp && v.fake_ip != nullptr; }

bool skipped(const LocalView& v, std::string_view name) {
  return v.fake_ip != nullptr && v.fake_ip->skips(name);
}

// Tests for presence alone: an alias, or an entry without an address of the wanted family, counts
// too.
bool has_hosts_entry(const LocalView& v, std::string_view name) {
  return v.use_hosts && v.hosts != nullptr && v.hosts->contains(name);
}

// The outcome of the hosts step for one family: an answer, or go on.
std::optional<LocalAnswer> from_hosts(const LocalView& v, std::string_view name, bool v6) {
  if (!v.use_hosts || v.hosts == nullptr) return std::nullopt;
  hosts::HostsMatch match = hosts::follow_alias_chain(*v.hosts, name);
  // With a -> b in the table and no entry for b, the answer is Forward{"b"}, and neither the pool
  // nor the cache is asked about b.
  if (auto* dangling = std::get_if<hosts::DanglingName>(&match)) return Forward{std::move(dangling->name)};
  if (auto* list = std::get_if<const std::vector<asio::ip::address>*>(&match)) {
    auto it = std::find_if((*list)->begin(), (*list)->end(),
                           [v6](const asio::ip::address& ip) { return ip.is_v6() == v6; });
    // A host listed with IPv4 addresses alone answers AAAA with NoData, so upstream addresses
    // never mix with the table's.
    if (it == (*list)->end()) return NoData{};
    return Address{kHostsTtl, *it};
  }
  // Reached when the name has no entry or its alias chain is too long; the next source then
  // decides.
  return std::nullopt;
}

LocalAnswer from_cache(const LocalView& v, std::string_view name, bool v6) {
  if (v.cache == nullptr) return Forward{std::string(name)};
  CacheProbe probe = v.cache->probe(name, v6);
  if (auto* hit = std::get_if<CachedAddresses>(&probe)) return Address{hit->remaining, hit->first};
  if (std::holds_alternative<NoData>(probe)) return NoData{};
  if (std::holds_alternative<NxDomain>(probe)) return NxDomain{};
  return Forward{std::string(name)};
}

}  // namespace

std::optional<std::vector<asio::ip::address>> hosts_addresses(const LocalView& view, std::string_view name) {
  if (!view.use_hosts || view.hosts == nullptr) return std::nullopt;
  hosts::HostsMatch match = hosts::follow_alias_chain(*view.hosts, name);
  if (auto* list = std::get_if<const std::vector<asio::ip::address>*>(&match)) return **list;
  return std::nullopt;
}

LocalAnswer answer_v4(const LocalView& view, std::string_view name) {
  if (auto answer = from_hosts(view, name, false)) return std::move(*answer);
  // The filter is asked first because lookup_or_allocate would give a skipped name a mapping.
  if (fake_ip_mode(view) && view.fake_ip->v4 && !skipped(view, name))
    return Address{view.fake_ip_ttl, view.fake_ip->v4->lookup_or_allocate(name)};
  return from_cache(view, name, false);
}

LocalAnswer answer_v6(const LocalView& view, std::string_view name) {
  // Comes before the hosts step, so with IPv6 off even a listed IPv6 address is not returned.
  if (!view.ipv6) return NoData{};
  if (auto answer = from_hosts(view, name, true)) return std::move(*answer);
  if (fake_ip_mode(view) && !skipped(view, name)) {
    if (view.fake_ip->v6) return Address{view.fake_ip_ttl, view.fake_ip->v6->lookup_or_allocate(name)};
    // The client then uses the fake IPv4 address.
    if (view.fake_ip->v4) return NoData{};
  }
  return from_cache(view, name, true);
}

const resolver::ResponseRule* match_response_rule(const LocalView& view, std::string_view name,
                                                  std::uint16_t qtype) {
  if (view.response_rules == nullptr) return nullptr;
  if ((qtype == kTypeA || qtype == kTypeAaaa) && has_hosts_entry(view, name)) return nullptr;
  for (const resolver::ResponseRule& rule : *view.response_rules) {
    const bool type_ok =
        rule.types.empty() || std::find(rule.types.begin(), rule.types.end(), qtype) != rule.types.end();
    // A rule without a condition matches no name.
    if (type_ok && rule.condition && rule.condition->matches(name)) return &rule;
  }
  return nullptr;
}

bool answers_with_fake_ip(const LocalView& view, std::string_view name) {
  if (view.mode != EnhancedMode::FakeIp) return false;
  if (has_hosts_entry(view, name)) return false;
  const bool has_v4 = view.fake_ip != nullptr && view.fake_ip->v4;
  const bool has_v6 = view.fake_ip != nullptr && view.fake_ip->v6;
  const bool faked = !skipped(view, name);
  if (view.response_rules == nullptr || view.response_rules->empty()) return (has_v4 || has_v6) && faked;
  const auto decides = [&](std::uint16_t qtype, bool pool_ok) -> std::optional<bool> {
    const resolver::ResponseRule* rule = match_response_rule(view, name, qtype);
    if (rule != nullptr && rule->action == ResponseAction::FakeIp) return true;
    // Rules with other actions settle the type without a fake address, so the pool does not count
    // for it.
    if (rule == nullptr || rule->action == ResponseAction::Forward) {
      if (pool_ok && faked) return true;
    }
    return std::nullopt;
  };
  if (decides(kTypeA, has_v4)) return true;
  // An IPv4 pool alone is enough for AAAA, since answer_v6 then replies NoData instead of going
  // upstream.
  if (decides(kTypeAaaa, view.ipv6 && (has_v4 || has_v6))) return true;
  return false;
}

}  // namespace koru_dns::local_answer
