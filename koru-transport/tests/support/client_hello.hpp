#pragma once
// ClientHellos captured on a raw loopback listener and taken apart.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "koru_transport/tls/tls_layer.hpp"

namespace koru_transport::testing {

struct ClientHello {
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> extensions;

  const std::vector<std::uint8_t>* extension(std::uint16_t type) const;
  // The u16 list of an extension whose body is a 2-byte length and u16
  // values (supported_groups, signature_algorithms).
  std::vector<std::uint16_t> u16_list(std::uint16_t type) const;
};

bool is_grease(std::uint16_t v);
std::vector<std::uint16_t> without_grease(std::vector<std::uint16_t> v);

// Parses the first handshake record of `bytes`; none when it is not a
// well-formed ClientHello.
std::optional<ClientHello> parse_client_hello(const std::vector<std::uint8_t>& bytes);

// Connects `layer` to a listener that reads the first record and closes.
std::optional<ClientHello> capture_client_hello(const tls::TlsLayer& layer);

}  // namespace koru_transport::testing
