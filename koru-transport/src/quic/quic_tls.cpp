/*
 * Joins BoringSSL's QUIC handshake to an ngtcp2 client connection. ngtcp2 hands received CRYPTO
 * bytes to the hooks, which feed them to the SSL object and run it; BoringSSL calls back with
 * outgoing handshake bytes, alerts and traffic secrets, and the secrets become packet keys
 * installed in the connection. Both sides find their ClientTls through the SSL object's app data,
 * so the connection must be attached before the handshake starts. Cipher contexts belong to ngtcp2
 * once installed and are released through the delete callbacks. The certificate policy is fixed
 * when the context is made.
 */
#include "koru_transport/quic/quic_tls.hpp"

#include <cstring>
#include <mutex>

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quic/quic_keys.hpp"
#include "tls/boring_backend.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::quic {

namespace {

using tls::boring_stream::error_queue_text;

// The header-protection key behind an ngtcp2_crypto_cipher_ctx.
struct HpKey {
  // hp_mask_cb ignores the cipher argument ngtcp2 passes and picks the algorithm from this field.
  Suite suite;
  std::vector<std::uint8_t> key;
};

// Markers for ngtcp2_crypto_cipher::native_handle: the suite decides the
// mask function, the key lives in the cipher context.
int g_hp_marker[3];

// Registers the SSL_CTX slot for the certificate pin once per process, on first use. The free
// callback deletes the stored array when its context is destroyed, so the slot owns what is put in
// it and must hold a heap-allocated array of this exact type or null.
int pin_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::array<std::uint8_t, 32>*>(ptr); });
  return index;
}

// BoringSSL files the SSL under this index for the verifications it runs itself. A null result is
// treated as "no pin" by pin_verify_cb, which then rejects.
SSL* ssl_of(X509_STORE_CTX* store_ctx) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Depth 0: the first certificate of the chain (else the one under check)
// must hash to the pin; the library's own verdict does not count.
int pin_verify_cb(int, X509_STORE_CTX* store_ctx) {
  // Errors on issuers further up are waved through, because a pinned certificate may be
  // self-signed or come from an unknown issuer. The decision falls at depth 0.
  if (X509_STORE_CTX_get_error_depth(store_ctx) != 0) return 1;
  X509* cert = nullptr;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store_ctx); chain != nullptr && sk_X509_num(chain) > 0)
    cert = sk_X509_value(chain, 0);
  if (cert == nullptr) cert = X509_STORE_CTX_get_current_cert(store_ctx);
  if (cert == nullptr) return 0;
  SSL* ssl = ssl_of(store_ctx);
  // The pin is looked up through the SSL's context, so one callback serves contexts with different
  // pins. Without a pin the certificate is refused, not accepted.
  const auto pin = ssl == nullptr ? std::nullopt : context_pin(SSL_get_SSL_CTX(ssl));
  if (!pin) return 0;
  std::uint8_t* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after
  // hashing. The digest covers the whole DER certificate, not just its public key, so a renewed
  // certificate needs a new pin even if the key stays the same.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return 0;
  std::array<std::uint8_t, 32> digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  if (digest == *pin) {
    // Wipes an earlier error such as an untrusted issuer. Otherwise SSL_get_verify_result could
    // still report it after a match, and drive and send_alert base their failure texts on that
    // value.
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Adds a deny list on top of the library's normal verification. A denied certificate fails even
// where the library was satisfied (ok is 1), and an error already found (ok is 0) is passed on, so
// this callback can tighten the verdict but not loosen it.
int deny_verify_cb(int ok, X509_STORE_CTX* store_ctx) {
  if (tls::boring_backend::certificate_denied(X509_STORE_CTX_get_current_cert(store_ctx))) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REVOKED);
    return 0;
  }
  return ok;
}

