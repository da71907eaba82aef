#pragma once
// A TCP connection captured by a system-stack listener: the kernel accepted
// it on a local listener, and the port map remembers which local port
// stands for it. The client's first byte is awaited briefly (peeked, never
// taken), DNS over TCP to port 53 is answered here when the listener hijacks
// DNS, and everything else goes to the tunnel's TCP handler.
//
//   SystemTcpInputs in{...};
//   spawn(handle_system_tcp(std::move(in)));
//
// This build captures TCP with the userspace stack; the listener does not
// start this path. Log target: koru_listener::tun.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_config/listeners.hpp>
#include <koru_dns/server.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/client_stream.hpp"
#include "koru_listener/sniffer.hpp"
#include "tun/tcp.hpp"

namespace koru_listener::tun {

// The system stack's port map, as far as a connection's task uses it.
class SystemPortMap {
 public:
  virtual ~SystemPortMap() = default;
  // Marks the entry of `local_port` closed at `now`.
  virtual void mark_closed(std::uint16_t local_port, std::chrono::steady_clock::time_point now) = 0;
};

struct SystemTcpInputs {
  std::unique_ptr<ClientStream> stream;  // the accepted connection, the client's side
  asio::ip::tcp::endpoint source;        // the client
  asio::ip::tcp::endpoint destination;   // what the client addressed
  std::shared_ptr<SystemPortMap> port_map;
  std::uint16_t local_port = 0;                   // this connection's entry in the port map
  koru_dns::server::QueryPermits::Permit permit;  // of the connection limit; empty without one
  std::string listener_name;
  std::optional<koru_config::ListenerSpecialRoute> special_route;
  bool dns_hijack = false;                        // answer DNS over TCP to port 53 here
  koru_dns::server::QueryPermitsPtr dns_permits;  // shared by the DNS-over-TCP connections
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::chrono::milliseconds first_byte_wait = kFirstPayloadWait;
};

// Serves one connection to its end; on every way out the port map's entry
// is marked closed and the permit goes back. Never fails.
asio::awaitable<void> handle_system_tcp(SystemTcpInputs in);

}  // namespace koru_listener::tun
