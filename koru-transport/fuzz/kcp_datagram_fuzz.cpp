// A datagram from a kcptun server along the session's receive path: the
// packet cipher opens it (nonce, CRC-32 and the whole-packet transform, or
// AES-GCM, or nothing), the FEC decoder takes shards (type 0xF1/0xF2), and
// KCP takes the packets. The first byte picks the cipher and the mode; the
// rest is a run of datagrams, each a 2-byte length and its bytes. Raw mode
// opens them as they are; sealed mode seals each with our own cipher first
// (its conv set to the session's), so the FEC and KCP parsing behind the
// check gets fuzzed, and checks that opening gives back what was sealed.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "koru_transport/kcptun/cipher.hpp"
#include "koru_transport/kcptun/fec.hpp"
#include "koru_transport/kcptun/kcp.hpp"

using namespace koru_transport::kcptun;

namespace {

constexpr std::uint32_t kConv = 0x11223344;
constexpr std::string_view kNames[] = {"null", "none",  "xor", "salsa20", "aes-128", "aes-192",     "blowfish",
                                       "twofish", "cast5", "3des", "tea",    "xtea",    "aes-128-gcm", "aes"};

const std::vector<KcpCipher>& ciphers() {
  static const std::vector<KcpCipher> all = [] {
    std::array<std::uint8_t, 32> pass{};
    for (std::size_t i = 0; i < pass.size(); ++i) pass[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::vector<KcpCipher> v;
    for (auto name : kNames) v.push_back(KcpCipher::from_name(name, pass));
    return v;
  }();
  return all;
}

bool is_fec(std::span<const std::uint8_t> b) {
  if (b.size() < 6) return false;
  const std::uint16_t type = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  return type == kFecData || type == kFecParity;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ciphers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const KcpCipher& cipher = ciphers()[(data[0] & 0x7F) % std::size(kNames)];
  const bool sealed = data[0] & 0x80;
  Kcp kcp(kConv, [](std::span<const std::uint8_t> d) { return d.size(); });
  kcp.set_wndsize(64, 64);
  FecDecoder decoder(3, 2);
  std::uint32_t now = 0;
  std::vector<std::uint8_t> buf(64 * 1400);

  for (std::size_t at = 1; size - at >= 2;) {
    const std::size_t len = std::min<std::size_t>(size - at - 2, data[at] | (data[at + 1] << 8));
    const std::span<const std::uint8_t> piece(data + at + 2, len);
    at += 2 + len;
    std::vector<std::uint8_t> dg;
    if (sealed) {
      std::vector<std::uint8_t> payload(piece.begin(), piece.end());
      const std::size_t conv_at = is_fec(payload) ? 8 : 0;
      for (std::size_t i = 0; i < 4 && conv_at + i < payload.size(); ++i)
        payload[conv_at + i] = static_cast<std::uint8_t>(kConv >> (8 * i));
      dg.assign(cipher.header_size(), 0);
      dg.insert(dg.end(), payload.begin(), payload.end());
      cipher.seal(dg);
      auto opened = cipher.open(dg);
      if (!opened || !std::equal(opened->begin(), opened->end(), payload.begin(), payload.end())) std::abort();
      dg = payload;
    } else {
      dg.assign(piece.begin(), piece.end());
      auto opened = cipher.open(dg);
      if (!opened) continue;
      if (opened->data() < dg.data() || opened->data() + opened->size() > dg.data() + dg.size()) std::abort();
      dg.assign(opened->begin(), opened->end());
    }
    // The session's own steps behind the cipher.
    now += 5;
    (void)kcp.update(now);
    if (!is_fec(dg)) {
      (void)kcp.input(dg, true, false);
    } else if (dg.size() >= 8) {
      auto out = decoder.decode(dg);
      if (out.immediate) (void)kcp.input(*out.immediate, true, false);
      for (auto& pkt : out.rebuilt) (void)kcp.input(pkt, false, false);
    }
    (void)kcp.recv(buf);
  }
  return 0;
}
