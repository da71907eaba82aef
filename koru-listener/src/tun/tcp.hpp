#pragma once
// One TCP connection that the TUN listener accepted from the userspace stack:
// the client's first bytes are awaited briefly, DNS over TCP to port 53 is
// answered here when the listener asks for it, and everything else becomes a
// Tun connection of the tunnel with those bytes replayed first.
//
//   spawn(handle_tun_tcp(std::move(stream), src, dst, name, route, tunnel, dns_permits,
//                        std::move(permit), sniffer, tcp_dns));
//
// Log target: koru_listener::tun.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>
#include <koru_config/listeners.hpp>
#include <koru_dns/server.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/sniffer.hpp"

namespace koru_listener::tun {

// How long a connection waits for the client's first bytes.
inline constexpr std::chrono::milliseconds kFirstPayloadWait{200};

// The Metadata of a captured TCP connection: network TCP, inbound type Tun,
// the client as source, what it addressed as destination, the listener's
// name and its special route.
koru_common::Metadata tun_tcp_metadata(const asio::ip::tcp::endpoint& source,
                                       const asio::ip::tcp::endpoint& destination,
                                       const std::string& listener_name,
                                       const std::optional<koru_config::ListenerSpecialRoute>& route_pair);

// `stream` is the accepted connection (a NetstackTcpStream in the listener),
// `source` the client, `destination` where the client connected to.
// `dns_permits` is the listener's DNS semaphore (64 permits) shared by every
// DNS-over-TCP connection; `permit` the connection-limit permit (empty when
// there is no limit), held until the task ends. `tcp_dns`: connections to
// port 53 are answered by the core's DNS server instead of being routed.
asio::awaitable<void> handle_tun_tcp(koru_common::ProxyStreamPtr stream, asio::ip::tcp::endpoint source,
                                     asio::ip::tcp::endpoint destination, std::string listener_name,
                                     std::optional<koru_config::ListenerSpecialRoute> route_pair,
                                     std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel,
                                     koru_dns::server::QueryPermitsPtr dns_permits,
                                     koru_dns::server::QueryPermits::Permit permit,
                                     std::shared_ptr<const sniffer::Sniffer> sniffer, bool tcp_dns,
                                     std::chrono::milliseconds first_payload_wait = kFirstPayloadWait);

}  // namespace koru_listener::tun
