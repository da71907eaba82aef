#pragma once
// The option record of an HTTP proxy outbound (CONNECT), as the configuration
// reader hands it to the builder. Checked values only; every check and
// default is the reader's. The outbound itself is `HttpAdapter`
// (koru_proxy/http/adapter.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include <koru_proxy/credentials.hpp>
#include <koru_proxy/transport_chain.hpp>

namespace koru_proxy {

struct HttpOptions {
  std::string server;
  std::uint16_t port = 0;
  std::optional<Credentials> credentials;
  bool tls = false;
  bool skip_cert_verify = false;
  HeaderList headers;
};

}  // namespace koru_proxy
