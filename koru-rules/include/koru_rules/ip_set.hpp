#pragma once
// IpRangeSet: CIDR blocks merged into sorted, disjoint, non-adjacent inclusive
// ranges, IPv4 and IPv6 kept apart, answered by one binary search. Filled
// through an IpRangeSetBuilder while a payload is read, read-only afterwards.
//
//   koru_rules::IpRangeSetBuilder b;
//   b.push_cidr(asio::ip::make_address("10.0.0.0"), 24);
//   koru_rules::IpRangeSet set = std::move(b).build();
//   set.contains(asio::ip::make_address("10.0.0.7"));   // true
//
// An IPv4-mapped IPv6 address is an IPv6 address here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

namespace koru_rules {

using u128 = unsigned __int128;

class IpRangeSet;

class IpRangeSetBuilder {
 public:
  // One block; the address is 4 or 16 bytes in network byte order, the prefix
  // 0..32 or 0..128 (host bits of the address do not matter). False, nothing
  // pushed, for another address length or a prefix out of range.
  bool push_cidr(std::span<const std::uint8_t> address, unsigned prefix);
  bool push_cidr(const asio::ip::address& address, unsigned prefix);
  bool push_v4(std::uint32_t address, unsigned prefix);
  bool push_v6(u128 address, unsigned prefix);

  // Blocks pushed so far (a rule set's entry count).
  std::uint64_t entries() const noexcept { return entries_; }
  // Ranges held before the build (after the cheap in-order merge).
  std::size_t pending_v4() const noexcept { return v4_.size(); }
  std::size_t pending_v6() const noexcept { return v6_.size(); }

  IpRangeSet build() &&;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<u128, u128>> v6_;
  std::uint64_t entries_ = 0;
};

class IpRangeSet {
 public:
  IpRangeSet() = default;
  static IpRangeSet build(IpRangeSetBuilder&& builder) { return std::move(builder).build(); }

  bool contains(const asio::ip::address& address) const noexcept;
  bool contains_v4(std::uint32_t address) const noexcept;
  bool contains_v6(u128 address) const noexcept;

  // Merged IPv4 ranges plus merged IPv6 ranges.
  std::size_t len() const noexcept { return v4_starts_.size() + v6_starts_.size(); }
  bool is_empty() const noexcept { return len() == 0; }

  std::span<const std::uint32_t> v4_starts() const noexcept { return v4_starts_; }
  std::span<const std::uint32_t> v4_ends() const noexcept { return v4_ends_; }
  std::span<const u128> v6_starts() const noexcept { return v6_starts_; }
  std::span<const u128> v6_ends() const noexcept { return v6_ends_; }
  std::size_t memory_bytes() const noexcept;

 private:
  friend class IpRangeSetBuilder;
  std::vector<std::uint32_t> v4_starts_, v4_ends_;
  std::vector<u128> v6_starts_, v6_ends_;
};

// Address conversions in network byte order (first byte most significant).
std::uint32_t v4_value(const asio::ip::address_v4& a) noexcept;
u128 v6_value(const asio::ip::address_v6& a) noexcept;
u128 v6_value(std::span<const std::uint8_t, 16> bytes) noexcept;

}  // namespace koru_rules
