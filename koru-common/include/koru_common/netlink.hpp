#pragma once
// A small rtnetlink client (NETLINK_ROUTE): links, addresses and routes of
// the calling thread's network namespace. Each call opens its own socket,
// sends one request and reads the answer to its end. Blocking.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "koru_common/io_error.hpp"

namespace koru_common::netlink {

struct LinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t mtu = 0;
  std::uint32_t flags = 0;  // IFF_*
  std::string kind;         // IFLA_INFO_KIND ("tun", "veth", "dummy"); empty when none
};

struct AddressRow {
  asio::ip::address address;
  std::uint8_t prefix = 0;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;  // IFA_F_*
  std::uint8_t scope = 0;   // RT_SCOPE_*
  std::uint32_t valid_lifetime = 0xFFFFFFFFu;
  std::uint32_t preferred_lifetime = 0xFFFFFFFFu;
};

struct RouteRow {
  asio::ip::address destination;
  std::uint8_t prefix = 0;
  std::uint32_t oif = 0;       // 0 when the row names no output interface
  std::uint32_t priority = 0;  // the route's metric
  std::uint32_t table = 0;
  std::uint8_t type = 0;  // RTN_*
  std::optional<asio::ip::address> gateway;
};

koru_common::IoResult<std::vector<LinkInfo>> list_links();
koru_common::IoResult<LinkInfo> get_link(std::uint32_t index);
koru_common::IoResult<void> set_mtu(std::uint32_t index, std::uint32_t mtu);
// The length of the interface's transmit queue (for a TUN device: the
// packets the system holds for the reader before it drops).
koru_common::IoResult<void> set_tx_queue_len(std::uint32_t index, std::uint32_t packets);
koru_common::IoResult<void> set_link_up(std::uint32_t index, bool up);

// The addresses of one family (AF_INET or AF_INET6) on one interface.
koru_common::IoResult<std::vector<AddressRow>> list_addresses(int family, std::uint32_t index);
// Adds the row's address with its prefix, flags and lifetimes; an existing
// equal address is an AlreadyExists error.
koru_common::IoResult<void> add_address(const AddressRow& row);
// Deletes the address (matched by address and prefix); NotFound when absent.
koru_common::IoResult<void> delete_address(const AddressRow& row);

// The routes of the main table of one family (AF_INET or AF_INET6).
koru_common::IoResult<std::vector<RouteRow>> list_routes(int family);
// An on-link unicast route in the main table; AlreadyExists when there is one.
koru_common::IoResult<void> add_route(const asio::ip::address& destination, std::uint8_t prefix,
                                      std::uint32_t oif);
koru_common::IoResult<void> delete_route(const asio::ip::address& destination, std::uint8_t prefix,
                                         std::uint32_t oif);

}  // namespace koru_common::netlink
