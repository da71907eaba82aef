#pragma once
// A TLS server written with BoringSSL inside the test, for what the openssl
// tool cannot serve (ECH keys). It serves connections on a loopback
// listener: handshake, one reply naming what it saw, close.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <openssl/ssl.h>

#include "support/tls_peer.hpp"
#include "tls/boring_stream.hpp"

namespace koru_transport::testing {

struct ServerSeen {
  bool handshake_ok = false;
  bool ech_accepted = false;
  std::string server_name;  // the SNI of the (inner) ClientHello
};

class BoringServer {
 public:
  explicit BoringServer(const TestPki& pki);

  // Installs a fresh ECH key with config id `config_id`; returns the
  // ECHConfigList a client must use.
  std::vector<std::uint8_t> new_ech_key(std::uint8_t config_id);

  // Accepts one connection on `acceptor` and serves it.
  asio::awaitable<ServerSeen> serve_one(asio::ip::tcp::acceptor& acceptor);
  // Accepts one connection and echoes what it reads until the client's
  // close_notify, then closes its side.
  asio::awaitable<ServerSeen> serve_echo(asio::ip::tcp::acceptor& acceptor);
  // Accepts one connection and runs the server side of its handshake; the
  // connection, or nullptr.
  asio::awaitable<std::unique_ptr<tls::boring_stream::TlsConn>> accept_tls(asio::ip::tcp::acceptor& acceptor);

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
};

}  // namespace koru_transport::testing
