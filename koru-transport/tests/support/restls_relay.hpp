#pragma once
// A restls server written from the protocol, for the tests: it relays the
// cover handshake between the client and a cover TLS server (openssl
// s_server), masks the cover's first encrypted record with the restls key,
// then serves restls records itself: each data record of the client is
// answered with "echo:" + data, or, with a backend port, the data goes to
// and from a TCP connection to 127.0.0.1:<backend> (a restls server in front
// of a proxy server), a record asking for an answer getting an empty one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "restls/handshake.hpp"

namespace koru_transport::testing {

struct RelayLog {
  std::vector<std::string> events;
  bool masked = false;
};

// Serves one client accepted on `acceptor`.
asio::awaitable<void> restls_relay(asio::ip::tcp::acceptor& acceptor, std::uint16_t cover_port, restls::Key key,
                                   bool tls12, RelayLog& log, std::optional<std::uint16_t> backend = std::nullopt);

}  // namespace koru_transport::testing
