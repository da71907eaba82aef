#pragma once
// The sniffer settings the core runs with: which ports are sniffed for TLS,
// HTTP and QUIC names, the domain lists, the timeout and the overrides.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace koru_config {

// The sniffer settings of a running core. Default-constructed it holds the
// settings used without a "sniffer" block (see defaults()).
struct SnifferConfig {
  bool enable = false;
  std::vector<std::uint16_t> tls_ports{443, 8443};
  std::vector<std::uint16_t> http_ports{80, 8080, 8880};
  std::vector<std::uint16_t> quic_ports;
  // A destination that is already a domain is sniffed only when listed here.
  std::set<std::string> force_domain;
  // A sniffed name listed here is ignored.
  std::set<std::string> skip_domain;
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(100);
  bool parse_pure_ip = true;
  bool override_destination = false;

  // Sniffing off; TLS on 443 and 8443, HTTP on 80, 8080 and 8880, no QUIC
  // ports; 100 ms for the first bytes; pure-IP parsing on, no destination override.
  static SnifferConfig defaults() { return SnifferConfig{}; }
};

}  // namespace koru_config
