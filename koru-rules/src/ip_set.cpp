/*
 * Turns CIDR networks into sorted, non-overlapping address ranges and answers membership by binary
 * search. The builder widens each network to a first and last address, joins it to the previous
 * one where they touch, and on build sorts and merges the rest. The result holds starts and ends
 * in parallel arrays, one pair per address family, where equal indexes belong together. Lookups
 * depend on that order and on the ranges being disjoint.
 */
#include "koru_rules/ip_set.hpp"

#include <algorithm>

namespace koru_rules {
namespace {

template <class T>
void push_range(std::vector<std::pair<T, T>>& list, T from, T to) {
  if (!list.empty()) {
    auto& last = list.back();
    // in-order neighbour: overlapping or adjacent (from <= last.to + 1, without overflow)
    if (from >= last.first && (from <= last.second || from - last.second == 1)) {
      if (to > last.second) last.second = to;
      return;
    }
  }
  list.emplace_back(from, to);
}

template <class T>
void merge_into(std::vector<std::pair<T, T>>& ranges, std::vector<T>& starts, std::vector<T>& ends) {
  std::sort(ranges.begin(), ranges.end());
  // Compacts in place: out never exceeds i, so no unread range is overwritten.
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (out > 0) {
      auto& cur = ranges[out - 1];
      if (ranges[i].first <= cur.second || ranges[i].first - cur.second == 1) {
        if (ranges[i].second > cur.second) cur.second = ranges[i].second;
        continue;
      }
    }
    ranges[out++] = ranges[i];
  }
  starts.resize(out);
  ends.resize(out);
  for (std::size_t i = 0; i < out; ++i) {
    starts[i] = ranges[i].first;
    ends[i] = ranges[i].second;
  }
  starts.shrink_to_fit();
  ends.shrink_to_fit();
}

template <class T>
bool find(const std::vector<T>& starts, const std::vector<T>& ends, T address) noexcept {
  // Finds the first start above the address; the range before it is the only candidate. With
  // starts {10, 50} and ends {20, 60}, address 25 leads to the range 10-20 and fails.
  auto it = std::upper_bound(starts.begin(), starts.end(), address);
  if (it == starts.begin()) return false;
  return ends[static_cast<std::size_t>(it - starts.begin()) - 1] >= address;
}

}  // namespace

std::uint32_t v4_value(const asio::ip::address_v4& a) noexcept { return a.to_uint(); }

u128 v6_value(std::span<const std::uint8_t, 16> bytes) noexcept {
  u128 v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

u128 v6_value(const asio::ip::address_v6& a) noexcept {
  const auto bytes = a.to_bytes();
  return v6_value(std::span<const std::uint8_t, 16>(bytes.data(), 16));
}

bool IpRangeSetBuilder::push_v4(std::uint32_t address, unsigned prefix) {
  if (prefix > 32) return false;
  // Host bits of the network: prefix 24 gives 0xFF. Prefix 32 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  const std::uint32_t host = prefix == 0 ? 0xFFFFFFFFu : (prefix == 32 ? 0u : (0xFFFFFFFFu >> prefix));
  push_range(v4_, address & ~host, address | host);
  // Counts accepted networks, including those just merged into a neighbour.
  ++entries_;
  return true;
}

bool IpRangeSetBuilder::push_v6(u128 address, unsigned prefix) {
  if (prefix > 128) return false;
  const u128 all = ~u128{0};
  const u128 host = prefix == 0 ? all : (prefix == 128 ? u128{0} : (all >> prefix));
  push_range(v6_, address & ~host, address | host);
  ++entries_;
  return true;
}

// Takes the bytes in network order, the highest first. A length other than 4 or 16 is refused with
// false, as is a prefix too long for the family.
bool IpRangeSetBuilder::push_cidr(std::span<const std::uint8_t> address, unsigned prefix) {
  if (address.size() == 4) {
    const std::uint32_t v = (std::uint32_t(address[0]) << 24) | (std::uint32_t(address[1]) << 16) |
                            (std::uint32_t(address[2]) << 8) | address[3];
    return push_v4(v, prefix);
  }
  if (address.size() == 16) return push_v6(v6_value(address.first<16>()), prefix);
  return false;
}

bool IpRangeSetBuilder::push_cidr(const asio::ip::address& address, unsigned prefix) {
  if (address.is_v4()) return push_v4(v4_value(address.to_v4()), prefix);
  return push_v6(v6_value(address.to_v6()), prefix);
}

IpRangeSet IpRangeSetBuilder::build() && {
  IpRangeSet set;
  merge_into(v4_, set.v4_starts_, set.v4_ends_);
  merge_into(v6_, set.v6_starts_, set.v6_ends_);
  v4_ = {};
  v6_ = {};
  return set;
}

bool IpRangeSet::contains_v4(std::uint32_t address) const noexcept {
  return find(v4_starts_, v4_ends_, address);
}
bool IpRangeSet::contains_v6(u128 address) const noexcept { return find(v6_starts_, v6_ends_, address); }

// An IPv4-mapped IPv6 address is looked up among the IPv6 ranges; a caller wanting the IPv4 answer
// unmaps it first, as chosen_ip does.
bool IpRangeSet::contains(const asio::ip::address& address) const noexcept {
  if (address.is_v4()) return contains_v4(v4_value(address.to_v4()));
  return contains_v6(v6_value(address.to_v6()));
}

std::size_t IpRangeSet::memory_bytes() const noexcept {
  return (v4_starts_.capacity() + v4_ends_.capacity()) * 4 +
         (v6_starts_.capacity() + v6_ends_.capacity()) * 16;
}

}  // namespace koru_rules
