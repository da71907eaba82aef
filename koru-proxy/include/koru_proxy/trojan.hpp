#pragma once
// The option record of a Trojan outbound, as the configuration reader hands
// it to the builder. Checked values only; every check and default is the
// reader's. The protocol itself lives in src/trojan/.

#include <cstdint>
#include <optional>
#include <string>

#include <koru_proxy/mux_options.hpp>

namespace koru_proxy {

struct TrojanOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::string sni;
  bool skip_cert_verify = false;
  bool udp = false;
  std::optional<MuxOptions> mux;
};

}  // namespace koru_proxy