// Maps BoringSSL's levels to ngtcp2's for outgoing handshake bytes; ssl_level_of is the reverse
// for incoming ones. The two must agree, or CRYPTO data would be sent or read at the wrong
// encryption level.
ngtcp2_crypto_level level_of(ssl_encryption_level_t level) {
  switch (level) {
    case ssl_encryption_initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case ssl_encryption_early_data:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case ssl_encryption_handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case ssl_encryption_application:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  return NGTCP2_CRYPTO_LEVEL_APPLICATION;
}

ssl_encryption_level_t ssl_level_of(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return ssl_encryption_initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      return ssl_encryption_early_data;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return ssl_encryption_handshake;
    default:
      return ssl_encryption_application;
  }
}

ngtcp2_crypto_ctx crypto_ctx_for(Suite suite) {
  const SuiteInfo info = suite_info(suite);
  ngtcp2_crypto_ctx ctx{};
  // The const_cast is there because ngtcp2 keeps its handles as plain void pointers; BoringSSL's
  // algorithm objects are shared constants and must not be written or freed through them.
  ctx.aead.native_handle = const_cast<EVP_AEAD*>(info.aead);
  ctx.aead.max_overhead = EVP_AEAD_max_overhead(info.aead);
  ctx.md.native_handle = const_cast<EVP_MD*>(info.md);
  // The address serves as a distinct non-null handle for the suite, for example slot 2 for
  // Chacha20Poly1305. The integers behind it are not read here.
  ctx.hp.native_handle = &g_hp_marker[static_cast<int>(suite)];
  // RFC 9001 section 6.6.
  if (suite == Suite::Chacha20Poly1305) {
    // max_encryption bounds the packets protected with one key, max_decryption_failure the failed
    // authentications tolerated. The AES suites get 2^23 (8,388,608) packets, so a long transfer
    // depends on update_key to go on.
    ctx.max_encryption = 1ULL << 62;
    ctx.max_decryption_failure = 1ULL << 36;
  } else {
    ctx.max_encryption = 1ULL << 23;
    ctx.max_decryption_failure = 1ULL << 52;
  }
  return ctx;
}

bool make_aead_ctx(Suite suite, const std::vector<std::uint8_t>& key, ngtcp2_crypto_aead_ctx& out) {
  // A key of the wrong length makes this return null, so an empty key from a failed expansion is
  // caught here. On success the caller owns the context until ngtcp2 accepts it.
  EVP_AEAD_CTX* ctx = EVP_AEAD_CTX_new(suite_info(suite).aead, key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH);
  out.native_handle = ctx;
  return ctx != nullptr;
}

void free_aead_ctx(ngtcp2_crypto_aead_ctx& ctx) {
  // Freeing null is allowed, and the handle is cleared, so cleanup paths may pass a context that
  // was never created.
  EVP_AEAD_CTX_free(static_cast<EVP_AEAD_CTX*>(ctx.native_handle));
  ctx.native_handle = nullptr;
}

void make_hp_ctx(Suite suite, const std::vector<std::uint8_t>& key, ngtcp2_crypto_cipher_ctx& out) {
  // Copies the key, since the PacketKeys it comes from is a local of the caller. Release goes
  // through free_hp_ctx.
  out.native_handle = new HpKey{suite, key};
}

void free_hp_ctx(ngtcp2_crypto_cipher_ctx& ctx) {
  delete static_cast<HpKey*>(ctx.native_handle);
  ctx.native_handle = nullptr;
}

