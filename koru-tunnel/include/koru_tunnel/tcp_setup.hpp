#pragma once
// Registration of a routed TCP connection in the connection table, after
// routing and before the relay:
//
//   const auto gen = tunnel.generation();      // before routing
//   RouteDecision d = co_await tunnel.resolve_route_tcp(m);
//   auto guard = tcp::setup_routing(tunnel, gen, m, d, notes);
//   if (!guard) { close the client; }          // a cold reload intervened

#include <optional>

#include "koru_tunnel/conn_table.hpp"
#include "koru_tunnel/tunnel.hpp"

namespace koru_tunnel::tcp {

// Group members are followed at most this deep when the chain is recorded.
inline constexpr std::size_t kMaxChainHops = 16;

// How the entry holds the connection's metadata: its own tracking copy, or
// `m` itself, lent (the caller keeps `m` alive and unchanged until the guard
// is released).
enum class MetadataHold : std::uint8_t { Copy, Lend };

// None when the tunnel's generation is no longer `generation`, or its
// connections were all closed (the core stopped). Writes the
// note "Policy path: ..." when the chain holds two names or more.
std::optional<ConnectionGuard> setup_routing(const tunnel::Tunnel& tunnel, std::uint64_t generation,
                                             const koru_common::Metadata& m,
                                             const tunnel::RouteDecision& decision,
                                             const std::shared_ptr<koru_common::ConnNotes>& notes = nullptr,
                                             MetadataHold hold = MetadataHold::Copy);

// The chain from the innermost adapter to the target.
std::vector<std::string> record_chain(const koru_common::AdapterPtr& target, const koru_common::Metadata& m);

}  // namespace koru_tunnel::tcp
