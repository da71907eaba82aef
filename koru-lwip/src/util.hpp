#pragma once
// Address conversion between lwIP and asio, and a pbuf's bytes as a packet.

#include <cstdint>

#include <asio/ip/address.hpp>

#include "koru_lwip/stack.hpp"
#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"

namespace koru_lwip::detail {

// By the address's type: IPv4, IPv6 (flow label and scope 0), and 0.0.0.0
// for the any-type (silently) or an unknown type (with a warning).
asio::ip::address lwip_addr_to_address(const ip_addr_t& addr);

template <class Endpoint>
Endpoint lwip_addr_to_socket_addr(const ip_addr_t& addr, std::uint16_t port) {
  return Endpoint(lwip_addr_to_address(addr), port);
}

// IPv4 as lwIP type 0, IPv6 as type 6 with zone 0.
ip_addr_t address_to_lwip(const asio::ip::address& addr);

// The bytes of a pbuf chain, copied once (not zeroed first).
Packet packet_from_pbuf(const pbuf* p);

// A pbuf over a packet from the device, which it keeps until lwIP frees it:
// lwIP reads the packet where it is. None when lwIP has no pbuf left.
pbuf* input_pbuf(InputPacket packet);

// The buffer beneath `p` when `p` is such a pbuf, alone (no chain) and with
// no other reference: its bytes may be taken (the pbuf's bytes are where
// its payload points, for its length; the buffer may be longer). Else null.
Packet* input_packet_of(pbuf* p);

// Puts an input buffer (take_input_buffer) back for the next read once
// nothing points into it any more; any other packet is just freed.
void recycle_input_buffer(Packet bytes);

// A buffer of kLentChunkBytes for a chunk a stream lends out: a free one
// from the pool a chunk's buffer returns to when the chunk goes, else a new
// one (not zeroed). Any thread.
ChunkBytes take_chunk_bytes();

}  // namespace koru_lwip::detail