// Initial keys of both directions for `dcid`, installed as `version`'s
// (a version negotiation) or as the connection's own.
int install_initial(ngtcp2_conn* conn, const ngtcp2_cid& dcid, std::optional<std::uint32_t> version) {
  // Both directions come from the same connection id, so the peer can compute the same keys
  // without a prior exchange.
  const InitialSecrets secrets = initial_secrets({dcid.data, dcid.datalen});
  if (secrets.client.empty() || secrets.server.empty()) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The client protects with the client secret and opens with the server one. Swapping them would
  // leave both ends unable to read Initial packets.
  const PacketKeys tx = packet_keys(Suite::Aes128Gcm, secrets.client);
  const PacketKeys rx = packet_keys(Suite::Aes128Gcm, secrets.server);
  ngtcp2_crypto_aead_ctx rx_aead{}, tx_aead{};
  ngtcp2_crypto_cipher_ctx rx_hp{}, tx_hp{};
  if (!make_aead_ctx(Suite::Aes128Gcm, rx.key, rx_aead) || !make_aead_ctx(Suite::Aes128Gcm, tx.key, tx_aead)) {
    // Either context may be the one that failed; both started out zeroed, so freeing the pair is
    // correct whichever it was. The header keys do not exist yet at this point.
    free_aead_ctx(rx_aead);
    free_aead_ctx(tx_aead);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  make_hp_ctx(Suite::Aes128Gcm, rx.hp, rx_hp);
  make_hp_ctx(Suite::Aes128Gcm, tx.hp, tx_hp);
  const int rv = version ? ngtcp2_conn_install_vneg_initial_key(conn, *version, &rx_aead, rx.iv.data(), &rx_hp,
                                                                &tx_aead, tx.iv.data(), &tx_hp, rx.iv.size())
                         : ngtcp2_conn_install_initial_key(conn, &rx_aead, rx.iv.data(), &rx_hp, &tx_aead,
                                                           tx.iv.data(), &tx_hp, rx.iv.size());
  // A refused install leaves ownership here, so the four contexts are released. After success they
  // belong to the connection, and freeing them here as well would be a double free.
  if (rv != 0) {
    free_aead_ctx(rx_aead);
    free_aead_ctx(tx_aead);
    free_hp_ctx(rx_hp);
    free_hp_ctx(tx_hp);
  }
  return rv;
}

}  // namespace

struct ClientTls::Hooks {
  // Relies on the pointer that create stores in the app data, so the ClientTls must stay at the
  // same address while its SSL is in use.
  static ClientTls* of(SSL* ssl) { return static_cast<ClientTls*>(SSL_get_app_data(ssl)); }
  static ClientTls* of(ngtcp2_conn* conn) {
    // The handle is null once the ClientTls is destroyed, and callers turn that into a callback
    // failure.
    auto* ssl = static_cast<SSL*>(ngtcp2_conn_get_tls_native_handle(conn));
    return ssl == nullptr ? nullptr : of(ssl);
  }

  static void fail(ClientTls& self, std::string text) {
    // The first text wins, because later errors tend to be consequences of the first and would
    // hide the cause.
    if (self.failure_.empty()) self.failure_ = std::move(text);
  }

