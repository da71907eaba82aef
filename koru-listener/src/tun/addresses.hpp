#pragma once
// Giving the TUN device exactly its configured addresses, per family: the
// configured one is (re)created with its prefix length, every other unicast
// address of the family is removed, IPv6 link-local addresses stay. A failed
// step rolls the interface back to the addresses it had.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include <koru_common/io_error.hpp>

#include "tun/linux_device.hpp"
#include <koru_common/netlink.hpp>

namespace koru_listener::tun {

// A failed step: "{step} on interface {index}: {source}", of the source's kind.
struct StepError {
  std::string step;
  std::uint32_t index = 0;
  koru_common::IoError source;

  std::string message() const;
  koru_common::IoError to_io_error() const;
};

koru_common::Result<void, StepError> configure_adapter_addresses(std::uint32_t index,
                                                                 const Inet4Network& inet4,
                                                                 const std::optional<Inet6Network>& inet6);

// The IPv4 address of start attempt n (0-based): the configured one for the
// first two, then one that steps away from a clash with the fake-IP gateway
// `base` or from the addresses earlier attempts tried. Every address stays a
// host of the configured prefix: never its network or broadcast address
// (the steps wrap around inside it). A /31 or /32 has no other address to
// step to and keeps the configured one.
asio::ip::address_v4 attempt_address(const asio::ip::address_v4& configured, std::uint8_t prefix, int n,
                                     const std::optional<asio::ip::address>& base);

// Removes the saved rows that are stale against `kept` (every non-link-local
// row when none is kept); the number removed, or the first failure.
koru_common::IoResult<std::size_t> delete_stale_addresses(const std::vector<koru_common::netlink::AddressRow>& saved,
                                                          const std::optional<koru_common::netlink::AddressRow>& kept);

}  // namespace koru_listener::tun
