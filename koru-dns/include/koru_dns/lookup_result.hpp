#pragma once
// The small records in which the DNS client and the resolver hand address
// answers to each other: the family set of a lookup, the outcome for one
// address family, and the answer of one upstream query for one host with the
// name of the nameserver that gave it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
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

// A set of address families: 1 IPv4, 2 IPv6, 3 both, 0 none.
struct QueryFamilies {
  std::uint8_t bits = 0;

  static constexpr std::uint8_t kIpv4 = 1;
  static constexpr std::uint8_t kIpv6 = 2;
  static QueryFamilies ipv4() { return {kIpv4}; }
  static QueryFamilies ipv6() { return {kIpv6}; }
  static QueryFamilies both() { return {kIpv4 | kIpv6}; }

  bool empty() const noexcept { return bits == 0; }
  bool wants_ipv4() const noexcept { return (bits & kIpv4) != 0; }
  bool wants_ipv6() const noexcept { return (bits & kIpv6) != 0; }
  // "QueryFamilies(3)".
  std::string debug_text() const { return "QueryFamilies(" + std::to_string(bits) + ")"; }
  friend bool operator==(QueryFamilies, QueryFamilies) = default;
};

// The answer of an upstream query for one host.
struct LookupResult {
  std::string text;  // the label of the nameserver that answered
  FamilySlot v4;
  FamilySlot v6;

  // The IPv4 slot's addresses, then the IPv6 slot's.
  std::vector<asio::ip::address> addresses() const;
  // True when something is wanted, no slot lists an address, and every
  // wanted family is NoData or NxDomain: the lookup ends without addresses.
  bool is_all_negative(QueryFamilies want) const noexcept;
};

namespace detail {
bool negative(const FamilySlot& slot) noexcept;
}

// What a lookup hands on from a result and a recorded error: nothing, the
// result, or the error.
template <class E>
using Shaped = std::variant<std::monostate, LookupResult, E>;

// No result: the error if any. A result with addresses, or whose wanted
// families are all NoData or NxDomain: the result (the error is dropped).
// Otherwise the error when there is one, else the result.
template <class E>
Shaped<E> shape_result(std::optional<LookupResult> result, std::optional<E> error, QueryFamilies want) {
  if (!result) {
    if (error) return Shaped<E>(std::in_place_index<2>, std::move(*error));
    return Shaped<E>{};
  }
  if (result->v4.has_addresses() || result->v6.has_addresses())
    return Shaped<E>(std::in_place_index<1>, std::move(*result));
  if (!want.empty() && (!want.wants_ipv4() || detail::negative(result->v4)) &&
      (!want.wants_ipv6() || detail::negative(result->v6)))
    return Shaped<E>(std::in_place_index<1>, std::move(*result));
  if (error) return Shaped<E>(std::in_place_index<2>, std::move(*error));
  return Shaped<E>(std::in_place_index<1>, std::move(*result));
}

}  // namespace koru_dns::resolver