  // Runs the handshake as far as the data so far allows.
  static int drive(ClientTls& self) {
    SSL* ssl = self.ssl_.get();
    // Once the handshake is complete, further CRYPTO bytes carry messages such as session tickets,
    // which BoringSSL processes through a separate call.
    if (self.handshake_done_) {
      if (SSL_process_quic_post_handshake(ssl) != 1) {
        fail(self, "post-handshake: " + error_queue_text());
        return NGTCP2_ERR_CRYPTO;
      }
      return 0;
    }
    const int rv = SSL_do_handshake(ssl);
    if (rv == 1) {
      // The flag is set before ngtcp2 is told, and it sends later calls down the post-handshake
      // branch, so completion is reported once.
      self.handshake_done_ = true;
      ngtcp2_conn_handshake_completed(self.conn_);
      return 0;
    }
    const int err = SSL_get_error(ssl, rv);
    // Not an error: the handshake needs more bytes from the peer, and the next recv_crypto_data
    // call resumes it.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    // A certificate problem is named by its verification error, which says more than the general
    // handshake failure in the error queue.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
      fail(self, std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    else
      fail(self, "handshake: " + error_queue_text());
    return NGTCP2_ERR_CRYPTO;
  }

  // Turns the negotiated cipher into a Suite and, the first time, gives ngtcp2 the matching
  // algorithms and limits. That has to happen before the first key install, which is why
  // set_secret calls it first. Later secrets of the connection find suite_set_ true and leave ctx_
  // alone. An id outside 0x1301 to 0x1303 returns false and ends the handshake.
  static bool ensure_suite(ClientTls& self, const SSL_CIPHER* cipher) {
    Suite suite{};
    if (!suite_from_protocol_id(SSL_CIPHER_get_protocol_id(cipher), suite)) return false;
    if (!self.suite_set_) {
      self.suite_ = static_cast<std::uint8_t>(suite);
      self.suite_set_ = true;
      self.ctx_ = crypto_ctx_for(suite);
      ngtcp2_conn_set_crypto_ctx(self.conn_, &self.ctx_);
    }
    return true;
  }

  // Turns one traffic secret into installed packet keys, for one direction (rx is receiving) and
  // one level. It follows BoringSSL's convention of 1 for success and 0 for failure, the opposite
  // of the ngtcp2 callbacks below, where 0 means success.
  static int set_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
                        std::size_t secret_len, bool rx) {
    ClientTls* self = of(ssl);
    // Early data secrets are skipped without an error, so no 0-RTT keys get installed.
    if (self == nullptr || level == ssl_encryption_early_data) return 1;
    if (!ensure_suite(*self, cipher)) {
      fail(*self, "unsupported cipher suite");
      return 0;
    }
    const auto suite = static_cast<Suite>(self->suite_);
    const PacketKeys keys = packet_keys(suite, {secret, secret_len});
    ngtcp2_crypto_aead_ctx aead{};
    ngtcp2_crypto_cipher_ctx hp{};
    if (!make_aead_ctx(suite, keys.key, aead)) return 0;
    make_hp_ctx(suite, keys.hp, hp);
    ngtcp2_conn* conn = self->conn_;
    int rv = 0;
    // Handshake keys are installed without their secret. Application keys pass it along, because
    // ngtcp2 hands it back to update_key as the current secret when the keys are rolled.
    if (level == ssl_encryption_handshake)
      rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn, &aead, keys.iv.data(), keys.iv.size(), &hp)
              : ngtcp2_conn_install_tx_handshake_key(conn, &aead, keys.iv.data(), keys.iv.size(), &hp);
    else
      rv = rx ? ngtcp2_conn_install_rx_key(conn, secret, secret_len, &aead, keys.iv.data(), keys.iv.size(), &hp)
              : ngtcp2_conn_install_tx_key(conn, secret, secret_len, &aead, keys.iv.data(), keys.iv.size(), &hp);
    // As in install_initial, a refused install leaves both contexts to be freed here.
    if (rv != 0) {
      free_aead_ctx(aead);
      free_hp_ctx(hp);
      fail(*self, std::string("install key: ") + ngtcp2_strerror(rv));
      return 0;
    }
    if (rx && level == ssl_encryption_application) {
      // The server's transport parameters came in its EncryptedExtensions.
      const std::uint8_t* params = nullptr;
      std::size_t params_len = 0;
      SSL_get_peer_quic_transport_params(ssl, &params, &params_len);
      // Parameters that fail to decode stop the handshake by returning 0. The contexts are not
      // freed on this path, because the connection already took them over.
      rv = ngtcp2_conn_decode_remote_transport_params(conn, params, params_len);
      if (rv != 0) {
        fail(*self, std::string("peer transport parameters: ") + ngtcp2_strerror(rv));
        return 0;
      }
    }
    return 1;
  }

  static int set_read_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                             const std::uint8_t* secret, std::size_t secret_len) {
    return set_secret(ssl, level, cipher, secret, secret_len, true);
  }
  static int set_write_secret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                              const std::uint8_t* secret, std::size_t secret_len) {
    return set_secret(ssl, level, cipher, secret, secret_len, false);
  }
  static int add_handshake_data(SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data, std::size_t len) {
    ClientTls* self = of(ssl);
    if (self == nullptr) return 0;
    // Queues the bytes for ngtcp2 to put in CRYPTO frames at the given level; nothing is sent from
    // here.
    const int rv = ngtcp2_conn_submit_crypto_data(self->conn_, level_of(level), data, len);
    if (rv != 0) {
      fail(*self, std::string("crypto data: ") + ngtcp2_strerror(rv));
      return 0;
    }
    return 1;
  }
  // add_handshake_data has already passed the bytes on, so no buffer is left to flush.
  static int flush_flight(SSL*) { return 1; }
  static int send_alert(SSL* ssl, ssl_encryption_level_t, std::uint8_t alert) {
    ClientTls* self = of(ssl);
    if (self == nullptr) return 0;
    // Hands the alert code to ngtcp2, since QUIC carries a TLS alert in the connection close
    // instead of a TLS record.
    ngtcp2_conn_set_tls_alert(self->conn_, alert);
    // fail keeps the first text, so recording the alert after a certificate failure would block
    // the more exact verification message that drive adds afterwards.
    if (SSL_get_verify_result(ssl) == X509_V_OK)
      fail(*self, std::string("alert: ") + SSL_alert_desc_string_long(alert));
    return 1;
  }

  // ngtcp2 callbacks.
  static int client_initial(ngtcp2_conn* conn, void*) {
    ClientTls* self = of(conn);
    if (self == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Initial keys come first: drive makes BoringSSL produce the ClientHello, which ngtcp2 must be
    // able to encrypt. The destination id at this point is the one the client chose for its first
    // packet.
    if (install_initial(conn, *ngtcp2_conn_get_dcid(conn), std::nullopt) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return drive(*self) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void*) {
    ClientTls* self = of(conn);
    if (self == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Providing the data just buffers it in the SSL object; drive then consumes as much as forms
    // complete messages.
    if (SSL_provide_quic_data(self->ssl_.get(), ssl_level_of(level), data, len) != 1) {
      fail(*self, "provide data: " + error_queue_text());
      return NGTCP2_ERR_CRYPTO;
    }
    return drive(*self);
  }
  static int recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
    // After a Retry the client addresses the server by the id in the Retry's source field, so
    // Initial keys are derived again from it. The TLS handshake is not restarted.
    return install_initial(conn, hd->scid, std::nullopt) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  static int version_negotiation(ngtcp2_conn* conn, std::uint32_t version, const ngtcp2_cid* client_dcid, void*) {
    // initial_secrets knows the version 1 salt alone, so keys for another version could not be
    // derived.
    if (version != NGTCP2_PROTO_VER_V1) return NGTCP2_ERR_CALLBACK_FAILURE;
    return install_initial(conn, *client_dcid, version) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Computes the next generation of 1-RTT keys for both directions and writes the result into
  // buffers ngtcp2 provides. The header-protection keys are left out, as QUIC keeps them unchanged
  // across updates.
  static int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                        ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                        std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                        const std::uint8_t* current_tx_secret, std::size_t secret_len, void*) {
    ClientTls* self = of(conn);
    if (self == nullptr || !self->suite_set_) return NGTCP2_ERR_CALLBACK_FAILURE;
    const auto suite = static_cast<Suite>(self->suite_);
    const auto rx = next_secret(suite, {current_rx_secret, secret_len});
    const auto tx = next_secret(suite, {current_tx_secret, secret_len});
    // A failed expansion gives an empty vector. Checking sizes first keeps the memcpy calls below
    // from reading past it.
    if (rx.size() != secret_len || tx.size() != secret_len) return NGTCP2_ERR_CALLBACK_FAILURE;
    const PacketKeys rx_keys = packet_keys(suite, rx);
    const PacketKeys tx_keys = packet_keys(suite, tx);
    if (!make_aead_ctx(suite, rx_keys.key, *rx_aead_ctx)) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!make_aead_ctx(suite, tx_keys.key, *tx_aead_ctx)) {
      // The receive context was already created and ngtcp2 does not take it after a failure, so it
      // is released here.
      free_aead_ctx(*rx_aead_ctx);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::memcpy(rx_secret, rx.data(), secret_len);
    std::memcpy(tx_secret, tx.data(), secret_len);
    std::memcpy(rx_iv, rx_keys.iv.data(), rx_keys.iv.size());
    std::memcpy(tx_iv, tx_keys.iv.data(), tx_keys.iv.size());
    ++self->key_updates_;
    return 0;
  }
};

namespace {

int encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* plaintext, std::size_t plaintext_len, const std::uint8_t* nonce,
               std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) {
  auto* ctx = static_cast<EVP_AEAD_CTX*>(aead_ctx->native_handle);
  std::size_t out_len = 0;
  // dest must have room for the tag as well: 1200 bytes of plaintext with a 16-byte tag need 1216.
  const std::size_t max_out = plaintext_len + EVP_AEAD_max_overhead(EVP_AEAD_CTX_aead(ctx));
  if (EVP_AEAD_CTX_seal(ctx, dest, &out_len, max_out, nonce, nonce_len, plaintext, plaintext_len, aad, aad_len) != 1) {
    // BoringSSL's error queue belongs to the thread. An entry left behind could make a later
    // SSL_get_error in drive report a fatal error where the handshake merely waits for data.
    ERR_clear_error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const std::uint8_t* ciphertext, std::size_t ciphertext_len, const std::uint8_t* nonce,
               std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) {
  auto* ctx = static_cast<EVP_AEAD_CTX*>(aead_ctx->native_handle);
  std::size_t out_len = 0;
  if (EVP_AEAD_CTX_open(ctx, dest, &out_len, ciphertext_len, nonce, nonce_len, ciphertext, ciphertext_len, aad,
                        aad_len) != 1) {
    ERR_clear_error();
    // This distinct code lets ngtcp2 treat the packet as undecryptable and discard it, where a
    // callback failure would end the connection. Forged or damaged packets are normal on a
    // network.
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int hp_mask_cb(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* hp_ctx,
               const std::uint8_t* sample) {
  const auto* key = static_cast<const HpKey*>(hp_ctx->native_handle);
  std::array<std::uint8_t, 5> mask{};
  // ngtcp2 passes a bare pointer, and the fixed-size span relies on 16 readable bytes behind it.
  if (!header_protection_mask(key->suite, key->key, std::span<const std::uint8_t, 16>(sample, 16), mask))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  std::memcpy(dest, mask.data(), mask.size());
  return 0;
}

void delete_aead_ctx_cb(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) { free_aead_ctx(*ctx); }
void delete_cipher_ctx_cb(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) { free_hp_ctx(*ctx); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, len); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cid_len, void*) {
  // The reset token is random too and is not derived from the id, so it cannot be recomputed later
  // from the id alone.
  if (RAND_bytes(cid->data, cid_len) != 1 || RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cid_len;
  return 0;
}

int path_challenge_cb(ngtcp2_conn*, std::uint8_t* data, void*) {
  return RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN) == 1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// BoringSSL keeps the pointer to this table, so it needs static storage. The entries are
// positional and must follow the order of SSL_QUIC_METHOD's fields.
constexpr SSL_QUIC_METHOD kQuicMethod = {
    ClientTls::Hooks::set_read_secret, ClientTls::Hooks::set_write_secret, ClientTls::Hooks::add_handshake_data,
    ClientTls::Hooks::flush_flight,    ClientTls::Hooks::send_alert,
};

}  // namespace

// Builds a context for one of three peer checks: a certificate pin, no check, or root certificates
// plus the deny list. The pinned mode loads no roots.
koru_common::Result<bssl::UniquePtr<SSL_CTX>, std::string> make_client_context(const ClientContextOptions& options) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return koru_common::fail(std::string("SSL_CTX_new: " + error_queue_text()));
  // QUIC requires TLS 1.3, so both bounds are set to it.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  switch (options.check) {
    case PeerCheck::Pin: {
      // Copied to the heap because the context outlives the options; the slot's free callback
      // deletes it. Setting ex data does not free an earlier value, hence the delete before it,
      // which is a no-op on a new context.
      auto* pin = new std::array<std::uint8_t, 32>(options.pin);
      delete static_cast<std::array<std::uint8_t, 32>*>(SSL_CTX_get_ex_data(ctx.get(), pin_index()));
      SSL_CTX_set_ex_data(ctx.get(), pin_index(), pin);
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, pin_verify_cb);
      break;
    }
    case PeerCheck::None:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
      break;
    case PeerCheck::Roots: {
      X509_STORE* store = X509_STORE_new();
      if (store == nullptr) return koru_common::fail(std::string("X509_STORE_new: " + error_queue_text()));
      SSL_CTX_set_cert_store(ctx.get(), store);  // owned by the context now
      auto add = [&](X509* cert) -> bool {
        if (X509_STORE_add_cert(store, cert) == 1) return true;
        // A refusal the library gives no reason for skips that certificate.
        if (ERR_peek_error() == 0) return true;
        return false;
      };
      // Built-in roots and the caller's extra ones land in the same store, so additional_roots
      // widens the trusted set and does not replace it.
      for (X509* root : tls::boring_backend::builtin_roots())
        if (!add(root)) return koru_common::fail(std::string("root store add_cert: " + error_queue_text()));
      for (const auto& der : options.additional_roots) {
        const std::uint8_t* p = der.data();
        // Holds this function's own reference; the store takes another when the certificate is
        // added, so dropping it at the end of the round is fine. One entry that cannot be parsed
        // fails the whole context.
        bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert) return koru_common::fail(std::string("additional root: " + error_queue_text()));
        if (!add(cert.get())) return koru_common::fail(std::string("root store add_cert: " + error_queue_text()));
      }
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, deny_verify_cb);
      break;
    }
  }
  return ctx;
}

