#pragma once
// What every connection of a local listener carries into its inbound: the
// tunnel it hands connections to, the listener's name and port, its optional
// authentication, sniffer and route override, and the limits the inbounds
// apply. Built once per listener, shared read-only by its connections.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <koru_common/inbound_access.hpp>
#include <koru_common/metadata.hpp>
#include <koru_config/listeners.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/sniffer.hpp"

namespace koru_listener {

class ConnectionLimit;

// The settings of a SOCKS5 UDP association.
struct UdpAssociateSettings {
  // Sessions (destinations) one association keeps at once; datagrams for a
  // further destination are dropped while the map is full.
  std::size_t max_sessions = 1024;
  std::chrono::milliseconds idle_limit{60000};
  std::chrono::milliseconds sweep_interval{30000};
};

struct InboundContext {
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::string name;
  std::uint16_t inbound_port = 0;
  std::shared_ptr<const koru_common::inbound_access::Authenticator> auth;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  std::optional<koru_config::ListenerSpecialRoute> special_route;
  std::optional<std::uint32_t> udp_setting;  // handed on unchanged; nothing reads it
  // Each inbound's handshake (reading a request head, the SOCKS5 exchange).
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  UdpAssociateSettings udp;
  // The listener's connection limit; none: no limit.
  std::shared_ptr<ConnectionLimit> limit;

  // Whether a client at `ip` must authenticate: a user table with at least
  // one user and no skip-auth prefix of the client's family holding it.
  bool requires_auth(const koru_common::IpAddr& ip) const;
  // Copies the listener's route override into the metadata.
  void apply_special_route(koru_common::Metadata& m) const;
  // The clock of the handshakes' deadlines: the tunnel's (the steady clock
  // without a tunnel).
  std::shared_ptr<koru_common::time::TimeSource> time() const;
};

// Stores a listener's route override (the names it has) into the metadata.
void apply_special_route(const std::optional<koru_config::ListenerSpecialRoute>& route,
                         koru_common::Metadata& m);

}  // namespace koru_listener
