#pragma once
// The option record of an AnyTLS outbound, as the configuration reader hands
// it to the builder. Checked values only; every check and default is the
// reader's. The protocol itself lives in src/anytls/.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace koru_proxy {

struct AnyTlsOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::vector<std::string> alpn;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  std::optional<std::string> fingerprint;
  std::optional<std::string> name_cert_verify;
  std::optional<std::string> client_fingerprint;
  bool udp = false;
};

}  // namespace koru_proxy