// An empty result means the context does not check by pin. create uses this to decide on name
// checks, pin_verify_cb to fetch the expected digest.
std::optional<std::array<std::uint8_t, 32>> context_pin(const SSL_CTX* ctx) {
  const auto* pin = static_cast<const std::array<std::uint8_t, 32>*>(SSL_CTX_get_ex_data(ctx, pin_index()));
  if (pin == nullptr) return std::nullopt;
  return *pin;
}

// Fills in just the TLS and crypto entries, so the caller's other callbacks stay as they are. It
// has to run before the connection is created from cb.
void set_client_callbacks(ngtcp2_callbacks& cb) {
  cb.client_initial = ClientTls::Hooks::client_initial;
  cb.recv_crypto_data = ClientTls::Hooks::recv_crypto_data;
  cb.encrypt = encrypt_cb;
  cb.decrypt = decrypt_cb;
  cb.hp_mask = hp_mask_cb;
  cb.recv_retry = ClientTls::Hooks::recv_retry;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.update_key = ClientTls::Hooks::update_key;
  cb.delete_crypto_aead_ctx = delete_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = delete_cipher_ctx_cb;
  cb.get_path_challenge_data = path_challenge_cb;
  cb.version_negotiation = ClientTls::Hooks::version_negotiation;
}

