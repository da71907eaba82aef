#pragma once
// The relay chain: a list of outbounds (outermost first) where the first
// opens a TCP connection to the second's server, each further one runs its
// handshake over the stream so far towards the next one's server, and the last
// towards the connection's destination.

#include <cstddef>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

namespace koru_proxy::relay {

// Groups are expanded at most this deep.
inline constexpr std::size_t kMaxExpansionDepth = 16;

// The hops after expansion: a group hop becomes the outbound its selection for
// `metadata` leads to, a relay group its own hops. Error (generic proxy):
// "relay: group expansion exceeds depth 16".
koru_common::Result<std::vector<koru_common::AdapterPtr>, koru_common::ProxyError> expand_hops(
    const std::vector<koru_common::AdapterPtr>& hops, const koru_common::Metadata& metadata);

// Dials the chain; with `counters` the first hop's connection is counted in
// them (a CountingStream). Errors: "relay: chain resolved to fewer than 2 hops (<n>)"
// (generic proxy), the expansion error, "relay chain failed at hop <i>: <error>"
// with i counted from 0 in the expanded list, "relay: hop <i> has no server
// address" when a hop's address text does not split into host and port.
asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
    std::vector<koru_common::AdapterPtr> hops, koru_common::TrafficCountersPtr counters,
    const koru_common::Metadata& metadata);

}  // namespace koru_proxy::relay
