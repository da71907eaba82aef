#pragma once
// The TLS side of a client QUIC connection on libngtcp2: BoringSSL runs the
// TLS 1.3 handshake through its QUIC hooks, and the packet protection
// callbacks (AEAD, header protection, key update, Initial keys) are our own,
// over BoringSSL's EVP_AEAD and HKDF.
//
//   auto ctx = quic::make_client_context({.check = quic::PeerCheck::Pin, .pin = digest});
//   ngtcp2_callbacks cb{};  quic::set_client_callbacks(cb);  // then the caller's own
//   ngtcp2_conn_client_new(&conn, ..., &cb, ...);
//   auto tls = quic::ClientTls::create(ctx->get(), "example.com", {"h3"});
//   (*tls)->attach(conn);                                      // before the first write

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include <koru_common/result.hpp>

namespace koru_transport::quic {

// How the server's certificate is checked.
enum class PeerCheck : std::uint8_t {
  // The built-in roots (plus any additional ones), the server name, and the
  // TLS front's deny list (a denied certificate fails with X.509 error 23).
  Roots,
  // SHA-256 of the leaf's DER must equal the pin; chain and name are not checked.
  Pin,
  // Any certificate is accepted.
  None,
};

struct ClientContextOptions {
  PeerCheck check = PeerCheck::Roots;
  std::array<std::uint8_t, 32> pin{};
  // DER certificates trusted after the built-in roots (Roots only).
  std::vector<std::vector<std::uint8_t>> additional_roots;
};

// A TLS 1.3 client context for QUIC. An error text names the failing step
// ("SSL_CTX_new: ...", "X509_STORE_new: ...", "root store add_cert: ...").
koru_common::Result<bssl::UniquePtr<SSL_CTX>, std::string> make_client_context(const ClientContextOptions& options);

// The pin kept in a context built with PeerCheck::Pin, else none.
std::optional<std::array<std::uint8_t, 32>> context_pin(const SSL_CTX* ctx);

// Fills the crypto, random and connection-id callbacks of a client
// connection; the caller adds its stream, datagram and handshake ones.
void set_client_callbacks(ngtcp2_callbacks& callbacks);

class ClientTls {
 public:
  // A client session on `ctx` that sends `server_name` (also the name the
  // certificate must carry under PeerCheck::Roots) and offers `alpn`.
  static koru_common::Result<std::unique_ptr<ClientTls>, std::string> create(SSL_CTX* ctx,
                                                                           std::string_view server_name,
                                                                           const std::vector<std::string>& alpn);
  ~ClientTls();
  ClientTls(const ClientTls&) = delete;
  ClientTls& operator=(const ClientTls&) = delete;

  // Binds the session to `conn` (created with set_client_callbacks): hands
  // over the local transport parameters and the Initial and Retry contexts.
  // Call once, before the connection writes its first packet. 0 or an
  // ngtcp2 error code.
  int attach(ngtcp2_conn* conn);

  SSL* ssl() const noexcept { return ssl_.get(); }
  ngtcp2_conn* conn() const noexcept { return conn_; }
  bool handshake_done() const noexcept { return handshake_done_; }
  // The negotiated ALPN protocol, empty before the handshake or without one.
  std::string alpn() const;
  // The X.509 verification result (X509_V_OK, 23 for a denied certificate...).
  long verify_result() const;
  // Why the handshake failed, once it has: the verification failure, the
  // alert, or the library's error queue.
  const std::string& failure() const noexcept { return failure_; }
  // Next-phase keys derived so far: at least one per key update, whichever
  // side started it.
  std::uint32_t key_updates() const noexcept { return key_updates_; }

  // For the callbacks of this library.
  struct Hooks;

 private:
  ClientTls() = default;
  friend struct Hooks;

  bssl::UniquePtr<SSL> ssl_;
  ngtcp2_conn* conn_ = nullptr;
  std::uint8_t suite_ = 0;
  bool suite_set_ = false;
  bool handshake_done_ = false;
  std::uint32_t key_updates_ = 0;
  std::string failure_;
  ngtcp2_crypto_ctx initial_ctx_{};
  ngtcp2_crypto_ctx ctx_{};
};

}  // namespace koru_transport::quic