koru_common::Result<std::unique_ptr<ClientTls>, std::string> ClientTls::create(SSL_CTX* ctx,
                                                                               std::string_view server_name,
                                                                               const std::vector<std::string>& alpn) {
  std::unique_ptr<ClientTls> self(new ClientTls);
  self->ssl_.reset(SSL_new(ctx));
  if (!self->ssl_) return koru_common::fail(std::string("SSL_new: " + error_queue_text()));
  SSL* ssl = self->ssl_.get();
  // The hooks find their object through this pointer; it points into the heap allocation, so
  // moving the returned unique_ptr does not invalidate it.
  SSL_set_app_data(ssl, self.get());
  SSL_set_connect_state(ssl);
  if (SSL_set_quic_method(ssl, &kQuicMethod) != 1) return koru_common::fail(std::string("SSL_set_quic_method: " + error_queue_text()));
  // Selects the extension number of the final QUIC standard for the transport parameters instead
  // of the draft one.
  SSL_set_quic_use_legacy_codepoint(ssl, 0);
  std::string wire;
  for (const auto& proto : alpn) {
    // The wire format puts a one-byte length before each name, so "h3" becomes 02 'h' '3'. A name
    // must have 1 to 255 bytes to fit.
    if (proto.empty() || proto.size() > 255) return koru_common::fail(std::string("alpn: invalid protocol name"));
    wire.push_back(static_cast<char>(proto.size()));
    wire += proto;
  }
  // Zero is success here.
  if (!wire.empty() &&
      SSL_set_alpn_protos(ssl, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) != 0)
    return koru_common::fail(std::string("alpn: " + error_queue_text()));
  const std::string name(server_name);
  if (!name.empty()) {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return koru_common::fail(std::string("server name: " + error_queue_text()));
    // A pin identifies the certificate itself, so its name does not matter there. With an empty
    // server name, neither SNI nor a name check is set up.
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE && !context_pin(ctx)) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const bool ip = [&] {
        ASN1_OCTET_STRING* a = a2i_IPADDRESS(name.c_str());
        // A host name that fails to parse as an IP address leaves an error in the queue, which
        // would otherwise surface in a later, unrelated failure.
        ERR_clear_error();
        if (a == nullptr) return false;
        ASN1_OCTET_STRING_free(a);
        return true;
      }();
      // Addresses and host names are matched against different kinds of certificate entries, so
      // the verifier has to be told which one this is.
      const int rv = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
      if (rv != 1) return koru_common::fail(std::string("verify name: " + error_queue_text()));
    }
  }
  return self;
}

