#pragma once
// The BoringSSL back end of TlsLayer: client contexts shaped by the client
// fingerprint profiles (cipher, group and signature lists, GREASE, extension
// order), the trust store with its block list, the client certificate, the
// session cache, the process-wide connector cache and the lazy per-layer
// state; and the connect that runs the handshake over a stream.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/stream_layer.hpp"
#include "koru_transport/tls/tls_options.hpp"
#include "koru_transport/transport_error.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::tls {

namespace fingerprint {

struct ClientProfile {
  std::string_view name;
  std::string_view ciphers;
  std::string_view groups;
  std::string_view sigalgs;
  bool grease;
  bool permute_extensions;
};

// "chrome"/"chrome120", "edge", "android", "safari"/"safari16"/"ios",
// "firefox"/"firefox120"; names compared exactly. "random" and anything
// else: none.
const ClientProfile* profile_by_name(std::string_view name) noexcept;
// The "random" draw of a connector build: 0-5 chrome, 6-10 safari, 11 firefox
// for the low 8 bits of `draw` modulo 12.
const ClientProfile& random_profile(std::uint32_t draw) noexcept;

}  // namespace fingerprint

namespace boring_backend {

inline constexpr std::string_view kTarget = "koru_transport::tls::boring_backend";
inline constexpr std::size_t kSessionCacheSize = 64;

struct BoringState;

// The client sessions of one connector, newest last.
class SessionCache {
 public:
  SessionCache() = default;
  ~SessionCache();
  // Keeps `session` (owned from now on) under `name`, dropping the oldest
  // entry when full.
  void store(std::string name, SSL_SESSION* session);
  // Removes and returns the newest session stored under `name` (owned by
  // the caller), or nullptr.
  SSL_SESSION* take_newest(std::string_view name);
  // Removes every session stored under `name`.
  void forget(std::string_view name);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, SSL_SESSION*>> entries_;
};

// A built client context and its session cache.
struct BoringConnector {
  bssl::UniquePtr<SSL_CTX> ctx;
  std::shared_ptr<SessionCache> cache;
  // The profile the build chose (for "random" the one drawn), or nullptr.
  const fingerprint::ClientProfile* profile = nullptr;
};

using ConnectorPtr = std::shared_ptr<const BoringConnector>;

// Builds a client context from the options; every failure is a Config error.
koru_common::Result<ConnectorPtr, TransportError> build_connector(const TlsOptions& options);

// The connector shared by layers of equal shaping (alpn, fingerprint,
// curves, skip-cert-verify), built on the first request.
koru_common::Result<ConnectorPtr, TransportError> shared_connector(const TlsOptions& options);

// Offers the newest cached session for the state's server name to `ssl`;
// true when one was offered. Layers with a verify name or a pin never resume.
bool take_session(const BoringState& state, SSL* ssl);
// Drops every cached session for the state's server name.
void forget_sessions(const BoringState& state);

// The SHA-256 digests of SubjectPublicKeyInfo structures treated as revoked.
std::vector<std::array<std::uint8_t, 32>> block_list();
// Adds a digest to the block list for the rest of the process.
void add_to_block_list(const std::array<std::uint8_t, 32>& digest);

// The built-in roots, parsed once per process.
const std::vector<X509*>& builtin_roots();

// True when the block list covers `cert` (its SubjectPublicKeyInfo digest).
bool certificate_denied(X509* cert);

// The lazy per-layer state.
struct BoringState {
  std::string server_name;
  std::optional<std::string> verify_name;
  ConnectorPtr connector;
  std::optional<std::uint16_t> min_version;
  std::optional<std::uint16_t> max_version;
  std::optional<std::array<std::uint8_t, 32>> cert_pin;
  bool skip_cert_verify = false;

  // The current ECHConfigList; replaced when a server rejects ECH with
  // retry configurations.
  std::optional<std::vector<std::uint8_t>> ech_config() const;
  void set_ech_config(std::vector<std::uint8_t> list) const;
  mutable std::mutex ech_mu;
  mutable std::optional<std::vector<std::uint8_t>> ech;
};

// A failed handshake of connect_typed: the error and the unfinished
// connection, with the caller's stream still under it.
struct HandshakeFailure {
  TransportError error;
  std::unique_ptr<boring_stream::TlsConn> conn;
};

}  // namespace boring_backend

class BoringBackend {
 public:
  explicit BoringBackend(TlsOptions options);
  ~BoringBackend();

  const TlsOptions& options() const noexcept { return options_; }
  // The per-layer state, built on first use; a failed build is kept as its
  // display text and returned to every later caller.
  koru_common::Result<const boring_backend::BoringState*, std::string> state() const;

  asio::awaitable<StreamResult> connect(koru_common::ProxyStreamPtr stream) const;
  asio::awaitable<koru_common::Result<std::unique_ptr<BoringStream>, boring_backend::HandshakeFailure>>
  connect_typed(koru_common::ProxyStreamPtr stream) const;

 private:
  TlsOptions options_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<boring_backend::BoringState> state_;
  mutable std::string state_error_;
};

class TlsLayer;

// The BoringSSL handshake over a stream the caller wants back when the
// handshake fails (shadow-tls runs its cover handshake so): the TLS stream,
// or the failure with the unfinished connection and the stream under it. A
// REALITY layer refuses with "connect_typed is not supported on the REALITY
// backend" and drops the stream.
asio::awaitable<koru_common::Result<std::unique_ptr<BoringStream>, boring_backend::HandshakeFailure>>
connect_typed(const TlsLayer& layer, koru_common::ProxyStreamPtr stream);

}  // namespace koru_transport::tls
