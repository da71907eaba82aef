#pragma once
// One TLS client connection of a test: connect through a layer to a loopback
// port, send an HTTP/1.0 request, read the answer to the end, and report what
// the handshake negotiated.

#include <cstdint>
#include <optional>
#include <string>

#include "koru_transport/tls/tls_layer.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::testing {

struct Outcome {
  bool finished = false;                  // the run ended within its bound
  std::optional<TransportError> error;    // the connect failed
  std::optional<std::string> read_error;  // connected, then reading failed
  std::string response;                   // what the server sent back
  std::uint16_t version = 0;              // negotiated protocol version
  bool session_reused = false;
  std::optional<std::string> alpn;
  std::optional<std::vector<std::uint8_t>> peer_certificate;  // the leaf's DER
};

// Connects, sends "GET / HTTP/1.0" when `request` is set, reads to the end.
Outcome connect_once(const tls::TlsLayer& layer, std::uint16_t port, bool request = true);

}  // namespace koru_transport::testing
