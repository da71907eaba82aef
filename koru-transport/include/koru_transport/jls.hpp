#pragma once
// The JLS client: a TLS 1.3 handshake with the cover server whose two random
// fields carry proofs of a shared user name and password (AES-256-GCM with
// a 32-byte IV, keyed by the hello messages), then an ordinary TLS 1.3
// record stream. A server that does not prove itself fails the connect with
// "jls: authentication failed" once its certificate checks have run.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/stream_layer.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::jls {

struct JlsConfig {
  std::string server_name;
  std::vector<std::uint8_t> user_name;
  std::vector<std::uint8_t> password;
  std::vector<std::string> alpn;
  // The certificate check of a server that does not prove itself.
  std::optional<std::string> name_cert_verify;
  bool skip_cert_verify = false;
  std::vector<std::vector<std::uint8_t>> additional_roots;
  std::optional<std::array<std::uint8_t, 32>> cert_pin;
};

// Config errors first: "jls: server name is required", "jls: username is
// required", "jls: password is required".
asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr inner, const JlsConfig& config);

}  // namespace koru_transport::jls

namespace koru_transport::jls_plugin {

// Reads a "jls" plugin's serialized options: "host" (the cover server
// name), "username", "password", "alpn" (comma-separated ids),
// "skip-cert-verify", "name-cert-verify". The required fields are checked by
// jls::connect.
jls::JlsConfig options(std::string_view opts);

}  // namespace koru_transport::jls_plugin
