#pragma once
// The client configuration of a Hysteria2 pool: every option that setting up
// one of its connections needs, checked and resolved once by the adapter and
// shared, immutable, by the pool's connections.

#include <cstdint>
#include <optional>
#include <string>

#include <koru_proxy/hysteria2.hpp>

namespace koru_proxy::hysteria2 {

struct ClientConfig {
  std::string name;  // the proxy's name, for log lines
  std::string server;
  std::uint16_t port = 0;
  std::string address;  // "host:port", an IPv6 literal in brackets
  std::string password;  // never logged, never in an error text
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  std::optional<std::string> fingerprint;
  std::uint64_t down = 0;
  Hysteria2ObfsKind obfs = Hysteria2ObfsKind::None;
  std::string obfs_password;
  // Gecko datagram sizes with the defaults applied (512, 1200).
  std::uint16_t gecko_min = 0;
  std::uint16_t gecko_max = 0;
  std::optional<std::string> ports;
  std::uint64_t hop_min_seconds = 0;  // 0: not configured
  std::uint64_t hop_max_seconds = 0;
  bool fast_open = true;
  std::optional<std::uint64_t> initial_stream_receive_window;
  std::optional<std::uint64_t> max_stream_receive_window;
  std::optional<std::uint64_t> initial_connection_receive_window;
  std::optional<std::uint64_t> max_connection_receive_window;
};

}  // namespace koru_proxy::hysteria2
