#pragma once
// The core's own listening endpoints, process-wide. Each proxy listener adds
// the address it bound for as long as it serves; the DIRECT outbound asks,
// before it connects, whether a destination would come back to one of them:
// a request aimed at the proxy itself would otherwise be forwarded to itself
// again and again until the listener's connection limit is full.
//
//   auto held = own_endpoints::add(SocketAddr::from(acceptor.local_endpoint()));
//   ...                                     // serving; `held` removes it when dropped
//   if (auto own = own_endpoints::listener_reached(candidate)) refuse();
//
// A destination A:P reaches a listener L:P (same port) when A is L, when L is
// a wildcard address and A is loopback or an address of this machine's
// interfaces, or when both L and A are loopback. IPv4-mapped IPv6 addresses
// count as IPv4; the unspecified address, as a destination, means this host.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "koru_common/metadata.hpp"

namespace koru_common::own_endpoints {

// One endpoint in the set; dropping it (or moving another into it) removes
// it, once. Movable, not copyable.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::uint64_t id) noexcept : id_(id) {}
  Registration(Registration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  std::uint64_t id_ = 0;  // 0: nothing to remove
};

// Adds a bound TCP listening endpoint to the set.
[[nodiscard]] Registration add(SocketAddr bound);

// Whether connecting to `destination` reaches a listener bound on
// `listener`, given the machine's interface addresses.
bool reaches(const SocketAddr& listener, const SocketAddr& destination,
             std::span<const IpAddr> local_addresses);

// The endpoint in the set that connecting to `destination` reaches, if any.
// The interface addresses are read only when a wildcard listener has the
// destination's port.
std::optional<SocketAddr> listener_reached(const SocketAddr& destination);

// This machine's interface addresses (getifaddrs), read again after a second.
std::vector<IpAddr> local_addresses();

// Replaces where local_addresses comes from (an empty function: getifaddrs)
// and returns the source in force before; what was kept is dropped.
using AddressSource = std::function<std::vector<IpAddr>()>;
AddressSource set_address_source(AddressSource source);

}  // namespace koru_common::own_endpoints
