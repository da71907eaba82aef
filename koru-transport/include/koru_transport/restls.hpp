#pragma once
// The restls client: a TLS 1.2 or TLS 1.3 handshake with the cover server,
// through the restls server, with a proof of the shared key hidden in it;
// then proxy data in records authenticated with a keyed MAC and shaped by
// the restls script. A server that does not prove the key is talked to as
// the plain TLS cover server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/stream_layer.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::restls {

struct Settings {
  // The cover server name (SNI and the certificate check).
  std::string host;
  std::optional<std::string> name_cert_verify;
  bool skip_cert_verify = false;
  // Extra trust anchors (DER) for the cover certificate (tests).
  std::vector<std::vector<std::uint8_t>> additional_roots;
  std::vector<std::uint8_t> password;
  // "tls12" or "tls13", compared lower-cased.
  std::string version_hint;
  // None (or empty) runs the default script.
  std::optional<std::string> script;
};

asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr stream, const Settings& settings);

}  // namespace koru_transport::restls

namespace koru_transport::restls_plugin {

// Reads a "restls" plugin's serialized options ("key=value;key=value"):
// host, password and version-hint are required ("restls: missing required
// 'host' opt"), the hint is tls12 or tls13 ("restls: 'version-hint' must be
// tls12 or tls13, got 'x'"), force-tls12 overrides it, a non-empty
// restls-script must parse. Unknown keys are warned about and ignored.
koru_common::Result<restls::Settings, TransportError> options(std::string_view opts);

}  // namespace koru_transport::restls_plugin
