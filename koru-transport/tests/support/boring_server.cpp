/*
 * Runs the server end of TLS connections over asio sockets, stepping BoringSSL's handshake by hand
 * between drains and fills of a TlsConn. One SSL_CTX holds the certificate chain and the ECH keys,
 * and accepted connections get their SSL from it. Both serving coroutines start with accept_tls,
 * note what the handshake showed, then move the connection into a BoringStream for application
 * data. An ECH key has to be installed before the handshake that is to use it.
 */
#include "support/boring_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/pem.h>

#include "support/tcp_stream.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::testing {

BoringServer::BoringServer(const TestPki& pki) : ctx_(SSL_CTX_new(TLS_method())) {
  SSL_CTX_use_certificate_chain_file(ctx_.get(), pki.path("leaf.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx_.get(), pki.path("leaf.key").c_str(), SSL_FILETYPE_PEM);
  // The chain file holds the leaf only; add the intermediate.
  bssl::UniquePtr<BIO> bio(BIO_new_file(pki.path("inter.pem").c_str(), "r"));
  X509* inter = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  // The add0 form takes over the reference to `inter`, so it is not freed here.
  SSL_CTX_add0_chain_cert(ctx_.get(), inter);
}

std::vector<std::uint8_t> BoringServer::new_ech_key(std::uint8_t config_id) {
  bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
  bssl::ScopedEVP_HPKE_KEY key;
  EVP_HPKE_KEY_generate(key.get(), EVP_hpke_x25519_hkdf_sha256());
  std::uint8_t* config = nullptr;
  std::size_t config_len = 0;
  SSL_marshal_ech_config(&config, &config_len, config_id, key.get(), kPublicName, 32);
  // The 1 marks the config as a retry config. Without it the marshal call below would have nothing
  // to put in the list.
  SSL_ECH_KEYS_add(keys.get(), 1, config, config_len, key.get());
  OPENSSL_free(config);
  // This replaces the keys set before, so after a second call the context decrypts with the newest
  // key alone. The context takes its own reference and `keys` may go out of scope.
  SSL_CTX_set1_ech_keys(ctx_.get(), keys.get());
  std::uint8_t* list = nullptr;
  std::size_t list_len = 0;
  SSL_ECH_KEYS_marshal_retry_configs(keys.get(), &list, &list_len);
  std::vector<std::uint8_t> out(list, list + list_len);
  OPENSSL_free(list);
  return out;
}

asio::awaitable<std::unique_ptr<tls::boring_stream::TlsConn>> BoringServer::accept_tls(
    asio::ip::tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx_.get()));
  SSL_set_accept_state(ssl.get());
  auto conn = std::make_unique<tls::boring_stream::TlsConn>(
      std::move(ssl), std::make_unique<TcpStream>(std::move(socket)), nullptr);
  for (;;) {
    const int r = SSL_do_handshake(conn->ssl());
    if (r == 1) break;
    // SSL_ERROR_WANT_READ is the one result that lets the loop go on; anything else ends the
    // handshake.
    if (SSL_get_error(conn->ssl(), r) != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      (void)co_await conn->drain();  // the alert
      co_return nullptr;
    }
    // Drain before fill: the client waits for the server's flight, so reading first would leave
    // both sides waiting.
    if (!co_await conn->drain()) co_return nullptr;
    if (!co_await conn->fill() || conn->eof()) co_return nullptr;
  }
  // The handshake step that returned 1 may have left output queued, and the loop broke off before
  // draining it.
  if (!co_await conn->drain()) co_return nullptr;
  co_return conn;
}

namespace {

ServerSeen seen_of(SSL* ssl) {
  ServerSeen seen;
  seen.handshake_ok = true;
  seen.ech_accepted = SSL_ech_accepted(ssl) == 1;
  // The name is null when the client sent no SNI; server_name then stays empty and serve_one
  // replies with a bare "served ".
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.server_name = name;
  return seen;
}

}  // namespace

asio::awaitable<ServerSeen> BoringServer::serve_one(asio::ip::tcp::acceptor& acceptor) {
  auto conn = co_await accept_tls(acceptor);
  if (!conn) co_return ServerSeen{};
  // The facts are read while `conn` still owns the SSL, since the next line moves it away.
  ServerSeen seen = seen_of(conn->ssl());
  tls::BoringStream stream(std::move(conn));
  const std::string reply = "served " + seen.server_name;
  (void)co_await koru_common::write_all(
      stream, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
  (void)co_await stream.shutdown();
  co_return seen;
}

asio::awaitable<ServerSeen> BoringServer::serve_echo(asio::ip::tcp::acceptor& acceptor) {
  auto conn = co_await accept_tls(acceptor);
  if (!conn) co_return ServerSeen{};
  ServerSeen seen = seen_of(conn->ssl());
  tls::BoringStream stream(std::move(conn));
  std::vector<std::uint8_t> buf(7000);
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) break;
    if (!co_await koru_common::write_all(stream, std::span(buf.data(), *n))) break;
  }
  (void)co_await stream.shutdown();
  co_return seen;
}

}  // namespace koru_transport::testing
