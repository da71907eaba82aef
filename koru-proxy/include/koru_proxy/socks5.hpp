#pragma once
// The option record of a SOCKS5 outbound, as the configuration reader hands
// it to the builder. Checked values only; every check and default is the
// reader's. The outbound itself is `Socks5Adapter`
// (koru_proxy/socks5/adapter.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include <koru_proxy/credentials.hpp>

namespace koru_proxy {

struct Socks5Options {
  std::string server;
  std::uint16_t port = 0;
  std::optional<Credentials> credentials;
  bool tls = false;
  bool skip_cert_verify = false;
  bool udp = false;
};

}  // namespace koru_proxy
