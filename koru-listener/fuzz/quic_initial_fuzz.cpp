// A QUIC client's first datagrams as the UDP sniffer reads them: the long
// header (version, connection IDs, token, Length), the Initial protection
// (header mask, AEAD), the frames of the opened payload (CRYPTO gathered
// across packets and datagrams, the others skipped by their layouts), then
// the reassembled ClientHello's server name.
//
// Random bytes never open an Initial, so the first input byte picks a mode:
// even: the rest is datagrams as sent (2-byte length before each);
// odd: the rest is packets to protect here (2-byte length before each, then
// a flags byte: bit 0 version 2, bit 1 pad to 1162 bytes, bit 2 coalesce
// with the previous packet, bits 3-4 packet number length - 1), so that the
// frame walker and the reassembly get fuzzed behind a valid tag.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <openssl/aead.h>
#include <openssl/aes.h>

#include <koru_common/net.hpp>

#include "koru_listener/sniffer_quic.hpp"

namespace {

using namespace koru_listener::sniffer_quic;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

// One client Initial carrying `frames`, packet number 2, keys of kDcid.
Bytes protect(std::uint8_t flags, std::span<const std::uint8_t> frames) {
  const std::uint32_t version = (flags & 1) ? kVersion2 : kVersion1;
  const std::size_t pn_len = 1 + ((flags >> 3) & 3);
  static const InitialKeys k1 = *client_initial_keys(kVersion1, kDcid);
  static const InitialKeys k2 = *client_initial_keys(kVersion2, kDcid);
  const InitialKeys& keys = (flags & 1) ? k2 : k1;
  Bytes payload(frames.begin(), frames.end());
  const std::size_t min = (flags & 2) ? 1162 : 4;
  if (payload.size() < min) payload.resize(min, 0);
  const std::size_t length = pn_len + payload.size() + 16;
  Bytes pkt{static_cast<std::uint8_t>(0xC0 | ((flags & 1) ? 0x10 : 0x00) | (pn_len - 1))};
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  pkt.push_back(sizeof(kDcid));
  pkt.insert(pkt.end(), std::begin(kDcid), std::end(kDcid));
  pkt.push_back(0);  // SCID length
  pkt.push_back(0);  // token length
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_offset = pkt.size();
  for (std::size_t i = 1; i < pn_len; ++i) pkt.push_back(0);
  pkt.push_back(2);
  std::array<std::uint8_t, 12> nonce = keys.iv;
  nonce[11] ^= 2;
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), keys.key.data(), 16, 16, nullptr);
  Bytes sealed(payload.size() + 16);
  std::size_t sealed_len = 0;
  EVP_AEAD_CTX_seal(&ctx, sealed.data(), &sealed_len, sealed.size(), nonce.data(), nonce.size(), payload.data(),
                    payload.size(), pkt.data(), pkt.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  pkt.insert(pkt.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
  AES_KEY aes;
  AES_set_encrypt_key(keys.hp.data(), 128, &aes);
  std::uint8_t mask[16];
  AES_encrypt(pkt.data() + pn_offset + 4, mask, &aes);
  pkt[0] ^= mask[0] & 0x0F;
  for (std::size_t i = 0; i < pn_len; ++i) pkt[pn_offset + i] ^= mask[1 + i];
  return pkt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool sealed = (data[0] & 1) != 0;
  std::vector<Bytes> datagrams;
  for (std::size_t at = 1; at + 2 <= size && datagrams.size() < 8;) {
    const std::size_t len = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> piece(data + at + 2, len);
    at += 2 + len;
    if (!sealed) {
      datagrams.emplace_back(piece.begin(), piece.end());
    } else if (!piece.empty()) {
      Bytes pkt = protect(piece[0], piece.subspan(1));
      if ((piece[0] & 4) && !datagrams.empty()) {
        datagrams.back().insert(datagrams.back().end(), pkt.begin(), pkt.end());
      } else {
        datagrams.push_back(std::move(pkt));
      }
    }
  }
  // One flow: datagrams are offered until the sniffer decides.
  QuicSniffState state;
  for (const Bytes& d : datagrams) {
    const QuicSniffResult r = sniff_initial(state, d);
    if (r.kind == QuicSniffResult::Kind::NeedMore) continue;
    if (r.kind == QuicSniffResult::Kind::Host) {
      const std::string_view host = r.host.view();
      if (!koru_common::net::is_valid_host(host)) std::abort();
      for (char c : host)
        if (c >= 'A' && c <= 'Z') std::abort();
    }
    break;
  }
  return 0;
}
