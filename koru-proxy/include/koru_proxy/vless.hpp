#pragma once
// The option record of a VLESS outbound, as the configuration reader hands it
// to the builder: the server, the user id, Vision, the optional encryption
// and the transport chain. Checked values only; every check and default is
// the reader's. The protocol itself lives in src/vless/.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <koru_proxy/mux_options.hpp>
#include <koru_proxy/transport_chain.hpp>

namespace koru_proxy {

// A parsed VLESS encryption setting (mlkem768x25519plus.<mode>.<rtt>[.parts]).
struct VlessEncryption {
  std::string mode;                             // "native", "xorpub" or "random"
  bool zero_rtt = false;                        // "0rtt" (true) or "1rtt"
  std::vector<std::string> paddings;            // parts shorter than 20 characters
  std::vector<std::vector<std::uint8_t>> keys;  // 1184-byte ML-KEM-768 or 32-byte X25519 keys
};

struct VlessOptions {
  std::string server;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> uuid{};
  bool vision = false;
  bool udp = false;
  TransportChain chain;
  std::shared_ptr<const VlessEncryption> encryption;  // none: no encryption
  std::optional<MuxOptions> mux;
};

}  // namespace koru_proxy
