#pragma once
// Finds the local program that owns a connection from its client's socket:
// the client's source address and port are the local endpoint of one of the
// machine's sockets, and the socket tables name its owner (and, on Linux, the
// user the socket belongs to).
//
// The tables are read afresh on every call, on the runtime's blocking pool;
// the connection's process cache (Metadata) keeps a connection from looking
// up twice.

#include <optional>

#include <asio/awaitable.hpp>

#include "koru_common/enums.hpp"
#include "koru_common/metadata.hpp"

namespace koru_common::process_lookup {

// Runs lookup_blocking on the blocking pool. A lookup that fails unexpectedly
// is logged as a warning and answers none.
asio::awaitable<std::optional<ProcessInfo>> find_owner(NetworkType network, SocketAddr source);

// The synchronous lookup. IPv4 sources (an IPv4-mapped IPv6 source counts as
// IPv4) are looked up in the IPv4 table of the transport, then in its IPv6
// table; other IPv6 sources in the IPv6 table only. The result carries the
// socket's user id where the table names one (Linux) and the program's name
// and path; when the program or its executable cannot be read, the user id
// alone. None when no row matches, or nothing of the owner is known. May block.
std::optional<ProcessInfo> lookup_blocking(NetworkType network, const SocketAddr& source);

// Whether a socket of the machine is bound where it serves `local` (the same
// tables, the same matching); false when no table can be read. May block.
bool socket_bound(NetworkType network, const SocketAddr& local);

// Whether a table row bound to `row` serves `wanted`: equal addresses, the
// unspecified address (bound to all interfaces), or an IPv4-mapped row
// address holding the wanted IPv4 address.
bool local_address_matches(const IpAddr& row,
                           const IpAddr& wanted) noexcept;  // NOLINT(bugprone-exception-escape)

// The final component of an executable path ("" when it has none).
std::string_view file_name_of(std::string_view path) noexcept;

}  // namespace koru_common::process_lookup
