#pragma once
// Helpers of the outbounds that relay datagrams through a server: whether a
// datagram's source is the relay it should come from, and the outbound
// address of a configured host and port.

#include <cstdint>
#include <string_view>

#include <koru_common/metadata.hpp>

namespace koru_proxy {

// A domain relay compares ports only; otherwise the addresses (an
// IPv4-mapped IPv6 address counts as its IPv4 address; IPv6 scope ids are
// not compared) and the ports must be equal.
bool udp_source_matches(const koru_common::Address& expected, const koru_common::SocketAddr& source);

// An IP literal host (IPv6 also in brackets) gives its socket address, any
// other text a domain; nothing is resolved.
koru_common::Address address_from_host_port(std::string_view host, std::uint16_t port);

}  // namespace koru_proxy
