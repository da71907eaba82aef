#pragma once
// The option record of a VMess outbound, as the configuration reader hands it
// to the builder: the server, the user id, the body cipher and the transport
// chain. Checked values only; every check and default is the reader's. The
// protocol itself lives in src/vmess/.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <koru_proxy/mux_options.hpp>
#include <koru_proxy/transport_chain.hpp>

namespace koru_proxy {

enum class VmessCipher : std::uint8_t { Aes128Gcm = 0, Chacha20Poly1305 = 1, None = 2 };

struct VmessOptions {
  std::string server;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> uuid{};
  VmessCipher cipher = VmessCipher::Aes128Gcm;
  bool udp = false;
  TransportChain chain;
  std::optional<MuxOptions> mux;
};

std::string_view to_string(VmessCipher v) noexcept;  // "aes-128-gcm", "chacha20-poly1305", "none"

}  // namespace koru_proxy
