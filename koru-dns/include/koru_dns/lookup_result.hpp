#pragma once
// The small records in which the DNS client hands address answers to the
// resolver: the outcome for one address family of one name.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

namespace koru_dns::resolver {

// A TTL as the cache keeps it.
using Ttl = std::chrono::nanoseconds;

// The outcome for one address family. The five states stay distinct: an
// empty Addresses list is not NoData.
struct FamilySlot {
  enum class Kind : std::uint8_t { Addresses, NoData, NxDomain, Failed, NotAsked };

  Kind kind = Kind::NotAsked;
  std::vector<asio::ip::address> addresses;  // Addresses only, in answer order
  Ttl ttl{0};                                // Addresses, NoData, NxDomain

  static FamilySlot of_addresses(std::vector<asio::ip::address> list, Ttl ttl) {
    return FamilySlot{Kind::Addresses, std::move(list), ttl};
  }
  static FamilySlot no_data(Ttl ttl) { return FamilySlot{Kind::NoData, {}, ttl}; }
  static FamilySlot nx_domain(Ttl ttl) { return FamilySlot{Kind::NxDomain, {}, ttl}; }
  static FamilySlot failed() { return FamilySlot{Kind::Failed, {}, Ttl{0}}; }
  static FamilySlot not_asked() { return FamilySlot{}; }

  // The TTL of the states that carry one.
  std::optional<Ttl> ttl_if_any() const noexcept {
    if (kind == Kind::Failed || kind == Kind::NotAsked) return std::nullopt;
    return ttl;
  }
  bool has_addresses() const noexcept { return kind == Kind::Addresses && !addresses.empty(); }
  friend bool operator==(const FamilySlot&, const FamilySlot&) = default;
};

}  // namespace koru_dns::resolver
