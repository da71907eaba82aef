#include <koru_dns/dns_cache.hpp>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <koru_common/log.hpp>

namespace koru_dns::cache {
namespace {

constexpr std::uint8_t kV4 = 1;
constexpr std::uint8_t kV6 = 2;
constexpr std::chrono::seconds kReverseFloor{600};

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string octets(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = ip.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

bool of_family(const asio::ip::address& ip, std::uint8_t bit) { return bit == kV4 ? ip.is_v4() : ip.is_v6(); }

AnswerKind kind_of(std::uint8_t kinds, std::uint8_t bit) {
  return static_cast<AnswerKind>((bit == kV4 ? kinds : kinds >> 2) & 3);
}

void set_kind(std::uint8_t& kinds, std::uint8_t bit, AnswerKind kind) {
  const int shift = bit == kV4 ? 0 : 2;
  kinds = static_cast<std::uint8_t>((kinds & ~(3 << shift)) | (static_cast<int>(kind) << shift));
}

}  // namespace

template <class K, class V, class Hash, class Eq>
template <class Key>
V* DnsCache::Lru<K, V, Hash, Eq>::find(const Key& key) {
  auto it = index.find(key);
  if (it == index.end()) return nullptr;
  order.splice(order.begin(), order, it->second);
  return &it->second->second;
}

template <class K, class V, class Hash, class Eq>
void DnsCache::Lru<K, V, Hash, Eq>::put(K key, V value, std::size_t limit) {
  if (auto it = index.find(key); it != index.end()) {
    it->second->second = std::move(value);
    order.splice(order.begin(), order, it->second);
  } else {
    order.emplace_front(key, std::move(value));
    index.emplace(std::move(key), order.begin());
  }
  if (order.size() > limit) {
    index.erase(order.back().first);
    order.pop_back();
  }
}

template <class K, class V, class Hash, class Eq>
template <class Key>
void DnsCache::Lru<K, V, Hash, Eq>::erase(const Key& key) {
  auto it = index.find(key);
  if (it == index.end()) return;
  order.erase(it->second);
  index.erase(it);
}

DnsCache::DnsCache(std::size_t capacity, std::shared_ptr<koru_common::time::TimeSource> time)
    : time_(time ? std::move(time) : koru_common::time::steady_time_source()) {
  const std::size_t c = capacity < 17 ? 16 : capacity;
  std::size_t r = capacity > std::numeric_limits<std::size_t>::max() / 4
                      ? std::numeric_limits<std::size_t>::max()
                      : capacity * 4;
  if (r < 17) r = 16;
  forward_limit_ = std::max<std::size_t>(c / kShards, 8);
  reverse_limit_ = std::max<std::size_t>(r / kShards, 16);
}

std::size_t DnsCache::shard_of(std::string_view key) noexcept {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h & 15u;
}

std::optional<CachedLookup> DnsCache::lookup(std::string_view name) const {
  const std::string key = lowered(name);
  const ForwardShard& shard = forward_[shard_of(key)];
  std::lock_guard lock(shard.mu);
  Entry* e = shard.map.find(key);
  if (e == nullptr) return std::nullopt;
  const Clock::time_point t = now();
  const bool v4_live = (e->present & kV4) && t < e->v4_expires;
  const bool v6_live = (e->present & kV6) && t < e->v6_expires;
  if (!v4_live && !v6_live) {
    shard.map.erase(key);
    return std::nullopt;
  }
  CachedLookup out;
  std::optional<Clock::duration> ttl;
  const auto view = [&](std::uint8_t bit, bool live, Clock::time_point expires, CachedFamily& family) {
    if (!live) return;
    family.remaining = expires - t;
    switch (kind_of(e->kinds, bit)) {
      case AnswerKind::NxDomain:
        family.kind = CachedFamily::Kind::NxDomain;
        return;
      case AnswerKind::NoData:
        family.kind = CachedFamily::Kind::NoData;
        return;
      case AnswerKind::Addresses:
        break;
    }
    for (const auto& ip : e->addresses)
      if (of_family(ip, bit)) family.addresses.push_back(ip);
    if (family.addresses.empty()) {
      family.kind = CachedFamily::Kind::NoData;
      return;
    }
    family.kind = CachedFamily::Kind::Addresses;
    ttl = ttl ? std::min(*ttl, family.remaining) : family.remaining;
    out.addresses.insert(out.addresses.end(), family.addresses.begin(), family.addresses.end());
  };
  view(kV4, v4_live, e->v4_expires, out.v4);
  view(kV6, v6_live, e->v6_expires, out.v6);
  out.ttl = ttl.value_or(Clock::duration::zero());
  return out;
}

DnsCache::FamilyProbe DnsCache::probe(std::string_view name, bool v6) const {
  std::array<char, 255> room;
  std::string spilled;
  std::string_view key;
  if (name.size() <= room.size()) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      room[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    key = std::string_view(room.data(), name.size());
  } else {
    spilled = lowered(name);
    key = spilled;
  }
  const ForwardShard& shard = forward_[shard_of(key)];
  std::lock_guard lock(shard.mu);
  Entry* e = shard.map.find(key);
  FamilyProbe out;
  if (e == nullptr) return out;
  const Clock::time_point t = now();
  const bool v4_live = (e->present & kV4) && t < e->v4_expires;
  const bool v6_live = (e->present & kV6) && t < e->v6_expires;
  if (!v4_live && !v6_live) {
    shard.map.erase(key);
    return out;
  }
  const std::uint8_t bit = v6 ? kV6 : kV4;
  if (!(v6 ? v6_live : v4_live)) return out;
  out.remaining = (v6 ? e->v6_expires : e->v4_expires) - t;
  switch (kind_of(e->kinds, bit)) {
    case AnswerKind::NxDomain:
      out.kind = CachedFamily::Kind::NxDomain;
      return out;
    case AnswerKind::NoData:
      out.kind = CachedFamily::Kind::NoData;
      return out;
    case AnswerKind::Addresses:
      break;
  }
  const auto it = std::find_if(e->addresses.begin(), e->addresses.end(),
                               [bit](const asio::ip::address& ip) { return of_family(ip, bit); });
  if (it == e->addresses.end()) {
    out.kind = CachedFamily::Kind::NoData;
    return out;
  }
  out.kind = CachedFamily::Kind::Addresses;
  out.first = *it;
  return out;
}

void DnsCache::lookup_merge(std::string_view name, resolver::QueryFamilies family, AnswerKind kind,
                            std::vector<asio::ip::address> addresses, resolver::Ttl ttl,
                            std::string_view source) {
  if (family.bits != kV4 && family.bits != kV6) {
    koru_common::log::warn(
        "koru_dns::cache",
        fmt::format("merge_family requires a single family (IPV4/IPV6), got {}; refusing to merge",
                    family.debug_text()));
    return;
  }
  const std::uint8_t f = family.bits;
  const std::uint8_t o = f == kV4 ? kV6 : kV4;
  const Clock::time_point t = now();
  const Clock::time_point expires = t + std::chrono::duration_cast<Clock::duration>(ttl);
  const Clock::time_point reverse_expires =
      t + std::chrono::duration_cast<Clock::duration>(std::max<resolver::Ttl>(ttl, kReverseFloor));
  std::string key = lowered(name);
  auto shared_name = std::make_shared<const std::string>(key);

  for (const auto& ip : addresses) {
    ReverseShard& shard = reverse_[shard_of(octets(ip))];
    std::lock_guard lock(shard.mu);
    shard.map.put(ip, Reverse{shared_name, reverse_expires}, reverse_limit_);
  }

  ForwardShard& shard = forward_[shard_of(key)];
  std::lock_guard lock(shard.mu);
  Entry next;
  next.present = f;
  set_kind(next.kinds, f, kind);
  (f == kV4 ? next.v4_expires : next.v6_expires) = expires;
  next.source = std::make_shared<const std::string>(source);
  if (Entry* e = shard.map.find(key)) {
    const Clock::time_point e_f_expires = f == kV4 ? e->v4_expires : e->v6_expires;
    const bool f_live = (e->present & f) && t < e_f_expires;
    std::vector<asio::ip::address> candidates;
    for (const auto& ip : e->addresses)
      if (of_family(ip, f)) candidates.push_back(ip);
    if (addresses.empty() && kind == AnswerKind::NoData && f_live &&
        (kind_of(e->kinds, f) == AnswerKind::NxDomain || !candidates.empty())) {
      next.addresses = candidates;
      set_kind(next.kinds, f, candidates.empty() ? AnswerKind::NxDomain : AnswerKind::Addresses);
      (f == kV4 ? next.v4_expires : next.v6_expires) = e_f_expires;
    }
    const Clock::time_point e_o_expires = o == kV4 ? e->v4_expires : e->v6_expires;
    if ((e->present & o) && t < e_o_expires) {
      for (const auto& ip : e->addresses)
        if (of_family(ip, o)) next.addresses.push_back(ip);
      next.present |= o;
      set_kind(next.kinds, o, kind_of(e->kinds, o));
      (o == kV4 ? next.v4_expires : next.v6_expires) = e_o_expires;
    }
  }
  for (auto& ip : addresses) next.addresses.push_back(ip);
  std::vector<asio::ip::address> unique;
  unique.reserve(next.addresses.size());
  for (const auto& ip : next.addresses)
    if (std::find(unique.begin(), unique.end(), ip) == unique.end()) unique.push_back(ip);
  next.addresses = std::move(unique);
  next.addresses.shrink_to_fit();
  shard.map.put(std::move(key), std::move(next), forward_limit_);
}

std::optional<std::string> DnsCache::lookup_address(const asio::ip::address& ip) const {
  const ReverseShard& shard = reverse_[shard_of(octets(ip))];
  std::lock_guard lock(shard.mu);
  Reverse* r = shard.map.find(ip);
  if (r == nullptr) return std::nullopt;
  if (!(now() < r->expires)) {
    shard.map.erase(ip);
    return std::nullopt;
  }
  return *r->name;
}

}  // namespace koru_dns::cache
