#pragma once
// The mixed listener: HTTP proxy and SOCKS5 clients on one TCP port. It
// drops clients outside the LAN lists, switches keep-alive on and serves each
// connection in its own task: one peeked byte picks the inbound, 0x05 SOCKS5
// and any other HTTP. A connection counts against the limit
// (`max_connections`) once its handshake is done, until it ends or its client
// has ended its side; a client that finds the limit reached waits in line
// for a place, at most `admission_wait`, and is then refused (SOCKS5 general
// failure, HTTP 503). While it accepts, its bound endpoint is one of the
// core's own endpoints (koru_common/own_endpoints.hpp), which DIRECT refuses
// to dial.
//
//   co_await mixed::run_mixed_listener(std::move(acceptor), config);

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/inbound_access.hpp>
#include <koru_common/metadata.hpp>

#include "koru_listener/inbound.hpp"
#include "koru_listener/keepalive.hpp"

namespace koru_listener::mixed {

inline constexpr std::string_view kTarget = "koru_listener::mixed";

struct MixedListenerConfig {
  std::string name;
  koru_common::SocketAddr listen;   // for the start-up line when the bound address cannot be read
  std::size_t max_connections = 0;  // 0: no limit
  keepalive::InboundKeepalive keepalive;
  std::shared_ptr<const koru_common::inbound_access::LanAcl> lan_allowed_ips;
  std::shared_ptr<const koru_common::inbound_access::Authenticator> auth;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  std::optional<koru_config::ListenerSpecialRoute> special_route;
  std::optional<std::uint32_t> udp_setting;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  // The wait for the first byte, then each inbound's own handshake limit.
  std::chrono::nanoseconds detect_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  // How long a client at the limit waits in line for a place.
  std::chrono::nanoseconds admission_wait = std::chrono::seconds(10);
  UdpAssociateSettings udp;
  // How many of the runtime's I/O threads the connections are spread over
  // (its first ones; 0: all of them).
  std::size_t io_threads = 0;
};

// The accept loop on an already bound, listening acceptor. Returns only
// when its task is cancelled (the owner ends it so). Connection tasks
// outlive it.
asio::awaitable<void> run_mixed_listener(asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<const MixedListenerConfig> config);

// Whether a listener bound on `addr` serves anyone who reaches it: a
// non-loopback address whose LAN list refuses nobody (or is absent) and
// which has no user table.
bool is_open_proxy(const MixedListenerConfig& config, const koru_common::IpAddr& addr);

}  // namespace koru_listener::mixed
