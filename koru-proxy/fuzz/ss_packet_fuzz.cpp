// Shadowsocks server datagrams of the AEAD methods and "none", opened by
// the client with open_packet: the salt, then the sealed source address (in
// SOCKS form) and payload.
//
// Input: byte 0 picks the method (low nibble) and whether the rest is the
// datagram as it is (bit 4 clear) or the plaintext, sealed here with the
// server's key (bit 4 set). An opened datagram's payload ends where the
// plaintext ends, and its source and payload sealed again open to the same.
#include <cstdlib>

#include "shadowsocks/protocol.hpp"

#include "ss_fuzz_support.hpp"

namespace {

namespace ss = koru_proxy::shadowsocks;
using koru_fuzz::Bytes;

constexpr const char* kMethods[6][2] = {
    {"none", ""},
    {"aes-128-gcm", "pw"},
    {"aes-192-gcm", "pw"},
    {"aes-256-gcm", "pw"},
    {"chacha20-ietf-poly1305", "pw"},
    {"xchacha20-ietf-poly1305", "pw"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8();
  const auto& method = kMethods[(mode & 0x0F) % 6];
  auto config = ss::ServerConfig::create(method[0], method[1]);
  if (!config) std::abort();
  const std::size_t tag = config->method == ss::Method::None ? 0 : 16;
  Bytes packet;
  if ((mode & 0x10) && tag) {
    packet.assign(config->key.size(), 0x5C);
    ss::AeadCipher cipher(config->method, ss::session_subkey(config->method, config->key, packet));
    cipher.seal(in.rest(), packet);
  } else {
    const auto rest = in.rest();
    packet.assign(rest.begin(), rest.end());
  }
  auto opened = ss::open_packet(*config, packet);
  if (!opened) return 0;
  if (opened->offset + opened->size + tag != packet.size()) std::abort();
  const Bytes payload(packet.begin() + static_cast<std::ptrdiff_t>(opened->offset),
                      packet.begin() + static_cast<std::ptrdiff_t>(opened->offset + opened->size));
  Bytes again = ss::seal_packet(*config, opened->source, payload);
  auto reopened = ss::open_packet(*config, again);
  if (!reopened || !ss_fuzz::same_source(reopened->source, opened->source) ||
      reopened->size != payload.size() ||
      !std::equal(payload.begin(), payload.end(), again.begin() + static_cast<std::ptrdiff_t>(reopened->offset)))
    std::abort();
  return 0;
}
