#include "hysteria2/varint.hpp"

namespace koru_proxy::hysteria2 {

koru_common::Result<void, Hysteria2Error> write_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  if (value > kMaxVarint) return koru_common::fail(Hysteria2Error::protocol("QUIC varint overflow"));
  int bytes = 8;
  std::uint8_t prefix = 0xC0;
  if (value <= 63) {
    bytes = 1;
    prefix = 0x00;
  } else if (value <= 16383) {
    bytes = 2;
    prefix = 0x40;
  } else if (value <= 1073741823) {
    bytes = 4;
    prefix = 0x80;
  }
  for (int i = bytes - 1; i >= 0; --i) {
    auto b = static_cast<std::uint8_t>(value >> (8 * i));
    if (i == bytes - 1) b |= prefix;
    out.push_back(b);
  }
  return {};
}

}  // namespace koru_proxy::hysteria2
