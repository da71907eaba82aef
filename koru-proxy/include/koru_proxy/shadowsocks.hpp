#pragma once
// The option record of a Shadowsocks ("ss") outbound, as the configuration
// reader hands it to the builder: the server, the method and password, an
// optional plugin with its options and mode. Checked values only; every check
// and default is the reader's. The protocol itself lives in src/shadowsocks/.

#include <cstdint>
#include <optional>
#include <string>

#include <koru_proxy/mux_options.hpp>
#include <koru_proxy/sip003.hpp>

namespace koru_proxy {

struct ShadowsocksOptions {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  std::string cipher;
  bool udp = false;
  std::optional<std::string> plugin;
  std::optional<std::string> plugin_opts;
  // What an external plugin carries ("plugin-mode").
  sip003::Mode plugin_mode = sip003::Mode::TcpOnly;
  std::optional<std::string> client_fingerprint;
  std::optional<MuxOptions> mux;
};

}  // namespace koru_proxy