ClientTls::~ClientTls() {
  // Clears the handle so that later callbacks on the connection find null instead of a freed SSL.
  // This touches the connection, so an attached ngtcp2_conn must outlive this object.
  if (conn_ != nullptr) ngtcp2_conn_set_tls_native_handle(conn_, nullptr);
}

// Ties the session to its connection; call it before the first packet is written, as
// client_initial needs the handle set here. Returns 0 or an ngtcp2 error code.
int ClientTls::attach(ngtcp2_conn* conn) {
  conn_ = conn;
  ngtcp2_conn_set_tls_native_handle(conn, ssl_.get());
  // Initial packets use AES-128-GCM with SHA-256 before a suite is negotiated. The negotiated one
  // goes in ctx_ later.
  initial_ctx_ = crypto_ctx_for(Suite::Aes128Gcm);
  ngtcp2_conn_set_initial_crypto_ctx(conn, &initial_ctx_);

  static const std::vector<std::uint8_t> kRetryKey = [] {
    const char* k = NGTCP2_RETRY_KEY_V1;
    return std::vector<std::uint8_t>(k, k + 16);
  }();
  ngtcp2_crypto_aead_ctx retry_ctx{};
  if (!make_aead_ctx(Suite::Aes128Gcm, kRetryKey, retry_ctx)) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Lets ngtcp2 check the integrity tag of a Retry packet. The connection takes over the context,
  // so it is not freed here.
  ngtcp2_conn_set_retry_aead(conn, &initial_ctx_.aead, &retry_ctx);

  std::array<std::uint8_t, 256> params{};
  const ngtcp2_ssize len = ngtcp2_conn_encode_local_transport_params(conn, params.data(), params.size());
  if (len < 0) return static_cast<int>(len);
  // The parameters travel in the ClientHello, so they must be set before drive first runs.
  if (SSL_set_quic_transport_params(ssl_.get(), params.data(), static_cast<std::size_t>(len)) != 1)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

std::string ClientTls::alpn() const {
  const std::uint8_t* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &data, &len);
  // The selected name is not null-terminated, so the length is needed. An empty string means that
  // no protocol was agreed.
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

long ClientTls::verify_result() const { return SSL_get_verify_result(ssl_.get()); }

}  // namespace koru_transport::quic
